// The daemon under a real browser: headless Chromium loads the test extension
// (tests/browser/extension), registered with `zerav-client install-host` the way a user
// registers one, and its page talks to zerav-daemon through native messaging while the
// daemon uses the offline zerav-local-engine. The page records every exchange and posts
// it to a loopback report server; the checks here judge the records.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/base64.h"
#include "tests/browser/chromium_process.h"
#include "tests/browser/report_server.h"
#include "tools/client/daemon_child.h"

namespace zerav::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The id Chromium derives from the "key" in extension/manifest.json: the first 32 hex
// digits of the SHA-256 of the key's DER bytes, digits 0-f written as letters a-p.
constexpr std::string_view kExtensionId = "lmkbohbfhafcgnhfjoopimpgmkhpkmpi";
// Handed to the engine directly and to the daemon through browser_env, so both sides hold the same
// value.
constexpr std::string_view kEngineKey = "browser-e2e-key";
// The whole test stays well inside its CTest timeout, whatever hangs.
constexpr auto kBudget = 100s;
// Upper limit for one DevTools call; what is left of kBudget can shorten it.
constexpr auto kBrowserCallTimeout = 20s;
// Held back from the end of the budget, so that the daemons' exit can still be observed after a
// page that used up its time.
constexpr auto kDaemonExitTimeout = 10s;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero because poll takes a negative timeout as "wait forever". Past the deadline,
  // callers get 0 and return at once.
  return std::max(left, 0ms);
}

// Bytes from `fd` up to `stop` (not included) or its end; nullopt when time ran out.
std::optional<std::string> read_until(int fd, char stop, Clock::time_point deadline) {
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is computed anew for each byte, so a slow trickle of output cannot stretch the
    // deadline. A poll error ends in nullopt just as a timeout does.
    if (::poll(&p, 1, static_cast<int>(left_until(deadline).count())) <= 0) return std::nullopt;
    char c;
    // One byte per read, so nothing after the stop character is taken from the descriptor.
    ssize_t n = ::read(fd, &c, 1);
    // End of input returns what was collected, possibly an empty string, so a caller cannot tell
    // it from a line that ended with the stop character.
    if (n <= 0 || c == stop) return text;
    text.push_back(c);
  }
}

