/*
 * Runs run_bridge against real child processes, mostly a fake daemon steered by FAKE_DAEMON_*
 * variables, and checks the exit code, the message and the bytes that came out. In a bridge test,
 * start_fake or DaemonChild::start launches the child, bridge() feeds the input through a pipe
 * from a second thread, and OutputFile gives the responses back once the bridge has returned. The
 * closing tests leave the bridge aside and cover a program that cannot start and the order in
 * which the daemon's path is looked up.
 */
#include "tools/client/bridge.h"

#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tools/client/frame_io.h"

namespace zerav {
namespace {

// Entries of `settings` replace inherited ones of the same name; the rest of the environment
// reaches the child as it is.
Environment fake_daemon_env(std::map<std::string, std::string> settings) {
  Environment env = snapshot_environment();
  for (auto& [name, value] : settings) env[name] = value;
  return env;
}

DaemonChild start_fake(std::map<std::string, std::string> settings) {
  auto child = DaemonChild::start(ZERAV_FAKE_DAEMON, {}, fake_daemon_env(std::move(settings)));
  EXPECT_TRUE(child.has_value()) << child.error().message;
  return std::move(*child);
}

// A temporary file for the bridge's output, read back whole.
class OutputFile {
 public:
  // mkstemp replaces the X's inside `pattern` itself, so path_ can be copied only after the call.
  OutputFile() {
    std::string pattern = "/tmp/zerav-bridge-XXXXXX";
    fd_ = mkstemp(pattern.data());
    path_ = pattern;
  }
  ~OutputFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string text;
    char buffer[65536];
    ssize_t n;
    // pread takes its own offset, so reading starts at byte 0 although the bridge's writes left
    // the shared file position at the end.
    for (off_t at = 0; (n = ::pread(fd_, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    return text;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Runs the bridge with `input` on its standard input (ended after the bytes unless
// `keep_open`, for a daemon that must end first).
BridgeOutcome bridge(DaemonChild& daemon, std::string input, int output_fd, bool keep_open = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing needs its own thread: input larger than the pipe's buffer would block here before
  // run_bridge started to read.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(fds[1], input).has_value());
    // Closing the write end is what the bridge sees as the end of input. With `keep_open` it stays
    // open until run_bridge has returned, so no end of file can stop the bridge first.
    if (!keep_open) ::close(fds[1]);
  });
  BridgeOutcome outcome = run_bridge(daemon, fds[0], output_fd);
  // The writer uses fds[1] and `input` by reference, so it must finish before the descriptors are
  // closed.
  writer.join();
  if (keep_open) ::close(fds[1]);
  ::close(fds[0]);
  return outcome;
}

TEST(Bridge, PassesEveryLineThroughUnchanged) {
  const std::vector<std::string> lines = {
      R"({"type":"ping","id":"1"})",
      "not JSON at all {",
      R"({"type":"redact","id":"2","session_id":"s","text":"caf\u00e9 café ☕ \"q\" \\ \t"})",
      "  {\"spaces\": true}  \r",
      "\t",
  };
  std::string input;
  // The second line feed makes an empty line, which send_lines skips. The lines "\t" and the one
  // ending in "\r" are not empty and must arrive whole.
  for (const std::string& line : lines) input += line + "\n\n";  // empty lines in between are skipped
  input += R"({"last":"line without a line feed"})";
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  // The unterminated last line is sent when read returns 0, and its response gets a line feed like
  // the others.
  expected += R"({"last":"line without a line feed"})" "\n";

  DaemonChild daemon = start_fake({});
  OutputFile out;
  BridgeOutcome outcome = bridge(daemon, input, out.fd());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(out.contents(), expected);
}

TEST(Bridge, ManyLargeResponsesDoNotBlockIt) {
  // Requests and responses both far beyond a pipe buffer: a bridge that writes
  // requests while nobody reads the responses would wait for the daemon forever,
  // while the daemon waits for it.
  DaemonChild daemon = start_fake({{"FAKE_DAEMON_MODE", "flood"}, {"FAKE_DAEMON_FLOOD", "4"}});
  std::string input;
  for (int i = 0; i < 200; ++i) input += "{\"pad\":\"" + std::string(2000, 'p') + "\"}\n";
  OutputFile out;
  BridgeOutcome outcome = bridge(daemon, input, out.fd());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
  std::string text = out.contents();
  // 200 requests answered 4 times each make 800 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 800);
}

TEST(Bridge, ReportsADaemonThatExitsEarly) {
  struct Case {
    std::string program;
    std::map<std::string, std::string> settings;
    std::string message;
  };
  // Status 0 is an error here too: run_bridge tests for DaemonGone before it looks at the daemon's
  // status.
  const std::vector<Case> cases = {
      {ZERAV_FAKE_DAEMON, {{"FAKE_DAEMON_MODE", "exit"}, {"FAKE_DAEMON_EXIT", "3"}}, "daemon exited early with status 3"},
      {ZERAV_FAKE_DAEMON, {{"FAKE_DAEMON_MODE", "exit"}}, "daemon exited early with status 0"},
      {ZERAV_FAKE_DAEMON, {{"FAKE_DAEMON_MODE", "kill"}}, "daemon exited early, killed by signal 9"},
      {"/bin/false", {}, "daemon exited early with status 1"},
  };
  for (const Case& c : cases) {
    auto daemon = DaemonChild::start(c.program, {}, fake_daemon_env(c.settings));
    ASSERT_TRUE(daemon.has_value());
    OutputFile out;
    // The input stays open: only the daemon's end can stop the bridge.
    BridgeOutcome outcome = bridge(*daemon, "{\"type\":\"ping\",\"id\":\"1\"}\n", out.fd(), /*keep_open=*/true);
    EXPECT_EQ(outcome.exit_code, 1) << c.message;
    EXPECT_EQ(outcome.message, c.message);
  }
}

// Two paths lead to the same message. If the bridge notices the daemon's end while sending,
// pump_input returns DaemonGone; if all three requests went out first, 1 response against 3 sent
// gives the verdict.
TEST(Bridge, ADaemonThatStopsAnsweringHasExitedEarlyEvenAfterTheInputEnded) {
  DaemonChild daemon = start_fake({{"FAKE_DAEMON_MODE", "answer-one"}});
  OutputFile out;
  BridgeOutcome outcome = bridge(daemon, "{\"a\":1}\nnot json\n{\"a\":3}\n", out.fd());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.message, "daemon exited early with status 0");
  EXPECT_EQ(out.contents(), "{\"a\":1}\n");
}

TEST(Bridge, ReportsANonZeroExitAfterTheInputEnded) {
  DaemonChild daemon = start_fake({{"FAKE_DAEMON_EXIT", "5"}});
  OutputFile out;
  BridgeOutcome outcome = bridge(daemon, "{\"a\":1}\n", out.fd());
  EXPECT_EQ(outcome.exit_code, 1);
  // One request got one response, so nothing is missing and the message does not say "early".
  EXPECT_EQ(outcome.message, "daemon exited with status 5");
  EXPECT_EQ(out.contents(), "{\"a\":1}\n");
}

TEST(DaemonChild, ReportsAProgramThatCannotStart) {
  auto child = DaemonChild::start("/nonexistent/zerav-daemon");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message, "cannot start /nonexistent/zerav-daemon: No such file or directory");
}

TEST(ResolveDaemonPath, FlagThenEnvironmentThenBesideTheProgram) {
  EXPECT_EQ(resolve_daemon_path("/a/daemon", {{"ZERAV_DAEMON", "/b/daemon"}}, "/c/zerav-client"), "/a/daemon");
  EXPECT_EQ(resolve_daemon_path(std::nullopt, {{"ZERAV_DAEMON", "/b/daemon"}}, "/c/zerav-client"), "/b/daemon");
  // An empty ZERAV_DAEMON counts as unset. For the fallback only an absolute path and the file
  // name are checked, which leaves the directory open.
  std::string beside = resolve_daemon_path(std::nullopt, {{"ZERAV_DAEMON", ""}}, "/c/zerav-client");
  EXPECT_TRUE(beside.ends_with("/zerav-daemon")) << beside;
  EXPECT_TRUE(beside.starts_with("/")) << beside;
}

}  // namespace
}  // namespace zerav
