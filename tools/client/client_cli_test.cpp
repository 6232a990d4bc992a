// The zerav-client program as a user runs it: arguments in, output and status out.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "doc/zip_writer.h"
#include "tools/client/daemon_child.h"
#include "tools/client/frame_io.h"

namespace zerav {
namespace {

namespace fs = std::filesystem;

// What a finished run left behind; when run_client is given `errors_to`, `output` holds standard
// output alone.
struct ClientRun {
  ExitStatus status;
  std::string output;  // standard output and standard error together
};

// Runs zerav-client with `args`, `input` on its standard input (kept open when
// `keep_open`, so that only the daemon's end can stop a bridge), its standard error
// with its output or, when `errors_to` names a file, there.
ClientRun run_client(const std::vector<std::string>& args, const Environment& env, std::string_view input = "",
               bool keep_open = false, const std::string& errors_to = "") {
  // The path becomes shell text between single quotes, so it must not contain a single quote.
  const std::string redirect = errors_to.empty() ? "2>&1" : "2>'" + errors_to + "'";
  // The shell takes the words after the -c script as $0, $1 and so on, so the client's path and
  // `args` are never parsed as shell text and spaces or quotes in them survive. With exec the
  // client replaces the shell, and the status collected below is the client's own.
  std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" " + redirect, ZERAV_CLIENT};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  auto child = DaemonChild::start("/bin/sh", shell_args, env);
  EXPECT_TRUE(child.has_value());
  // All input is written before any output is read, so it has to stay small: with both pipes full,
  // the test and the client would wait for each other.
  EXPECT_TRUE(write_all(child->input_fd(), input).has_value());
  // When the input is left open, the read loop below ends only once the client closes its output,
  // normally by exiting.
  if (!keep_open) child->close_input();
  ClientRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child->output_fd(), buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
  // Waiting comes after the output has been read to its end, since a client blocked on a full pipe
  // would never exit.
  run.status = child->wait().value();
  return run;
}

// Ours with `settings` applied; XDG_CONFIG_HOME only when `settings` names it, since
// it moves Chrome's and Chromium's folders.
Environment env_with(std::map<std::string, std::string> settings) {
  Environment env = snapshot_environment();
  // Erased before the overlay, so a value given in `settings` stays, even an empty one.
  env.erase("XDG_CONFIG_HOME");
  for (auto& [name, value] : settings) env[name] = value;
  return env;
}

fs::path make_temp_dir() {
  // mkdtemp fills in the X's in place, so `pattern` is the real path afterwards. The caller
  // removes the directory.
  std::string pattern = (fs::temp_directory_path() / "zerav-home-XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

TEST(ClientCli, BridgeReportsADaemonThatExitsEarly) {
  ClientRun run = run_client({"--daemon", ZERAV_FAKE_DAEMON, "bridge"},
                       env_with({{"FAKE_DAEMON_MODE", "exit"}, {"FAKE_DAEMON_EXIT", "3"}}), "{\"type\":\"ping\"}\n",
                       /*keep_open=*/true);
  // The daemon's status 3 appears only in the message; the client itself exits with 1.
  EXPECT_EQ(run.output, "zerav-client: daemon exited early with status 3\n");
  EXPECT_EQ(run.status.value, 1);
}

TEST(ClientCli, BridgeEchoesThroughTheDaemonNamedByTheEnvironment) {
  // Without a --daemon flag the client has to take the program from ZERAV_DAEMON, and getting the
  // lines back shows that it did.
  ClientRun run = run_client({"bridge"}, env_with({{"ZERAV_DAEMON", ZERAV_FAKE_DAEMON}}), "{\"x\":1}\n{\"y\":2}\n");
  EXPECT_EQ(run.output, "{\"x\":1}\n{\"y\":2}\n");
  EXPECT_TRUE(run.status.success());
}

TEST(ClientCli, ReportsADaemonThatCannotStart) {
  ClientRun run = run_client({"--daemon", "/nonexistent/zerav-daemon", "ping"}, snapshot_environment());
  EXPECT_EQ(run.output, "zerav-client: cannot start /nonexistent/zerav-daemon: No such file or directory\n");
  // A daemon that cannot start is a failure at run time and gives 1; the usage errors tested
  // further down give 2.
  EXPECT_EQ(run.status.value, 1);
}

TEST(ClientCli, InstallHostPrintsThePathItWrote) {
  fs::path home = make_temp_dir();
  // The sixteen letters from a to p twice, which makes the 32 that a valid id needs.
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";

  ClientRun run = run_client({"install-host", "--browser", "chromium", "--extension-id", id, "--daemon", ZERAV_FAKE_DAEMON},
                       env_with({{"HOME", home.string()}}));
  // env_with removed XDG_CONFIG_HOME, so the folder is derived from HOME.
  fs::path written = home / ".config/chromium/NativeMessagingHosts/app.zerav.daemon.json";
  EXPECT_EQ(run.output, written.string() + "\n");
  EXPECT_TRUE(run.status.success());
  std::ifstream in(written);
  nlohmann::json manifest = nlohmann::json::parse(in);
  // The browser needs an absolute host path whatever directory the client was run in, so the
  // expected value is made absolute and normalized.
  EXPECT_EQ(manifest["path"], fs::absolute(ZERAV_FAKE_DAEMON).lexically_normal().string());
  EXPECT_EQ(manifest["allowed_origins"][0], "chrome-extension://" + id + "/");

  // The option is present but its value is bad, which gives status 1; the next run leaves out
  // --browser altogether and gets the usage status 2.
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
  // The cases in order: XDG_CONFIG_HOME takes the place of ~/.config; an empty one counts as
  // unset, so HOME/.config is used; --user-data-dir wins over XDG_CONFIG_HOME and gets
  // NativeMessagingHosts directly inside it, with no browser folder in between.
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
    // The home, xdg and profile folders are not made by the test, so the command has to create
    // each folder it writes into.
    ClientRun run = run_client(args, env_with(env));
    EXPECT_EQ(run.output, (root / c.written).string() + "\n") << c.written;
    EXPECT_TRUE(run.status.success()) << c.written;
    std::ifstream in(root / c.written);
    // A missing file fails here as well, because an empty stream is not valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(in)) << c.written;
  }

  ClientRun firefox = run_client({"--daemon", ZERAV_FAKE_DAEMON, "install-host", "--browser", "firefox",
                                  "--extension-id", "zerav@example.org", "--user-data-dir", (root / "ff").string()},
                                 env_with({{"HOME", home}}));
  EXPECT_EQ(firefox.output,
            "zerav-client: --user-data-dir applies to chrome and chromium only; Firefox reads host manifests from "
            "~/.mozilla/native-messaging-hosts\n");
  EXPECT_EQ(firefox.status.value, 1);
  // The refusal must come before anything is written, either to the folder given or to Firefox's
  // usual one.
  EXPECT_FALSE(fs::exists(root / "ff"));
  EXPECT_FALSE(fs::exists(home + "/.mozilla"));
  fs::remove_all(root);
}

TEST(ClientCli, InstallHostHelpDescribesTheCommand) {
  // The second form has an unknown browser "x": --help must win over checking the other options.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install-host", "--help"},
                                               std::vector<std::string>{"install-host", "--browser", "x", "--help"}}) {
    ClientRun run = run_client(args, snapshot_environment());
    EXPECT_TRUE(run.status.success());
    // Standard error is merged into the output, so starts_with also rules out an error message
    // ahead of the help.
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

// ---- redact-file --------------------------------------------------------------------------

std::string read_file(const fs::path& path) {
  std::stringstream bytes;
  // The temporary stream lives until the end of this statement, long enough for its buffer to be
  // copied. A file that is missing or empty gives an empty string, so callers cannot tell the two
  // apart.
  bytes << std::ifstream(path, std::ios::binary).rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Opening truncates an earlier file, and the temporary is flushed and closed at the end of the
  // statement, so a client started next sees all the bytes.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists folders as well as files but does not descend. Comparing the whole set lets a test notice
// a leftover file whose name it could not predict.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A document whose name is split over two runs, with `padding` stored bytes beside it.
std::string letter_docx(std::size_t padding) {
  // The first run ends in "Ja" and the second begins with "ne", so neither holds the full name: it
  // can be found only by reading the paragraph's runs as one text. The e-mail address lies whole
  // in the third run.
  ZipWriter zip;
  EXPECT_TRUE(zip.add("[Content_Types].xml",
                      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)", 8));
  EXPECT_TRUE(zip.add("word/document.xml",
                      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                      R"(<w:p><w:r><w:t xml:space="preserve">My name is Ja</w:t></w:r><w:r><w:t>ne Doe</w:t></w:r>)"
                      R"(<w:r><w:t xml:space="preserve"> and my e-mail is jane.doe@gmail.com.</w:t></w:r></w:p>)"
                      R"(</w:body></w:document>)",
                      8));
  // Stored without compression, the padding adds its full length to the file; a deflated run of
  // one letter would shrink to almost nothing and leave no progress to report.
  EXPECT_TRUE(zip.add("word/media/padding.bin", std::string(padding, 'x'), 0));
  return zip.finish();
}

// The offline engine on a loopback port, as the model the daemon asks.
struct LocalEngine {
  LocalEngine() {
    // Port 0 lets the system pick a free port, so runs side by side do not collide; the engine's
    // first line tells which one it got.
    auto started = DaemonChild::start(ZERAV_LOCAL_ENGINE_BIN, {"--port", "0", "--exit-on-stdin-eof"},
                                      Environment{{"PATH", "/usr/bin:/bin"}});
    EXPECT_TRUE(started.has_value());
    child.emplace(std::move(*started));
    std::string line;
    // Reading one byte at a time stops exactly at the line feed, and blocking here keeps the test
    // from using the engine before it has announced itself. The loop also ends on end of file or
    // an error, which the check below then reports.
    for (char c; ::read(child->output_fd(), &c, 1) == 1 && c != '\n';) line.push_back(c);
    EXPECT_TRUE(line.starts_with("listening on ")) << line;
    // Whatever follows the prefix is taken as the base address, and the path of the chat endpoint
    // is appended to it.
    endpoint = line.substr(std::string_view("listening on ").size()) + "/v1/chat/completions";
  }
  // The engine was started with --exit-on-stdin-eof, so closing its input is what stops it.
  ~LocalEngine() { child->close_input(); }

  // Optional because a DaemonChild comes only from start(), whose result is known inside the
  // constructor's body.
  std::optional<DaemonChild> child;
  std::string endpoint;
};

TEST(RedactFile, WritesTheCopyTheDaemonAnswersWith) {
  // Declared first, so it keeps running until everything below that needs the model is done.
  LocalEngine engine;
  const fs::path dir = make_temp_dir();
  fs::create_directory(dir / "home");
  const fs::path in = dir / "letter.docx", out = dir / "letter-redacted.docx", errors = dir / "errors";
  write_file(in, letter_docx(4'500'000));  // large enough for progress and several pieces each way
  // Spelled out in full instead of built with env_with, so that no setting of the machine running
  // the test reaches the client or its daemon.
  const Environment env = {{"PATH", "/usr/bin:/bin"},
                           {"HOME", (dir / "home").string()},
                           {"NO_COLOR", "1"},
                           {"ZERAV_DAEMON", ZERAV_DAEMON_BIN},
                           {"ZERAV_ENGINE_BACKEND", "cloud_operation"},
                           {"ZERAV_CLOUD_ENDPOINT", engine.endpoint},
                           {"ZERAV_CLOUD_MODEL", "zerav-local"},
                           {"ZERAV_CLOUD_API_KEY", "any"}};  // the engine asks for no key

  // Standard error goes to its own file: the progress lines would otherwise mix with the output,
  // which is compared exactly.
  ClientRun run = run_client({"redact-file", in.string(), "--out", out.string()}, env, "", false, errors.string());
  const std::string log = read_file(errors);
  // ASSERT, because the checks below read the copy, and file_size would throw if it did not exist.
  ASSERT_TRUE(run.status.success()) << run.output << log;
  // The two entities are the split name and the e-mail address.
  EXPECT_EQ(run.output, fmt::format("letter.docx: 2 entities found and replaced\nredacted copy: {} ({} bytes)\n",
                                    out.string(), fs::file_size(out)));
  // 4,500,000 bytes of padding show as 4.5 MB, counting a million bytes to the megabyte; the other
  // parts are too small to change the rounded figure.
  EXPECT_NE(log.find("zerav-client: sending letter.docx: 10% of 4.5 MB\n"), std::string::npos) << log;
  EXPECT_NE(log.find("zerav-client: sending letter.docx: 100% of 4.5 MB, then the daemon redacts it\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("zerav-client: receiving the copy: 100% of 4.5 MB\n"), std::string::npos) << log;
  // The exact set shows that no partial or temporary file stays beside the copy.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"errors", "home", "letter.docx", "letter-redacted.docx"}));

  // Created only after the directory was listed, since it would have appeared in that set.
  const fs::path reading = dir / "reading";
  // A separate Python script reads the copy, so the result does not rest on the project's own
  // document code. Its errors land in the same file and are shown if the status is not 0.
  const int status = std::system(fmt::format("python3 '{}' '{}' > '{}' 2>&1", ZERAV_OFFICE_TEXT, out.string(),
                                             reading.string()).c_str());
  const std::string text = read_file(reading);
  EXPECT_EQ(status, 0) << text;
  // The full sentence proves that the replaced name reads correctly across the former run boundary
  // and that the text around it is kept. It also relies on the replacements being the same on
  // every run.
  EXPECT_NE(text.find("My name is Morgan Sullivan and my e-mail is hayden.brooks@example.net.\n"), std::string::npos)
      << text;
  // The sentence above could be right while an original remained elsewhere in the text, so each
  // one is searched for separately.
  for (std::string_view original : {"Jane", "jane.doe@gmail.com"}) {
    EXPECT_EQ(text.find(original), std::string::npos) << original;
  }
  fs::remove_all(dir);
}

TEST(RedactFile, AFailureLeavesOutAsItWas) {
  struct Case {
    std::string what;
    std::string daemon;
    std::map<std::string, std::string> env;
    std::string input;  // the name of the file given, which holds "not a document" unless it is missing.docx
    std::string message;
  };
  // The failures come at different stages: the daemon's refusal, a copy cut off partway, and an
  // input that never opens. In the second the daemon exits with status 0, so the client has to
  // judge by the incomplete answer and not by the status.
  const std::vector<Case> cases = {
      {"the daemon refuses the file", ZERAV_DAEMON_BIN, {}, "notes.docx",
       "zerav-client: unsupported file format: unrecognized magic bytes\n"},
      {"the daemon ends inside the copy", ZERAV_FAKE_DAEMON, {{"FAKE_DAEMON_MODE", "cut-file"}}, "notes.docx",
       "zerav-client: daemon exited early with status 0 (before answering)\n"},
      {"the input cannot be read", ZERAV_FAKE_DAEMON, {}, "missing.docx",
       "zerav-client: cannot read {dir}/missing.docx: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Each failure runs twice: without an earlier copy no output may appear, and with one its name
    // and content must stay as they were.
    for (const bool earlier_copy : {false, true}) {
      SCOPED_TRACE(c.what + (earlier_copy ? ", over an earlier copy" : ""));
      const fs::path dir = make_temp_dir();
      write_file(dir / "notes.docx", "not a document");
      std::set<std::string> names = {"notes.docx"};
      if (earlier_copy) {
        write_file(dir / "copy.docx", "an earlier copy");
        names.insert("copy.docx");
      }
      auto env = c.env;
      env["HOME"] = dir.string();
      ClientRun run = run_client({"--daemon", c.daemon, "redact-file", (dir / c.input).string(), "--out",
                                  (dir / "copy.docx").string()},
                                 env_with(env));
      EXPECT_EQ(run.status.value, 1) << run.output;
      // The directory's name is random, so {dir} is filled in here; fmt::runtime is needed because
      // the pattern is not a compile-time constant. Messages without the placeholder come out
      // unchanged.
      const std::string message = fmt::format(fmt::runtime(c.message), fmt::arg("dir", dir.string()));
      // Only the end is compared, which leaves room for progress lines before the error.
      EXPECT_TRUE(run.output.ends_with(message)) << run.output;
      // Also catches a partial file left under some other name.
      EXPECT_EQ(names_in(dir), names);
      if (earlier_copy) {
        EXPECT_EQ(read_file(dir / "copy.docx"), "an earlier copy");
      }
      fs::remove_all(dir);
    }
  }
}

TEST(RedactFile, UsageErrorsAndHelp) {
  const fs::path dir = make_temp_dir();
  const std::string in = (dir / "in.docx").string(), out = (dir / "out.docx").string();
  write_file(in, "the input");
  fs::create_symlink(in, dir / "link.docx");
  const std::string not_itself = "--out names the input file; the redacted copy needs a name of its own";
  struct Case {
    std::vector<std::string> args;  // after redact-file
    std::string message;
  };
  // The last three cases name the input by the same path, by a path with a "." in it and through a
  // symbolic link. Comparing the strings would catch only the first of them.
  const std::vector<Case> cases = {
      {{"--out", out}, "redact-file needs exactly one input file"},
      {{in, in, "--out", out}, "redact-file needs exactly one input file"},
      {{in}, "redact-file needs --out OUT"},
      {{in, "--out"}, "--out needs a value"},
      {{in, "--out", in}, not_itself},
      {{in, "--out", (dir / "." / "in.docx").string()}, not_itself},
      {{in, "--out", (dir / "link.docx").string()}, not_itself},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--daemon", ZERAV_FAKE_DAEMON, "redact-file"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ClientRun run = run_client(args, snapshot_environment());
    EXPECT_EQ(run.status.value, 2) << c.message;
    // The whole output is compared, so a usage error prints its message and the hint and nothing
    // else.
    EXPECT_EQ(run.output, "zerav-client: " + c.message + "\nTry zerav-client --help.\n");
  }
  // Had a case opened --out for writing before the check, the input would now be truncated.
  EXPECT_EQ(read_file(in), "the input");
  // out.docx is absent: the usage errors that named it created nothing.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"in.docx", "link.docx"}));

  // Help succeeds although both IN and --out are missing, which would otherwise be usage errors.
  ClientRun help = run_client({"redact-file", "--help"}, snapshot_environment());
  EXPECT_TRUE(help.status.success());
  EXPECT_TRUE(help.output.starts_with("usage: zerav-client [--daemon PATH] redact-file IN --out OUT")) << help.output;
  ClientRun general = run_client({"--help"}, snapshot_environment());
  // The line feed and indent in the pattern require the command to have a line of its own in the
  // general help.
  EXPECT_NE(general.output.find("\n  redact-file IN --out OUT"), std::string::npos) << general.output;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zerav