// Copies until the end of the stream instead of asking for a size, which suits /proc files, whose
// reported size is 0. A file that cannot be opened, such as that of a process that has just ended,
// yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one byte after a match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Processes started from the daemon's path (as the manifest names it) with HOME set to
// `home`: the ones this test's browser started, never another test's. The command line
// is compared rather than /proc's exe link, which a rebuild of the daemon changes.
std::vector<int> daemons_with_home(const fs::path& home) {
  // The same absolute, normalized form that install_host expects in the manifest's path; a
  // differently spelled path would match no process.
  const std::string program = fs::absolute(ZERAV_DAEMON_BIN).lexically_normal().string();
  const std::string home_entry = "HOME=" + home.string();
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories have purely numeric names. The check also makes the std::stoi below
    // valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command_line = read_file(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the part before the first one is the
    // program. An empty command line gives an empty string and is skipped.
    if (command_line.substr(0, command_line.find('\0')) != program) continue;
    // Entries in environ are NUL-separated, and the added leading NUL lets the first one match as
    // well. With a NUL on both sides, HOME=/tmp/a matches neither HOME=/tmp/ab nor a variable
    // whose name merely ends in HOME.
    const std::string environ = '\0' + read_file(entry.path() / "environ");
    if (environ.find('\0' + home_entry + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop would keep inserting without end.
  if (from.empty()) return text;
  // Continues behind the inserted text, so a replacement that contains the search text is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What the restored answer must read: each restorable replacement back to its original.
std::string with_originals(std::string answer, const json& entities) {
  // Replacements are undone in entity order, each on the outcome of the one before. Entities not
  // marked for restoring keep their replacement in the expected text.
  for (const json& e : entities) {
    if (e.value("restore_in_responses", false)) {
      answer = replace_all(std::move(answer), e.value("replacement", ""), e.value("original", ""));
    }
  }
  return answer;
}

// Tests for a proper prefix: with the replacement "Bob", an answer ending in "B" or "Bo" counts,
// while one ending in the full "Bob" does not count on that account.
bool ends_with_start_of_a_replacement(std::string_view answer, const json& entities) {
  for (const json& e : entities) {
    const std::string replacement = e.value("replacement", "");
    if (!e.value("restore_in_responses", false)) continue;
    for (std::size_t n = 1; n < replacement.size(); ++n) {
      if (answer.ends_with(std::string_view(replacement).substr(0, n))) return true;
    }
  }
  return false;
}

// Gives the test a scratch directory with its own home and browser profile, the registered host
// and a running engine. The test body starts the browser itself, after SetUp, because the
// browser's environment needs the engine's endpoint and its profile needs the manifest.
class BrowserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ZERAV_CHROMIUM_BIN))
        << "no Chromium at " << ZERAV_CHROMIUM_BIN << ": scripts/setup.sh installs the chromium package";
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string;
    // afterwards it holds the directory's real name.
    std::string pattern = (fs::temp_directory_path() / "zerav-browser-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    profile_ = root_ / "profile";
    fs::create_directories(home_);
    // An ASSERT inside a helper leaves only that helper. The wrapper turns its fatal failure into
    // an early return from SetUp as well.
    ASSERT_NO_FATAL_FAILURE(install_host());
    ASSERT_NO_FATAL_FAILURE(start_engine());
  }

  void TearDown() override {
    // Has to come first: the log is in root_, which is removed at the end.
    if (HasFailure()) print_daemon_log();
    browser_.reset();  // the whole group, with any daemon still running
    // The engine runs with --exit-on-stdin-eof, so closing its input asks it to end. The guard
    // covers a SetUp that failed before the engine started.
    if (engine_) engine_->close_input();
    engine_.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so leftovers do not fail
    // the test.
    fs::remove_all(root_, ec);
  }

  // As a user would: the manifest goes into the profile the browser will run with.
  void install_host() {
    auto client = DaemonChild::start(ZERAV_CLIENT_BIN,
                                     {"--daemon", ZERAV_DAEMON_BIN, "install-host", "--browser", "chromium",
                                      "--extension-id", std::string(kExtensionId), "--user-data-dir", profile_.string()},
                                     Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}});
    ASSERT_TRUE(client.has_value()) << client.error().message;
    // The client prints the manifest's path as its first line. Without output in time this is
    // nullopt, which fails the comparison below.
    auto printed = read_until(client->output_fd(), '\n', deadline_);
    ASSERT_TRUE(client->wait().value().success()) << "zerav-client install-host failed";
    const fs::path manifest = profile_ / "NativeMessagingHosts" / "app.zerav.daemon.json";
    ASSERT_EQ(printed, manifest.string());
    // The browser starts the program named here, and daemons_with_home later looks for exactly
    // this spelling in the process table.
    ASSERT_EQ(json::parse(read_file(manifest))["path"], fs::absolute(ZERAV_DAEMON_BIN).lexically_normal().string());
  }

  void start_engine() {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the engine's first
    // output line is then the way to learn which one it got.
    auto engine = DaemonChild::start(ZERAV_LOCAL_ENGINE_BIN, {"--port", "0", "--exit-on-stdin-eof"},
                                     Environment{{"PATH", "/usr/bin:/bin"},
                                                 {"ZERAV_LOCAL_ENGINE_API_KEY", std::string(kEngineKey)}});
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    engine_.emplace(std::move(*engine));
    auto line = read_until(engine_->output_fd(), '\n', std::min(deadline_, Clock::now() + 20s));
    ASSERT_TRUE(line && line->starts_with("listening on http://127.0.0.1:")) << "the local engine did not report its port";
    // Drops the "listening on " prefix, keeps the base URL and appends the path of the chat
    // endpoint.
    endpoint_ = line->substr(std::string_view("listening on ").size()) + "/v1/chat/completions";
  }

  // What a browser-started daemon sees: the browser's environment, pointed at the
  // engine, plus the sanitizer settings of the suite when it runs a sanitizer build.
  std::map<std::string, std::string> browser_env() const {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", home_.string()},
                                              {"NO_COLOR", "1"},
                                              {"ZERAV_ENGINE_BACKEND", "cloud_operation"},
                                              {"ZERAV_CLOUD_ENDPOINT", endpoint_},
                                              {"ZERAV_CLOUD_MODEL", "zerav-local"},
                                              {"ZERAV_CLOUD_API_KEY", std::string(kEngineKey)}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      // Variables that are not set are left out instead of being passed on as empty strings.
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }

  // Chromium ignores --load-extension, so the extension is loaded over the DevTools
  // pipe, which --enable-unsafe-extension-debugging opens for that.
  void start_browser_with_test_page() {
    auto browser = ChromiumProcess::start({.program = ZERAV_CHROMIUM_BIN,
                                           .args = {"--headless=new", "--no-sandbox",
                                                    "--user-data-dir=" + profile_.string(), "--disable-gpu",
                                                    "--no-first-run", "--no-default-browser-check",
                                                    "--disable-background-networking",
                                                    "--enable-unsafe-extension-debugging", "about:blank"},
                                           .env = browser_env(),
                                           .log = log_path()});
    ASSERT_TRUE(browser.has_value()) << browser.error();
    browser_.emplace(std::move(*browser));
    auto loaded = browser_->call("Extensions.loadUnpacked", {{"path", ZERAV_BROWSER_EXTENSION_DIR}},
                                 std::min(left_until(deadline_), std::chrono::milliseconds(kBrowserCallTimeout)));
    ASSERT_TRUE(loaded.has_value()) << "loading the test extension: " << loaded.error();
    // The host was registered for kExtensionId and the page's URL is built from it, so a different
    // id would break both. Failing here names the cause directly.
    ASSERT_EQ(loaded->value("id", ""), kExtensionId) << "the key in manifest.json and kExtensionId disagree";
    // The page learns from the query string which port to post its records to.
    const std::string url = fmt::format("chrome-extension://{}/test.html?port={}", kExtensionId, reports_.port());
    auto opened = browser_->call("Target.createTarget", {{"url", url}},
                                 std::min(left_until(deadline_), std::chrono::milliseconds(kBrowserCallTimeout)));
    ASSERT_TRUE(opened.has_value()) << "opening the test page: " << opened.error();
  }

  fs::path log_path() const { return root_ / "chromium.log"; }

  // The daemons' lines of the browser's log (they inherit its standard error).
  void print_daemon_log() const {
    std::istringstream log(read_file(log_path()));
    std::string lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find("zerav") != std::string::npos || line.find("native") != std::string::npos) lines += line + "\n";
    }
    std::cerr << "daemon and native-messaging lines of the browser's log:\n" << lines;
  }

  // Initialized when the fixture is constructed, so the time SetUp takes counts against the budget
  // too.
  const Clock::time_point deadline_ = Clock::now() + kBudget;
  fs::path root_, home_, profile_;
  std::string endpoint_;
  std::optional<DaemonChild> engine_;
  // Declared before browser_, so it is destroyed after it, and its port is known before the page's
  // URL is built.
  ReportServer reports_;
  std::optional<ChromiumProcess> browser_;
};

