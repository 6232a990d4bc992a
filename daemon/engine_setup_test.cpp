/*
 * Runs the engine set-up on real files in a scratch directory and compares the logged events, in
 * order, and the resulting engine or reason. Test data is written with "{dir}" because the
 * directory's name is known only once the fixture exists. The fixture fills it in on both sides:
 * in the variables before the call, and in the expected events before the comparison.
 */
#include "daemon/engine_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace zerav {
namespace {

using Level = LogEvent::Level;

const std::string kBackendReason = "ZERAV_ENGINE_BACKEND/cloud engine_backend must be cloud_operation";
const std::string kNotConfigured = "cloud operation engine is not configured";
const LogEvent kConfigured{Level::Info, "cloud operation engine configured", {}};

// A scratch directory standing in for $HOME; "{dir}" in variable values and event
// fields is replaced by its path.
class EngineSetupTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in `pattern` and returns a pointer into that same buffer, so `dir_`
  // has to take its copy before `pattern` goes out of scope.
  EngineSetupTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zerav-setup-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~EngineSetupTest() override { std::filesystem::remove_all(dir_); }

  // Creates missing parents, so ".zerav/config.toml" works without a separate step. The stream is
  // a temporary, so the file is flushed and closed by the end of the statement, before set-up
  // reads it.
  void write(const std::string& relative, std::string_view content) const {
    const auto file = dir_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  std::string expand(std::string text) const {
    // Replaces every occurrence; 5 is the length of "{dir}".
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
      text.replace(at, 5, dir_.string());
    }
    return text;
  }

  // Appends to `events` without clearing it, so each run needs a fresh vector for an exact
  // comparison.
  EngineSetup run(const Environment& env, std::vector<LogEvent>& events) const {
    Environment expanded;
    for (const auto& [name, value] : env) expanded[name] = expand(value);
    return set_up_engine(expanded, [&](const LogEvent& e) { events.push_back(e); });
  }

  // Only field values are expanded, not messages, since paths appear in fields alone.
  std::vector<LogEvent> expand(std::vector<LogEvent> events) const {
    for (auto& e : events) {
      for (auto& field : e.fields) field.second = expand(field.second);
    }
    return events;
  }

  std::filesystem::path dir_;
};

// Enough on its own to build an engine, without a file or a key. Cases that expect a settings file
// to be ignored start from it, so that an engine still results and its values show where they came
// from.
const Environment kEngineEnv = {{"ZERAV_ENGINE_BACKEND", "cloud_operation"},
                                {"ZERAV_CLOUD_ENDPOINT", "http://127.0.0.1:9/v1"},
                                {"ZERAV_CLOUD_MODEL", "env-model"}};

