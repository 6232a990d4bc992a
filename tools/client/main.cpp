// zerav-client: talks to zerav-daemon the way a browser does, over frames on the
// daemon's standard input and output.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shared/environment.h"
#include "tools/client/bridge.h"
#include "tools/client/commands.h"
#include "tools/client/demo.h"
#include "tools/client/file_redaction.h"
#include "tools/client/host_manifest.h"

namespace {

using namespace zerav;
namespace fs = std::filesystem;

// The defaults stated here repeat literals in the code, such as the chunk size 64 that main passes
// for restore, so change both together.
constexpr std::string_view kUsage = R"(usage: zerav-client [--daemon PATH] COMMAND [ARGS]

Starts zerav-daemon as a child, as a browser does, and talks frames to it. The
daemon's log goes to standard error. The daemon is PATH, else $ZERAV_DAEMON, else
zerav-daemon next to this program.

Commands:
  bridge                      JSON lines: each input line is sent as one frame (bytes
                              unchanged, valid JSON or not; empty lines skipped), each
                              response frame is printed as one line. One daemon serves
                              the whole input, so multi-step flows (redact, then
                              restore in the same session) go through the bridge.
  ping                        send a ping
  redact TEXT [--session S] [--token T]
                              redact TEXT (session "zerav-client" by default)
  restore [--session S] [--chunk-size N]
                              stream standard input as restore requests of N bytes
                              (default 64, cut on character boundaries) and print the
                              restored text. A session lives only as long as its
                              daemon, so alone this passes the text through unchanged.
  redact-file IN --out OUT [--session S] [--token T]
                              upload the document IN (DOCX, XLSX, PPTX or PDF),
                              write its redacted copy to OUT and print how many
                              values were replaced; see zerav-client redact-file --help
  mappings save KEY ORIGINAL=REPLACEMENT...
  mappings load KEY
  mappings clear KEY
  mappings clear-all          the encrypted conversation vault
  install-host --browser chrome|chromium|firefox --extension-id ID
               [--user-data-dir DIR] [--dry-run]
                              write the browser's native-messaging host manifest for
                              the daemon (per user) and print its path; see
                              zerav-client install-host --help
  demo [--chunk-size N]       run the scripted demo conversation and print it; the
                              redacted copies of its documents go beside the
                              conversation vault

Responses are printed as their JSON lines; --pretty prints them readably instead.

Exit status: 0 on success; 2 on a usage error; 1 when the daemon answers with an
error, exits with a status other than 0, or exits early (the bridge then prints
"daemon exited early with status N" or "daemon exited early, killed by signal N").
)";

// The text holds braces, as in {UUID}, so it must reach fmt as an argument and not as the format
// string; main prints the usage texts through "{}" for that reason.
constexpr std::string_view kInstallHostUsage =
    R"(usage: zerav-client [--daemon PATH] install-host --browser chrome|chromium|firefox
                    --extension-id ID [--user-data-dir DIR] [--dry-run]

Writes the native-messaging host manifest app.zerav.daemon.json that lets the
browser start the daemon for the extension ID, and prints the manifest's path. The
manifest names the daemon's absolute path: PATH, else $ZERAV_DAEMON, else
zerav-daemon next to this program; it must exist unless --dry-run.

Options:
  --browser NAME        chrome, chromium or firefox
  --extension-id ID     chrome, chromium: 32 letters a to p;
                        firefox: name@domain or a {UUID} in braces
  --user-data-dir DIR   chrome, chromium: register with the profile a browser
                        started with --user-data-dir=DIR uses; the manifest goes
                        to DIR/NativeMessagingHosts/
  --dry-run             print the manifest and its path, write nothing

Where the manifest goes without --user-data-dir:
  Linux   chrome    $XDG_CONFIG_HOME/google-chrome/NativeMessagingHosts/ when
                    XDG_CONFIG_HOME is an absolute path, else
                    ~/.config/google-chrome/NativeMessagingHosts/
          chromium  the same with chromium/ in place of google-chrome/
          firefox   ~/.mozilla/native-messaging-hosts/
  macOS   chrome    ~/Library/Application Support/Google/Chrome/NativeMessagingHosts/
          chromium  ~/Library/Application Support/Chromium/NativeMessagingHosts/
          firefox   ~/Library/Application Support/Mozilla/NativeMessagingHosts/
)";

constexpr std::string_view kRedactFileUsage =
    R"(usage: zerav-client [--daemon PATH] redact-file IN --out OUT [--session S] [--token T]

Uploads the document IN (DOCX, XLSX, PPTX or PDF) to the daemon in pieces, as the
extension does, and writes the redacted copy it answers with to OUT. The copy is
written to a temporary file beside OUT and renamed to OUT once complete: after an
error OUT is as it was. OUT may not be IN.