// Returns the first record with that check name. The pointer refers into the vector, so the vector
// must outlive it unchanged.
const json* find_record(const std::vector<json>& records, std::string_view check) {
  for (const json& r : records) {
    if (r.value("check", "") == check) return &r;
  }
  return nullptr;
}

// The record the page posted for a check that ran through, or a failure naming the check.
const json* record_of(const std::vector<json>& records, std::string_view check) {
  const json* r = find_record(records, check);
  if (r == nullptr) {
    // A non-fatal failure plus a null return: the caller skips its own check, and the other checks
    // still run and report.
    ADD_FAILURE() << "check " << check << ": the page posted no record for it";
  } else if (r->contains("failure")) {
    ADD_FAILURE() << "check " << check << ": " << r->at("failure").dump();
    r = nullptr;
  }
  return r;
}

void expect_pong(const std::vector<json>& records, std::string_view check, std::string_view id) {
  if (const json* r = record_of(records, check)) {
    // Compares the whole object, so an additional field in the reply fails as well as a wrong id.
    EXPECT_EQ(r->at("response"), json({{"type", "pong"}, {"id", id}})) << "check " << check;
  }
}

void expect_redaction(const std::vector<json>& records) {
  const json* r = record_of(records, "redact");
  if (r == nullptr) return;
  const json& response = r->at("response");
  // Leaves this function alone on failure, before the accesses to "result" that other reply types
  // need not have.
  ASSERT_EQ(response.value("type", ""), "redaction_result") << "check redact: " << response.dump();
  EXPECT_EQ(response.value("id", ""), "redact-1") << "check redact";
  const std::string redacted = response.at("result").value("redacted", "");
  const json& entities = response.at("result").at("entities");
  // Two conditions per value: the original is gone from the text, and some entity's replacement
  // stands in it. Deleting the value outright would meet the first and fail the second.
  for (std::string original : {"jane.doe@gmail.com", "+44 20 7946 0958", "4111 1111 1111 1111"}) {
    EXPECT_EQ(redacted.find(original), std::string::npos) << "check redact: " << original << " is still in " << redacted;
    bool replaced = false;
    for (const json& e : entities) {
      const std::string replacement = e.value("replacement", "");
      // An empty replacement must be excluded, since find reports an empty string as present in
      // any text.
      replaced |= e.value("original", "") == original && !replacement.empty() &&
                  redacted.find(replacement) != std::string::npos;
    }
    EXPECT_TRUE(replaced) << "check redact: no entity replaces " << original << " in " << response.dump();
  }
}

