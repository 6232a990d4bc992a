/*
 * Checks the parsing of the settings file, its loading from disk and its resolution against the
 * environment, mostly with tables of cases that run through one loop each. Failures are compared
 * by their full text, so a change of wording, key order or reported column shows up here. The
 * environment is passed in as a plain value, so no test has to change the variables of the
 * process. Tests that need real files make them in a temporary directory of their own.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace zerav {
namespace {

// Owns a fresh directory for one test and deletes it with its contents at the end of the scope.
// Paths handed out by write() are of use only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "zerav-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

  // Binary mode writes bytes such as "\r\n" or a lone \xe9 as given. The temporary stream is
  // closed at the end of its statement, so the content is complete before the path is returned.
  std::filesystem::path write(const std::string& name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The texts are spelled out again instead of shared with the implementation, so an accidental
// change of wording there fails these tests.
const std::string kBackendReason = "ZERAV_ENGINE_BACKEND/cloud engine_backend must be cloud_operation";
const std::string kEndpointReason = "cloud_operation selected but ZERAV_CLOUD_ENDPOINT is missing";
const std::string kModelReason = "cloud_operation selected but ZERAV_CLOUD_MODEL is missing";

// Uses values that could be mistaken for unset or the wrong type: an empty key, a zero timeout, a
// whole number for a float, and an endpoint whose outer blanks must survive.
TEST(ParseConfigTest, ReadsEverySetting) {
  const auto config = parse_config(
      "engine_backend = \"cloud_operation\"\n"
      "cloud_endpoint = \" https://api.example/v1/chat \"\n"
      "cloud_model = \"m-1\"\n"
      "cloud_api_key_file = \"keys/k.txt\"\n"
      "cloud_api_key = \"\"\n"
      "cloud_timeout_ms = 0\n"
      "cloud_min_confidence = 1\n");
  // The assertion ends the test on failure, which matters because the next line dereferences the
  // result.
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(*config, (DaemonConfig{.engine_backend = "cloud_operation",
                                   .cloud_endpoint = " https://api.example/v1/chat ",
                                   .cloud_model = "m-1",
                                   .cloud_api_key_file = "keys/k.txt",
                                   .cloud_api_key = "",
                                   .cloud_timeout_ms = 0,
                                   .cloud_min_confidence = 1.0f}));
  // 0.75 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(parse_config("cloud_min_confidence = 0.75")->cloud_min_confidence, 0.75f);
  // An empty text is a valid file in which no setting is present.
  EXPECT_EQ(parse_config("")->cloud_model, std::nullopt);
}

TEST(ParseConfigTest, RejectsWholeFileWithPositionedMessage) {
  // Mirrors the order of kAcceptedKeys, so adding or moving a key there means changing this text
  // too.
  const std::string accepted =
      "expected one of `engine_backend`, `cloud_endpoint`, `cloud_model`, `cloud_api_key_file`, `cloud_api_key`, "
      "`cloud_timeout_ms`, `cloud_min_confidence`";
  struct Case {
    const char* text;
    std::string message;
  };
  // Lines and columns count from 1. An unknown key is reported at the key, a wrong value at the
  // value: `cloud_min_confidence` has 20 characters and " = " three, which gives column 24. The
  // descriptions in the last two cases are the TOML library's own, so they depend on its wording.
  const Case cases[] = {
      // A misspelt key, indented: the column is the key's own.
      {"cloud_model = \"m\"\n  cloud_modle = \"m\"\n", "unknown key `cloud_modle` at line 2, column 3, " + accepted},
      {"[cloud]\nmodel = \"m\"\n", "unknown key `cloud` at line 1, column 2, " + accepted},
      {"Cloud_Model = \"m\"\n", "unknown key `Cloud_Model` at line 1, column 1, " + accepted},
      // Of two problems the earlier in the file is named, whatever the key order.
      {"zz = 1\naa = 2\n", "unknown key `zz` at line 1, column 1, " + accepted},
      {"cloud_timeout_ms = -1\n",
       "invalid value: negative integer, expected a non-negative integer for key `cloud_timeout_ms` at line 1, column 20"},
      {"cloud_timeout_ms = \"5000\"\n",
       "invalid type: string, expected a non-negative integer for key `cloud_timeout_ms` at line 1, column 20"},
      {"cloud_timeout_ms = 5.0\n",
       "invalid type: float, expected a non-negative integer for key `cloud_timeout_ms` at line 1, column 20"},
      {"cloud_min_confidence = \"0.5\"\n",
       "invalid type: string, expected a float for key `cloud_min_confidence` at line 1, column 24"},
      {"cloud_api_key = 12345\n", "invalid type: integer, expected a string for key `cloud_api_key` at line 1, column 17"},
      {"cloud_model = [\"a\"]\n", "invalid type: array, expected a string for key `cloud_model` at line 1, column 15"},
      {"cloud_model = \"m\"\ncloud_model = \"n\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'cloud_model' at line 2, column 15"},
      {"cloud_model = \"m", "Error while parsing string: encountered end-of-file at line 1, column 17"},
  };
  for (const auto& c : cases) {
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse) << c.text;
    EXPECT_EQ(config.error().display(), "config file parse error: " + c.message) << c.text;
  }
}

// One case for each way load_config itself can fail: the file cannot be opened, it is not a
// regular file, or its bytes are not UTF-8.
TEST(LoadConfigTest, ReadFailuresAreIoErrors) {
  TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::string display;
  };
  // In the last case \xe9 announces a three-byte UTF-8 sequence but is followed by a quote, which
  // cannot continue it.
  const Case cases[] = {
      {dir.path() / "absent.toml", "config file I/O error: No such file or directory"},
      {dir.path(), "config file I/O error: Is a directory"},
      {dir.write("latin1.toml", "cloud_model = \"caf\xe9\"\n"), "config file I/O error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto config = load_config(c.path);
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Io);
    EXPECT_EQ(config.error().display(), c.display);
  }
}

// The second half shows that a parse failure passes through load_config unchanged, with the Parse
// kind and not the I/O one.
TEST(LoadConfigTest, ParsesFileContent) {
  TempDir dir;
  const auto good = load_config(dir.write("good.toml", "cloud_model = \"m\"\ncloud_timeout_ms = 42\n"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->cloud_model, "m");
  EXPECT_EQ(good->cloud_timeout_ms, 42u);
  const auto bad = load_config(dir.write("bad.toml", "cloud_modle = \"m\"\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ConfigError::Kind::Parse);
}

// Just enough for resolve_config to succeed. Tests add to it the variable they are about, so that
// a failure can come only from that one.
const Environment kMinimalEnv = {{"ZERAV_ENGINE_BACKEND", "cloud_operation"},
                                 {"ZERAV_CLOUD_ENDPOINT", "http://e"},
                                 {"ZERAV_CLOUD_MODEL", "m"}};

// Takes the environment by value, so the shared base stays unchanged and calls can be nested to
// set several variables. A name already present is overwritten.
Environment with(Environment env, const std::string& name, const std::string& value) {
  env[name] = value;
  return env;
}

TEST(ResolveConfigTest, BackendEndpointAndModel) {
  // Has no API key, so the expected results below hold none either. Its timeout and confidence
  // differ from the defaults, which shows which source was used.
  const DaemonConfig full_file{.engine_backend = "cloud_operation",
                               .cloud_endpoint = "http://file",
                               .cloud_model = "file-model",
                               .cloud_timeout_ms = 7,
                               .cloud_min_confidence = 0.5f};
  struct Case {
    const char* name;
    Environment env;
    std::optional<DaemonConfig> file;
    std::expected<CloudOperationConfig, std::string> expected;
  };
  // Each setting is resolved on its own: in "variables win" the endpoint and model come from the
  // environment, while 7 and 0.5 still come from the file. The cases with an empty variable show
  // that presence, not content, hides the file's value.
  const Case cases[] = {
      {"nothing at all", {}, std::nullopt, std::unexpected(kBackendReason)},
      {"file alone", {}, full_file, CloudOperationConfig{"http://file", "file-model", std::nullopt, 7, 0.5f}},
      {"variables alone", kMinimalEnv, std::nullopt, CloudOperationConfig{"http://e", "m", std::nullopt, 180000, 0.9f}},
      {"variables win", kMinimalEnv, full_file, CloudOperationConfig{"http://e", "m", std::nullopt, 7, 0.5f}},
      {"backend normalised", with(kMinimalEnv, "ZERAV_ENGINE_BACKEND", " Cloud_Operation\u00a0\t"), std::nullopt,
       CloudOperationConfig{"http://e", "m", std::nullopt, 180000, 0.9f}},
      {"backend not exact", with(kMinimalEnv, "ZERAV_ENGINE_BACKEND", "cloud"), full_file,
       std::unexpected(kBackendReason)},
      {"empty backend variable wins", with({}, "ZERAV_ENGINE_BACKEND", ""), full_file, std::unexpected(kBackendReason)},
      {"empty endpoint variable wins", with(kMinimalEnv, "ZERAV_CLOUD_ENDPOINT", ""), full_file,
       std::unexpected(kEndpointReason)},
      {"blank endpoint", with(kMinimalEnv, "ZERAV_CLOUD_ENDPOINT", " \u3000 "), std::nullopt,
       std::unexpected(kEndpointReason)},
      {"endpoint reported before model", {{"ZERAV_ENGINE_BACKEND", "cloud_operation"}}, std::nullopt,
       std::unexpected(kEndpointReason)},
      {"blank model", with(kMinimalEnv, "ZERAV_CLOUD_MODEL", "\t"), full_file, std::unexpected(kModelReason)},
      {"blanks kept", with(with(kMinimalEnv, "ZERAV_CLOUD_ENDPOINT", " http://e "), "ZERAV_CLOUD_MODEL", " m\n"),
       std::nullopt, CloudOperationConfig{" http://e ", " m\n", std::nullopt, 180000, 0.9f}},
  };
  // Compares the whole result, so a success where a reason was expected fails as well, and the
  // reverse.
  for (const auto& c : cases) EXPECT_EQ(resolve_config(c.env, c.file), c.expected) << c.name;
}

TEST(ResolveConfigTest, TimeoutVariableFallsBackWhenMalformed) {
  // 42 and the default 180000 are not among the values parsed below, so the result tells which
  // source supplied it.
  const DaemonConfig file{.cloud_timeout_ms = 42};
  struct Case {
    const char* value;
    std::uint64_t with_file;
    std::uint64_t without_file;
  };
  // The long numbers lie around the 64-bit limit: 18446744073709551615 is the largest that fits,
  // and one more is treated as malformed instead of being cut down to it.
  const Case cases[] = {
      {"+5000", 5000, 5000},
      {"0", 0, 0},
      {"007", 7, 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {" 5000", 42, 180000},
      {"5000 ", 42, 180000},
      {"-1", 42, 180000},
      {"5e3", 42, 180000},
      {"", 42, 180000},
      {"+", 42, 180000},
      {"++5", 42, 180000},
      {"18446744073709551616", 42, 180000},
      {"123456789012345678901", 42, 180000},
      {"\u0665", 42, 180000},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    const auto env = with(kMinimalEnv, "ZERAV_CLOUD_TIMEOUT_MS", c.value);
    // Each value runs twice, once with a file to fall back on and once without, to cover both
    // steps of the fallback.
    EXPECT_EQ(resolve_config(env, file)->timeout_ms, c.with_file) << '"' << c.value << '"';
    EXPECT_EQ(resolve_config(env, std::nullopt)->timeout_ms, c.without_file) << '"' << c.value << '"';
  }
}

TEST(ResolveConfigTest, MinConfidenceVariableFallsBackWhenMalformed) {
  // 0.25 is neither the default of 0.9 nor a value parsed below, so a fallback to the file can be
  // recognised.
  const DaemonConfig file{.cloud_min_confidence = 0.25f};
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* value;
    std::optional<float> parsed;  // none: the file value or the default applies
  };
  // 1e40 is above the largest float, about 3.4e38, and 1e-50 below the smallest, about 1.4e-45;
  // both are well formed and saturate instead of falling back. "0.00e999999" stays zero however
  // large its exponent is.
  const Case cases[] = {
      {"1.5", 1.5f},     {"0.7", 0.7f},        {"+0.5", 0.5f},   {"-2", -2.0f},      {".5", 0.5f},
      {"5.", 5.0f},      {"1e-1", 0.1f},       {"2.5E+1", 25.0f}, {"1e40", inf},      {"-1e40", -inf},
      {"1e-50", 0.0f},   {"0.00e999999", 0.0f}, {"high", {}},     {"", {}},           {" 0.5", {}},
      {"0.5 ", {}},      {"+-1", {}},          {".", {}},        {"1e", {}},         {"e5", {}},
      {"inf", {}},       {"NaN", {}},          {"0x1p3", {}},    {"1,5", {}},        {"1.5f", {}},
  };
  for (const auto& c : cases) {
    const auto env = with(kMinimalEnv, "ZERAV_CLOUD_MIN_CONFIDENCE", c.value);
    EXPECT_EQ(resolve_config(env, file)->min_confidence, c.parsed.value_or(0.25f)) << '"' << c.value << '"';
    EXPECT_EQ(resolve_config(env, std::nullopt)->min_confidence, c.parsed.value_or(0.9f)) << '"' << c.value << '"';
  }
}

TEST(ResolveConfigTest, ApiKeySources) {
  TempDir dir;
  // The files cover surrounding whitespace, a lone line break, a clean key and invalid UTF-8. The
  // last path is never written, so it names a file that does not exist.
  const std::string padded = dir.write("padded.key", " \tsk-file-1\r\n").string();
  const std::string line_break = dir.write("empty.key", "\n").string();
  const std::string other = dir.write("other.key", "sk-file-2").string();
  const std::string latin1 = dir.write("latin1.key", "sk-\xe9").string();
  const std::string absent = (dir.path() / "absent.key").string();
  struct Case {
    const char* name;
    Environment env;
    DaemonConfig file;
    std::optional<std::string> key;
  };
  // The "missing key file" case pins down that sources are not tried in turn: the variable's path
  // cannot be read, and the readable file named in the settings is still not used.
  const Case cases[] = {
      {"none", {}, {}, std::nullopt},
      {"inline variable as it is", {{"ZERAV_CLOUD_API_KEY", " sk-env "}}, {}, " sk-env "},
      {"empty inline variable", {{"ZERAV_CLOUD_API_KEY", ""}}, {.cloud_api_key = "sk-toml"}, ""},
      {"variable beats file", {{"ZERAV_CLOUD_API_KEY", "sk-env"}}, {.cloud_api_key = "sk-toml"}, "sk-env"},
      {"inline beats key file", {{"ZERAV_CLOUD_API_KEY_FILE", padded}}, {.cloud_api_key = "sk-toml"}, "sk-toml"},
      {"key file trimmed", {{"ZERAV_CLOUD_API_KEY_FILE", padded}}, {}, "sk-file-1"},
      {"key file variable beats file's", {{"ZERAV_CLOUD_API_KEY_FILE", padded}}, {.cloud_api_key_file = other},
       "sk-file-1"},
      {"file's key file", {}, {.cloud_api_key_file = other}, "sk-file-2"},
      {"line break only gives empty key", {{"ZERAV_CLOUD_API_KEY_FILE", line_break}}, {}, ""},
      {"missing key file", {{"ZERAV_CLOUD_API_KEY_FILE", absent}}, {.cloud_api_key_file = other}, std::nullopt},
      {"key file not UTF-8", {}, {.cloud_api_key_file = latin1}, std::nullopt},
      {"key file is a directory", {}, {.cloud_api_key_file = dir.path()}, std::nullopt},
  };
  for (const auto& c : cases) {
    Environment env = kMinimalEnv;
    // insert() leaves existing entries alone. That is enough here, as the cases set only API key
    // variables, which kMinimalEnv lacks.
    env.insert(c.env.begin(), c.env.end());
    const auto resolved = resolve_config(env, c.file);
    // An unreadable key file must not fail the resolution; only the key is absent.
    ASSERT_TRUE(resolved) << c.name;
    EXPECT_EQ(resolved->api_key, c.key) << c.name;
  }
}

}  // namespace
}  // namespace zerav