Prints how many private values the daemon found and replaced, and the copy's size.
For files over 4 MiB, progress goes to standard error.

Options:
  --out OUT     where the redacted copy goes
  --session S   the daemon session that keeps the pairs ("zerav-client" by default)
  --token T     access token for the chat-completion service

Exit status: 0 when OUT is written; 1 when the daemon refuses the file ("redaction
incomplete: ...", "file is encrypted: ...", "failed to parse file: ..."), cannot be
reached, or OUT cannot be written; 2 on a usage error.
)";

// 4 * 1,048,576 = 4,194,304 bytes. A smaller input is transferred without progress lines.
constexpr std::uint64_t kProgressFrom = 4u << 20;

// The command line after parsing. positional[0] is the command and the rest are its operands;
// options and flags are keyed with their leading dashes, as in "--session".
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  bool help = false;

  // Tells an option that was not given from one given as an empty string. --user-data-dir relies
  // on this: absent picks the default folder, empty is refused.
  std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool flag(const std::string& name) const { return flags.contains(name); }
};

// Ends the program with status 2. Because it does not return, callers can use a value right after
// the check that guards it, and mappings_request can end without a return.
[[noreturn]] void usage_error(std::string_view message) {
  fmt::print(stderr, "zerav-client: {}\nTry zerav-client --help.\n", message);
  std::exit(2);
}

// Sorts the words in one pass: redact hi --session s gives the positionals redact and hi, and maps
// --session to s. A single dash makes no option, so -x is a positional. An option and its value
// must be separate words, since --session=s matches no known name.
Arguments parse_arguments(int argc, char** argv) {
  static const std::set<std::string_view> kWithValue = {"--daemon", "--session", "--token", "--chunk-size",
                                                        "--browser", "--extension-id", "--user-data-dir", "--out"};
  static const std::set<std::string_view> kFlags = {"--pretty", "--dry-run"};
  Arguments args;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // After a bare -- each word is positional, which is how a TEXT that begins with two dashes can
    // be passed: redact -- --hello.
    if (options_done || !arg.starts_with("--")) {
      args.positional.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help") {
      args.help = true;  // the command named before it, if any, picks the text
      break;
    } else if (kWithValue.contains(arg)) {
      if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", arg));
      // The next word is taken as it is, even when it starts with dashes, and a repeated option
      // keeps its last value.
      args.options[std::string(arg)] = argv[++i];
    } else if (kFlags.contains(arg)) {
      args.flags.emplace(arg);
    } else {
      usage_error(fmt::format("unknown option {}", arg));
    }
  }
  return args;
}

std::size_t chunk_size_of(const Arguments& args, std::size_t fallback) {
  auto text = args.option("--chunk-size");
  if (!text) return fallback;
  std::size_t size = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), size);
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text: 12x stops after 12 and is refused. Overflow, an empty text and a minus sign show up in
  // ec. Zero parses, so it needs its own test.
  if (ec != std::errc() || end != text->data() + text->size() || size == 0) {
    usage_error("--chunk-size needs a positive number");
  }
  return size;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[64 * 1024];
  ssize_t n;
  // A read interrupted by a signal returns -1 with EINTR and is tried again; the inner test keeps
  // that -1 from being used as a length.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int fail(std::string_view message) {
  fmt::print(stderr, "zerav-client: {}\n", message);
  return 1;
}

// Prints a command's output and folds the daemon's own exit into the status.
int conclude(DaemonSession& session, const CommandOutput& output) {
  // The length is passed explicitly, so NUL bytes in the output go through. The flush puts the
  // output ahead of the messages on standard error.
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fflush(stdout);
  if (!output.err.empty()) fmt::print(stderr, "zerav-client: {}\n", output.err);
  // The daemon's end outranks the command's result: if finish fails or reports no success, the
  // status is 1 whatever output.exit_code holds.
  auto status = session.finish();
  if (!status) return fail(status.error().message);
  if (!status->success()) return fail(status->describe());
  return output.exit_code;
}

// Builds one request from the operands: p[0] is the word mappings, p[1] the action and p[2] the
// key. Each path returns a request or ends in usage_error, so the optional is never empty and main
// can dereference it unchecked.
std::optional<ExtensionRequest> mappings_request(const Arguments& args, DaemonSession& session) {
  const std::vector<std::string>& p = args.positional;
  std::string_view action = p.size() > 1 ? std::string_view(p[1]) : "";
  // Handled first because it takes no key and would fail the three-word minimum below.
  if (action == "clear-all" && p.size() == 2) return request::ClearAllConversationMappings{session.next_id()};
  if (p.size() < 3) usage_error("mappings needs save KEY PAIRS..., load KEY, clear KEY or clear-all");
  if (action == "load" && p.size() == 3) return request::LoadConversationMappings{session.next_id(), p[2]};
  if (action == "clear" && p.size() == 3) return request::ClearConversationMappings{session.next_id(), p[2]};
  if (action == "save") {
    request::SaveConversationMappings save{session.next_id(), p[2], {}};
    // Pairs begin at index 3, so mappings save k a=b c=d adds two. A bad pair ends the program
    // before the request is sent.
    for (std::size_t i = 3; i < p.size(); ++i) {
      auto pair = parse_mapping_argument(p[i]);
      if (!pair) usage_error(pair.error().message);
      save.mappings.push_back(std::move(*pair));
    }
    return save;
  }
  usage_error(fmt::format("unknown mappings command {}", action));
}

