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

// Ours with `settings` applied; XDG_CONFIG_HOME only when `settings` names it, since
// it moves Chrome's and Chromium's folders.
Environment env_with(std::map<std::string, std::string> settings) {
  Environment env = snapshot_environment();
  env.erase("XDG_CONFIG_HOME");
  for (auto& [name, value] : settings) env[name] = value;
  return env;
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "zerav-home-XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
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
  fs::path home = make_temp_dir();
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

TEST(ClientCli, InstallHostWritesIntoTheProfileTheBrowserUses) {
  fs::path root = make_temp_dir();
  const std::string home = (root / "home").string();
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  struct Case {
    std::vector<std::string> args;  // after --browser chromium|chrome
    std::map<std::string, std::string> env;
    std::string written;  // under root
  };
  const std::vector<Case> cases = {
      {{"--browser", "chromium"}, {{"XDG_CONFIG_HOME", (root / "xdg").string()}},
       "xdg/chromium/NativeMessagingHosts/app.zerav.daemon.json"},
      {{"--browser", "chrome"}, {{"XDG_CONFIG_HOME", ""}},
       "home/.config/google-chrome/NativeMessagingHosts/app.zerav.daemon.json"},
      {{"--browser", "chromium", "--user-data-dir", (root / "profile").string()},
       {{"XDG_CONFIG_HOME", (root / "xdg").string()}}, "profile/NativeMessagingHosts/app.zerav.daemon.json"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--daemon", ZERAV_FAKE_DAEMON, "install-host", "--extension-id", id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    env["HOME"] = home;
    ClientRun run = run_client(args, env_with(env));
    EXPECT_EQ(run.output, (root / c.written).string() + "\n") << c.written;
    EXPECT_TRUE(run.status.success()) << c.written;
    std::ifstream in(root / c.written);
    EXPECT_TRUE(nlohmann::json::accept(in)) << c.written;
  }

  ClientRun firefox = run_client({"--daemon", ZERAV_FAKE_DAEMON, "install-host", "--browser", "firefox",
                                  "--extension-id", "zerav@example.org", "--user-data-dir", (root / "ff").string()},
                                 env_with({{"HOME", home}}));
  EXPECT_EQ(firefox.output,
            "zerav-client: --user-data-dir applies to chrome and chromium only; Firefox reads host manifests from "
            "~/.mozilla/native-messaging-hosts\n");
  EXPECT_EQ(firefox.status.value, 1);
  EXPECT_FALSE(fs::exists(root / "ff"));
  EXPECT_FALSE(fs::exists(home + "/.mozilla"));
  fs::remove_all(root);
}

TEST(ClientCli, InstallHostHelpDescribesTheCommand) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install-host", "--help"},
                                               std::vector<std::string>{"install-host", "--browser", "x", "--help"}}) {
    ClientRun run = run_client(args, snapshot_environment());
    EXPECT_TRUE(run.status.success());
    EXPECT_TRUE(run.output.starts_with("usage: zerav-client [--daemon PATH] install-host --browser")) << run.output;
    for (std::string_view needle : {"--user-data-dir DIR", "DIR/NativeMessagingHosts/", "$XDG_CONFIG_HOME",
                                    "~/.mozilla/native-messaging-hosts/", "--dry-run"}) {
      EXPECT_NE(run.output.find(needle), std::string::npos) << needle;
    }
  }
  ClientRun general = run_client({"--help"}, snapshot_environment());
  EXPECT_TRUE(general.status.success());
  EXPECT_TRUE(general.output.starts_with("usage: zerav-client [--daemon PATH] COMMAND")) << general.output;
}

}  // namespace
}  // namespace zerav