// On a name present in both, `more` wins. `env` is taken by value, so the shared constant stays
// unchanged.
Environment plus(Environment env, const Environment& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

TEST_F(EngineSetupTest, LocatesLoadsAndReports) {
  write(".zerav/config.toml",
        "engine_backend = \"cloud_operation\"\ncloud_endpoint = \"http://home/v1\"\ncloud_model = \"home-model\"\n");
  write("other.toml", "engine_backend = \"cloud_operation\"\ncloud_endpoint = \"http://other/v1\"\ncloud_model = \"o\"\n");
  write("typo.toml", "cloud_timeout_ms = 5\ncloud_api_key = \"sk-file-secret\"\ncloud_modle = \"x\"\n");
  // The minus sign is the 20th character: 16 for the name, then a space, the equals sign and
  // another space. That is the column the expected error gives.
  write("negative.toml", "cloud_timeout_ms = -5\ncloud_model = \"file-model\"\n");
  const std::string typo_error =
      "config file parse error: unknown key `cloud_modle` at line 3, column 1, expected one of `engine_backend`, "
      "`cloud_endpoint`, `cloud_model`, `cloud_api_key_file`, `cloud_api_key`, `cloud_timeout_ms`, "
      "`cloud_min_confidence`";
  const std::string negative_error =
      "config file parse error: invalid value: negative integer, expected a non-negative integer for key "
      "`cloud_timeout_ms` at line 1, column 20";

  struct Case {
    const char* name;
    Environment env;
    std::vector<LogEvent> events;
    std::string endpoint;  // empty: no engine, the reason is the backend message
    std::string model = "env-model";
  };
  // The first cases have no engine variables, so the file alone decides the outcome. The later
  // ones add kEngineEnv and a file that is absent or cannot be loaded, and must end with the
  // environment's endpoint and model.
  const Case cases[] = {
      {"no file and no variables", {}, {{Level::Error, kNotConfigured, {{"reason", kBackendReason}}}}, ""},
      {"HOME without the file", {{"HOME", "{dir}/nowhere"}},
       {{Level::Error, kNotConfigured, {{"reason", kBackendReason}}}}, ""},
      {"HOME with the file", {{"HOME", "{dir}"}}, {kConfigured}, "http://home/v1", "home-model"},
      {"ZERAV_CONFIG wins over HOME", {{"HOME", "{dir}"}, {"ZERAV_CONFIG", "{dir}/other.toml"}}, {kConfigured},
       "http://other/v1", "o"},
      {"ZERAV_CONFIG names nothing", plus(kEngineEnv, {{"HOME", "{dir}"}, {"ZERAV_CONFIG", "{dir}/absent.toml"}}),
       {{Level::Info, "ZERAV_CONFIG set but file does not exist; falling back to env/defaults",
         {{"path", "{dir}/absent.toml"}}},
        kConfigured},
       "http://127.0.0.1:9/v1"},
      {"ZERAV_CONFIG names a directory", plus(kEngineEnv, {{"ZERAV_CONFIG", "{dir}"}}),
       {{Level::Warn, "failed to load config file, ignoring",
         {{"path", "{dir}"}, {"error", "config file I/O error: Is a directory"}}},
        kConfigured},
       "http://127.0.0.1:9/v1"},
      {"unknown key ignores the whole file", plus(kEngineEnv, {{"ZERAV_CONFIG", "{dir}/typo.toml"}}),
       {{Level::Warn, "failed to load config file, ignoring", {{"path", "{dir}/typo.toml"}, {"error", typo_error}}},
        kConfigured},
       "http://127.0.0.1:9/v1"},
      {"negative timeout ignores the whole file", plus(kEngineEnv, {{"ZERAV_CONFIG", "{dir}/negative.toml"}}),
       {{Level::Warn, "failed to load config file, ignoring",
         {{"path", "{dir}/negative.toml"}, {"error", negative_error}}},
        kConfigured},
       "http://127.0.0.1:9/v1"},
  };
  for (const auto& c : cases) {
    std::vector<LogEvent> events;
    const auto setup = run(c.env, events);
    // Comparing the whole list also proves that nothing further was logged, such as a warning for
    // a missing file under HOME.
    EXPECT_EQ(events, expand(c.events)) << c.name;
    if (c.endpoint.empty()) {
      EXPECT_FALSE(setup.engine) << c.name;
      EXPECT_EQ(setup.unavailable_reason, kBackendReason) << c.name;
      // Without an engine, the checks below would dereference an empty optional.
      continue;
    }
    ASSERT_TRUE(setup.engine) << c.name << ": " << setup.unavailable_reason;
    EXPECT_EQ(setup.engine->endpoint(), c.endpoint) << c.name;
    EXPECT_EQ(setup.engine->model(), c.model) << c.name;
    // Nothing of an ignored file counts: neither its time limit nor its key.
    EXPECT_EQ(setup.engine->timeout_ms(), kDefaultCloudTimeoutMs) << c.name;
    EXPECT_EQ(setup.engine->api_key(), std::nullopt) << c.name;
  }
}

// A key is set but the endpoint is not, so resolution fails while a credential is at hand. The
// exact comparison of events shows that only the reason is logged, not the key.
TEST_F(EngineSetupTest, ReasonOfFailedResolutionIsKept) {
  std::vector<LogEvent> events;
  const auto setup = run({{"ZERAV_ENGINE_BACKEND", "cloud_operation"}, {"ZERAV_CLOUD_API_KEY", "sk-secret"}}, events);
  const std::string reason = "cloud_operation selected but ZERAV_CLOUD_ENDPOINT is missing";
  EXPECT_FALSE(setup.engine);
  EXPECT_EQ(setup.unavailable_reason, reason);
  EXPECT_EQ(events, (std::vector<LogEvent>{{Level::Error, kNotConfigured, {{"reason", reason}}}}));
}

// The values are written in forms that need converting: the key file has blanks around the key and
// a line end, and the time limit has a plus sign. The engine must hold "sk-from-file" and 250.
TEST_F(EngineSetupTest, EngineCarriesResolvedSettings) {
  write("key", "  sk-from-file\n");
  std::vector<LogEvent> events;
  const auto setup = run(plus(kEngineEnv, {{"ZERAV_CLOUD_API_KEY_FILE", "{dir}/key"},
                                           {"ZERAV_CLOUD_TIMEOUT_MS", "+250"},
                                           {"ZERAV_CLOUD_MIN_CONFIDENCE", "0.5"}}),
                         events);
  ASSERT_TRUE(setup.engine);
  EXPECT_EQ(setup.engine->api_key(), "sk-from-file");
  EXPECT_EQ(setup.engine->timeout_ms(), 250u);
  // 0.5 has an exact binary form, so comparing floats for equality is sound here.
  EXPECT_EQ(setup.engine->min_confidence(), 0.5f);
  EXPECT_EQ(events, std::vector<LogEvent>{kConfigured});
}

}  // namespace
}  // namespace zerav