UserDirectories user_directories(const Environment& environment) {
  auto value = [&](const std::string& name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
  };
  return {value("HOME"), value("XDG_CONFIG_HOME")};
}

// Registers the daemon without starting it. A missing option or unknown browser name ends with
// status 2; an id, folder or daemon path that install_host_manifest refuses ends with status 1.
int install_host(const Arguments& args, const Environment& environment, const char* argv0) {
  auto browser = browser_from_name(args.option("--browser").value_or(""));
  if (!browser) usage_error("install-host needs --browser chrome, chromium or firefox");
  auto id = args.option("--extension-id");
  if (!id) usage_error("install-host needs --extension-id");
  InstallRequest request{*browser, *id, resolve_daemon_path(args.option("--daemon"), environment, argv0),
                         args.flag("--dry-run"), args.option("--user-data-dir")};
  auto result = install_host_manifest(request, current_platform(), user_directories(environment));
  if (!result) return fail(result.error().message);
  // The manifest text ends in a newline, so the path gets a line of its own and is the last line
  // with or without a dry run.
  if (request.dry_run) fmt::print("{}", result->manifest);
  fmt::print("{}\n", result->manifest_path.string());
  return 0;
}

// Where the daemon keeps the conversation vault, as it finds it in the environment.
fs::path vault_directory(const Environment& environment) {
  if (auto it = environment.find("ZERAV_CONVERSATION_VAULT"); it != environment.end()) {
    // The variable is taken as the path of a file, and its folder is what counts: /data/vault.db
    // gives /data.
    return fs::path(it->second).parent_path();
  }
  auto home = environment.find("HOME");
  return fs::path(home == environment.end() ? "." : home->second) / ".zerav";
}

int run_demo_command(DaemonSession& session, const Arguments& args, const Environment& environment) {
  auto report = run_demo(session, chunk_size_of(args, 7), vault_directory(environment));
  if (!report) {
    // The session is still finished here, but its status is dropped because the demo's own error
    // is the one to report.
    session.finish();
    return fail(report.error().message);
  }
  fmt::print("{}", format_demo(*report));
  std::fflush(stdout);
  auto status = session.finish();
  if (!status || !status->success()) return fail("the daemon did not end cleanly");
  return report->passed() ? 0 : 1;
}

// One line per tenth of the way, for files big enough to wait for.
TransferProgress progress_lines(std::string name, std::uint64_t size) {
  if (size < kProgressFrom) return {};
  // last keeps the tenth most recently shown for sending (slot 0) and for receiving (slot 1).
  // Tenths run from 0 to 10, so the start value 11 matches none and the first call of each stage
  // prints. The lambda is mutable because it updates last between calls.
  return [name = std::move(name), last = std::array<std::uint64_t, 2>{11, 11}](
             TransferStage stage, std::uint64_t done, std::uint64_t total) mutable {
    // Rounded down: 2,500,000 of 10,000,000 bytes gives 2 and prints 20%, then 2,900,000 gives 2
    // again and prints nothing. A total of zero counts as finished, which avoids a division by
    // zero.
    const std::uint64_t tenth = total == 0 ? 10 : done * 10 / total;
    auto& shown = last[stage == TransferStage::kSending ? 0 : 1];
    if (tenth == shown) return;
    shown = tenth;
    const bool sending = stage == TransferStage::kSending;
    fmt::print(stderr, "zerav-client: {} {}: {}% of {:.1f} MB{}\n", sending ? "sending" : "receiving",
               sending ? name : "the copy", tenth * 10, total / 1e6,
               sending && tenth == 10 ? ", then the daemon redacts it" : "");
  };
}