void expect_restoration(const std::vector<json>& records) {
  const json* r = record_of(records, "restore");
  // Uses find_record, not record_of, so a missing redact record is not reported a second time
  // here.
  const json* redact = find_record(records, "redact");  // judged on its own
  if (r == nullptr || redact == nullptr) return;
  const json& entities = redact->at("response").at("result").at("entities");
  const std::string answer = r->at("answer");
  // A condition on the test data: the answer has to break off inside a replacement, so that the
  // end of the stream is covered with an incomplete match pending.
  EXPECT_TRUE(ends_with_start_of_a_replacement(answer, entities)) << "check restore: the answer must end mid-replacement";
  const json& requests = r->at("requests");
  const json& responses = r->at("responses");
  // The loop below pairs replies with requests by index, so unequal lengths would read past one of
  // the arrays.
  ASSERT_EQ(requests.size(), responses.size());
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().value("final", false), true) << "check restore: the last chunk is marked final";
  std::string restored;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const json& response = responses[i];
    EXPECT_EQ(response.value("type", ""), "restored_chunk") << "check restore: " << response.dump();
    EXPECT_EQ(response.value("id", ""), requests[i].value("id", "")) << "check restore";
    restored += response.value("text", "");
  }
  // Only the joined text is compared. How the restored text is divided among the chunks is left
  // open.
  EXPECT_EQ(restored, with_originals(answer, entities))
      << "check restore: the restored chunks, joined, must be the answer with the originals back";
}

void expect_too_large_then_alive(const std::vector<json>& records) {
  if (const json* r = record_of(records, "large_redact")) {
    // Makes sure the case is really exercised: 900 * 1024 is 921600 bytes. A redaction result
    // carries the prompt twice, as original and as redacted, so it comes to about 1.8 million
    // bytes, beyond the 1 MB that Chromium accepts in one message from a native host.
    EXPECT_GE(r->value("prompt_bytes", 0), 900 * 1024) << "check large_redact";
    const json& response = r->at("response");
    // The printed reply is cut to 300 characters, because on failure it could be the huge result
    // itself.
    EXPECT_EQ(response.value("type", ""), "error") << "check large_redact: " << response.dump().substr(0, 300);
    EXPECT_EQ(response.value("id", ""), "large-1") << "check large_redact";
    EXPECT_NE(response.value("message", "").find("response too large"), std::string::npos)
        << "check large_redact: " << response.dump().substr(0, 300);
  }
  // The refusal must not end the conversation: a later ping still has to be answered.
  expect_pong(records, "ping_after_large", "ping-2");
}

