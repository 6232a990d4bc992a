// The zerav-client program as a user runs it: arguments in, output and status out.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/client/daemon_child.h"
#include "tools/client/frame_io.h"

namespace zerav {
namespace {

namespace fs = std::filesystem;

struct ClientRun {
  ExitStatus status;
  std::string output;  // standard output and standard error together
};

// Runs zerav-client with `args`, `input` on its standard input (kept open when
// `keep_open`, so that only the daemon's end can stop a bridge).
ClientRun run_client(const std::vector<std::string>& args, const Environment& env, std::string_view input = "",
               bool keep_open = false) {
  std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" 2>&1", ZERAV_CLIENT};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  auto child = DaemonChild::start("/bin/sh", shell_args, env);
  EXPECT_TRUE(child.has_value());
  EXPECT_TRUE(write_all(child->input_fd(), input).has_value());
  if (!keep_open) child->close_input();
  ClientRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child->output_fd(), buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
  run.status = child->wait().value();
  return run;
}

Environment env_with(std::map<std::string, std::string> settings) {
  Environment env = snapshot_environment();
  for (auto& [name, value] : settings) env[name] = value;
  return env;
}

TEST(ClientCli, BridgeReportsADaemonThatExitsEarly) {
  ClientRun run = run_client({"--daemon", ZERAV_FAKE_DAEMON, "bridge"},
                       env_with({{"FAKE_DAEMON_MODE", "exit"}, {"FAKE_DAEMON_EXIT", "3"}}), "{\"type\":\"ping\"}\n",
                       /*keep_open=*/true);
  EXPECT_EQ(run.output, "zerav-client: daemon exited early with status 3\n");
  EXPECT_EQ(run.status.value, 1);
}

TEST(ClientCli, BridgeEchoesThroughTheDaemonNamedByTheEnvironment) {
  ClientRun run = run_client({"bridge"}, env_with({{"ZERAV_DAEMON", ZERAV_FAKE_DAEMON}}), "{\"x\":1}\n{\"y\":2}\n");
  EXPECT_EQ(run.output, "{\"x\":1}\n{\"y\":2}\n");
  EXPECT_TRUE(run.status.success());
}

TEST(ClientCli, ReportsADaemonThatCannotStart) {
  ClientRun run = run_client({"--daemon", "/nonexistent/zerav-daemon", "ping"}, snapshot_environment());
  EXPECT_EQ(run.output, "zerav-client: cannot start /nonexistent/zerav-daemon: No such file or directory\n");
  EXPECT_EQ(run.status.value, 1);
}

TEST(ClientCli, InstallHostPrintsThePathItWrote) {
  std::string pattern = (fs::temp_directory_path() / "zerav-home-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path home = pattern;
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";

  ClientRun run = run_client({"install-host", "--browser", "chromium", "--extension-id", id, "--daemon", ZERAV_FAKE_DAEMON},
                       env_with({{"HOME", home.string()}}));
  fs::path written = home / ".config/chromium/NativeMessagingHosts/app.zerav.daemon.json";
  EXPECT_EQ(run.output, written.string() + "\n");
  EXPECT_TRUE(run.status.success());
  std::ifstream in(written);
  nlohmann::json manifest = nlohmann::json::parse(in);
  EXPECT_EQ(manifest["path"], fs::absolute(ZERAV_FAKE_DAEMON).lexically_normal().string());
  EXPECT_EQ(manifest["allowed_origins"][0], "chrome-extension://" + id + "/");

  ClientRun refused = run_client({"install-host", "--browser", "chrome", "--extension-id", "nope", "--daemon", ZERAV_FAKE_DAEMON},
                           env_with({{"HOME", home.string()}}));
  EXPECT_EQ(refused.output,
            "zerav-client: invalid Chrome extension id \"nope\": expected 32 letters from a to p\n");
  EXPECT_EQ(refused.status.value, 1);

  ClientRun usage = run_client({"install-host", "--extension-id", id}, env_with({{"HOME", home.string()}}));
  EXPECT_EQ(usage.status.value, 2);
  fs::remove_all(home);
}

}  // namespace
}  // namespace zerav