// Uploads one document and stores the redacted copy. The arguments, the input and the output file
// are dealt with before the daemon is started, and OUT is replaced only by the commit near the
// end, so the earlier returns leave it as it was.
int redact_file_command(const Arguments& args, const Environment& environment, const char* argv0) {
  if (args.positional.size() != 2) usage_error("redact-file needs exactly one input file");
  const auto out = args.option("--out");
  if (!out || out->empty()) usage_error("redact-file needs --out OUT");
  const fs::path in = args.positional[1];
  std::error_code ec;  // an OUT that does not exist yet is no other file
  // Compares the files themselves, so a link to the input or another spelling of its path is
  // caught too.
  if (fs::equivalent(in, *out, ec)) {
    usage_error("--out names the input file; the redacted copy needs a name of its own");
  }
  auto bytes = read_whole_file(in);
  if (!bytes) return fail(bytes.error().message);
  // Comes before the daemon's start, so an output file that cannot be created is reported without
  // an upload.
  auto copy = AtomicFile::create(*out);
  if (!copy) return fail(copy.error().message);
  auto child = DaemonChild::start(resolve_daemon_path(args.option("--daemon"), environment, argv0));
  if (!child) return fail(child.error().message);

  DaemonSession session(std::move(*child));
  const FileToRedact file{in.filename().string(), *bytes, args.option("--session").value_or("zerav-client"),
                          args.option("--token")};
  // The redacted bytes arrive in pieces and go straight into copy, while the returned header
  // carries the name, size and count printed at the end.
  auto header = redact_file(
      session, file, [&copy](std::string_view piece) { return copy->write(piece); },
      progress_lines(file.filename, bytes->size()));
  if (!header) {
    session.finish();
    return fail(header.error().message);
  }
  auto status = session.finish();
  if (!status) return fail(status.error().message);
  if (!status->success()) return fail(status->describe());
  // Must stay after the two status checks: the copy takes OUT's name only once the transfer has
  // succeeded and the daemon has exited with success.
  if (auto committed = copy->commit(); !committed) return fail(committed.error().message);
  fmt::print("{}: {} entit{} found and replaced\nredacted copy: {} ({} bytes)\n", header->filename,
             header->entities_found, header->entities_found == 1 ? "y" : "ies", *out, header->size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args = parse_arguments(argc, argv);
  // Comes before the check for a missing command, so a bare --help works. Parsing stops at --help,
  // so install-host --help picks that command's text and --help install-host the general one.
  if (args.help) {
    const std::string_view command = args.positional.empty() ? "" : std::string_view(args.positional[0]);
    fmt::print("{}", command == "install-host"  ? kInstallHostUsage
                     : command == "redact-file" ? kRedactFileUsage
                                                : kUsage);
    return 0;
  }
  if (args.positional.empty()) usage_error("no command given");
  const std::string command = args.positional[0];
  Environment environment = snapshot_environment();
  // These two leave before the common path: install-host needs no running daemon, and redact-file
  // starts its own after its file checks.
  if (command == "install-host") return install_host(args, environment, argv[0]);
  if (command == "redact-file") return redact_file_command(args, environment, argv[0]);

  // Names are settled before the daemon starts, so a mistyped command launches nothing. The
  // operands of mappings are checked later, in mappings_request, which takes request ids from the
  // session.
  static const std::set<std::string> kCommands = {"bridge", "ping", "redact", "restore", "mappings", "demo"};
  if (!kCommands.contains(command)) usage_error(fmt::format("unknown command {}", command));
  if (command == "redact" && args.positional.size() != 2) usage_error("redact needs exactly one TEXT");
  if ((command == "bridge" || command == "ping" || command == "restore" || command == "demo") &&
      args.positional.size() != 1) {
    usage_error(fmt::format("{} takes no arguments", command));
  }

  auto child = DaemonChild::start(resolve_daemon_path(args.option("--daemon"), environment, argv[0]));
  if (!child) return fail(child.error().message);
  if (command == "bridge") {
    BridgeOutcome outcome = run_bridge(*child, STDIN_FILENO, STDOUT_FILENO);
    if (!outcome.message.empty()) fmt::print(stderr, "zerav-client: {}\n", outcome.message);
    return outcome.exit_code;
  }

  // The session takes the child over by move, so child must not be used from here on.
  DaemonSession session(std::move(*child));
  const bool pretty = args.flag("--pretty");
  const std::string session_id = args.option("--session").value_or("zerav-client");
  if (command == "demo") return run_demo_command(session, args, environment);
  // The inner call is an argument, so the request has been answered or has failed before conclude
  // finishes the session and judges the daemon's exit.
  if (command == "ping") return conclude(session, run_request(session, request::Ping{session.next_id()}, pretty));
  if (command == "redact") {
    request::Redact redact{session.next_id(), args.positional[1], session_id, args.option("--token")};
    return conclude(session, run_request(session, redact, pretty));
  }
  if (command == "restore") {
    // Standard input is read to its end before the restore begins, so no restored text appears
    // while the input is still open.
    std::string answer = read_all(STDIN_FILENO);
    return conclude(session, run_restore(session, session_id, answer, chunk_size_of(args, 64)));
  }
  // Only mappings is left here: kCommands admitted the name and the other five commands have
  // returned.
  auto request = mappings_request(args, session);
  return conclude(session, run_request(session, *request, pretty));
}