// A PDF goes through the daemon's PDF module and the page-text program it runs, both
// started under the browser.
void expect_redacted_pdf(const std::vector<json>& records) {
  const json* r = record_of(records, "redact_pdf");
  if (r == nullptr) return;
  EXPECT_EQ(r->at("started"), json({{"type", "pong"}, {"id", "file-1"}})) << "check redact_pdf";
  const json& header = r->at("header");
  ASSERT_EQ(header.value("type", ""), "redacted_file") << "check redact_pdf: " << header.dump();
  EXPECT_GE(header.value("entities_found", 0), 1) << "check redact_pdf: " << header.dump();
  for (const json& piece : r->at("pieces")) EXPECT_EQ(piece.value("type", ""), "file_chunk") << "check redact_pdf";
  // Bad base64 becomes a marker text, which then fails the %PDF- check below instead of needing a
  // branch of its own.
  const std::string file = base64_decode(r->value("file_base64", "")).value_or("<undecodable>");
  // The size announced in the header must equal the number of bytes reassembled from the pieces.
  EXPECT_EQ(file.size(), header.value("size", 0u)) << "check redact_pdf";
  EXPECT_TRUE(file.starts_with("%PDF-")) << "check redact_pdf: " << file.substr(0, 100);
  EXPECT_EQ(file.find("jane.doe@gmail.com"), std::string::npos) << "check redact_pdf: the original is in the copy";
}

TEST_F(BrowserEndToEnd, TheExtensionTalksToTheDaemonThroughNativeMessaging) {
  ASSERT_NO_FATAL_FAILURE(start_browser_with_test_page());
  // Waits for the page until ten seconds before the overall deadline.
  const bool done = reports_.wait_done(left_until(deadline_ - kDaemonExitTimeout));
  // Fetched even after a timeout, so the message can list how far the page got and the checks can
  // judge what did arrive.
  const std::vector<json> records = reports_.records();
  std::string reported;
  for (const json& r : records) reported += fmt::format(" {}", r.value("check", "?"));
  EXPECT_TRUE(done) << "the test page did not finish in time; it reported:" << reported;
  for (const json& r : records) {
    // A record named "page" stands for a failure of the page as a whole, outside the individual
    // checks.
    if (r.value("check", "") == "page") ADD_FAILURE() << "the test page failed: " << r.value("failure", "");
  }

  expect_pong(records, "ping", "ping-1");
  expect_redaction(records);
  expect_restoration(records);
  expect_pong(records, "end_session", "s1");
  expect_pong(records, "one_shot_ping", "once-1");
  expect_too_large_then_alive(records);
  expect_redacted_pdf(records);

  // The page has disconnected its port, so every daemon the browser started ends.
  std::size_t started = 0, stopped = 0;
  const auto until = Clock::now() + kDaemonExitTimeout;
  // Polls the log and the process table together, because a daemon logs its shutdown while it is
  // still running. The first look comes after 100 ms, and the loop ends early once the counts
  // agree and no process is left.
  do {
    std::this_thread::sleep_for(100ms);
    const std::string log = read_file(log_path());
    started = count(log, "Zerav daemon starting");
    stopped = count(log, "Extension disconnected, shutting down");
  } while ((stopped < started || !daemons_with_home(home_).empty()) && Clock::now() < until);
  EXPECT_GE(started, 2u) << "one daemon for the port and one for the one-shot message";
  EXPECT_EQ(stopped, started) << "daemons that did not log their shutdown after their port closed";
  EXPECT_EQ(daemons_with_home(home_), std::vector<int>()) << "daemons still running after their port closed";
  // Read again after the wait, since a leak report is written as a process exits and could be
  // absent from the copy used in the loop.
  const std::string log = read_file(log_path());
  for (std::string_view report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error:"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << "a daemon's log holds a sanitizer report: " << report;
  }
}

}  // namespace
}  // namespace zerav::testing
