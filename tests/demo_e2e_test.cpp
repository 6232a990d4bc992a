// The demo conversation end to end: the real zerav-daemon, configured to use the
// offline zerav-local-engine on a loopback port, driven through the client library
// and through the zerav-client program, documents included.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/client/daemon_child.h"
#include "tools/client/daemon_session.h"
#include "tools/client/demo.h"
#include "tools/client/demo_documents.h"
#include "tools/client/frame_io.h"

namespace zerav {
namespace {

namespace fs = std::filesystem;

// Runs the built programs as child processes and checks what they print, answer and leave on disk.
// The fixture starts the engine first, reads its address from the first line it prints and builds
// the daemon's environment from that address, so no daemon can be configured before the engine is
// up. Each fixture test has its own temporary home, shared by the daemons started in that test,
// which is how a second daemon finds the first one's vault. The bridge test stands apart: it uses
// no engine and exchanges raw frames.
constexpr std::string_view kEngineKey = "demo-e2e-key";

// Reads a byte at a time so that nothing after the newline is taken from the pipe. End of input or
// a read error ends the line early, and the caller gets whatever had arrived.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Returns only at end of input or on a read error, so it blocks while a process still holds the
// writing end open. Callers close the child's input first.
std::string read_rest(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Works on its own copy and orders by original, then replacement, so that two lists compare equal
// whatever order their pairs came in.
std::vector<ConversationMapping> sorted(std::vector<ConversationMapping> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.original, a.replacement) < std::tie(b.original, b.replacement);
  });
  return pairs;
}

class DemoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zerav-demo-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so home_ can be set only after it has
    // succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    Environment engine_env = {{"PATH", "/usr/bin:/bin"}, {"ZERAV_LOCAL_ENGINE_API_KEY", std::string(kEngineKey)}};
    // Port 0 lets the system pick a free port, so runs side by side do not collide; the number has
    // to be learned from the engine's output.
    auto engine = DaemonChild::start(ZERAV_LOCAL_ENGINE_BIN, {"--port", "0", "--exit-on-stdin-eof"}, engine_env);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    engine_.emplace(std::move(*engine));
    // This read also makes the fixture wait: the test goes no further until the engine has printed
    // that it is listening.
    std::string line = read_line(engine_->output_fd());
    ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
    // Cuts the 13 characters of "listening on " and keeps the URL with its port, to which the path
    // is added.
    endpoint_ = line.substr(std::string_view("listening on ").size()) + "/v1/chat/completions";
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the engine may never have
    // been started.
    if (engine_) {
      // The engine was started with --exit-on-stdin-eof, so closing its input is what tells it to
      // stop. Waiting first would wait on a process that has no reason to end.
      engine_->close_input();
      EXPECT_TRUE(engine_->wait().value().success());
    }
    fs::remove_all(home_);
  }

  // What a browser-started daemon would see, pointed at the local engine.
  Environment daemon_env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"NO_COLOR", "1"},
            {"ZERAV_ENGINE_BACKEND", "cloud_operation"},
            {"ZERAV_CLOUD_ENDPOINT", endpoint_},
            {"ZERAV_CLOUD_MODEL", "zerav-local"},
            {"ZERAV_CLOUD_API_KEY", std::string(kEngineKey)}};
  }

  DaemonSession start_daemon() const {
    auto daemon = DaemonChild::start(ZERAV_DAEMON_BIN, {}, daemon_env());
    EXPECT_TRUE(daemon.has_value());
    return DaemonSession(std::move(*daemon));
  }

  fs::path home_;
  std::optional<DaemonChild> engine_;
  std::string endpoint_;
};

TEST_F(DemoEndToEnd, RedactsRestoresAndKeepsThePairsInTheVault) {
  DaemonSession session = start_daemon();
  auto report = run_demo(session, 7, home_ / ".zerav");
  ASSERT_TRUE(report.has_value()) << report.error().message;
  for (std::string_view value : demo_private_values()) {
    EXPECT_EQ(report->redaction.redacted.find(value), std::string::npos) << value;
  }
  // The two answers must differ, or the equality on the next line could hold without anything
  // having been restored.
  EXPECT_NE(report->answer_from_ai, report->answer_with_originals);
  EXPECT_EQ(report->restored, report->answer_with_originals);
  EXPECT_GT(report->chunks, 20u);
  for (const DemoCheck& check : report->checks) EXPECT_TRUE(check.passed) << check.what;
  // The first daemon is finished before its vault is read and before the second daemon opens it.
  EXPECT_TRUE(session.finish().value().success());

  fs::path vault = home_ / ".zerav" / "conversation-vault.enc";
  ASSERT_TRUE(fs::exists(vault));
  std::string sealed = read_file(vault);
  for (std::string_view value : demo_private_values()) EXPECT_EQ(sealed.find(value), std::string::npos) << value;

  // A second daemon process opens the same vault and gives the pairs back.
  DaemonSession second = start_daemon();
  auto loaded = second.call(request::LoadConversationMappings{"1", std::string(kDemoConversation)});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // get_if yields null when the daemon answered with some other response type; the raw body then
  // goes into the failure message.
  auto* mappings = std::get_if<response::ConversationMappings>(&loaded->response);
  ASSERT_NE(mappings, nullptr) << loaded->body;
  EXPECT_EQ(sorted(mappings->mappings), sorted(report->saved));
  // Together with the equality above, this rules out both a private value without a saved pair and
  // a surplus pair.
  EXPECT_EQ(report->saved.size(), demo_private_values().size());
  EXPECT_TRUE(second.finish().value().success());
}

// The documents' copies pass the demo's checks, and those checks can fail: the same
// readers find every private value in the originals, split runs, link target, header
// and kerned TJ array included.
TEST_F(DemoEndToEnd, TheDocumentsComeBackCleanWhereTheReadersSeeTheirValues) {
  DaemonSession session = start_daemon();
  auto report = run_demo(session, 7, home_ / ".zerav");
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_TRUE(session.finish().value().success());
  const std::vector<DemoDocument> documents = demo_documents();
  // Reports and documents are matched by index below, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(report->documents.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const DemoDocument& document = documents[i];
    const DemoDocumentReport& done = report->documents[i];
    SCOPED_TRACE(document.name);
    EXPECT_GE(done.entities_found, document.values.size());
    EXPECT_EQ(done.copy.parent_path(), home_ / ".zerav");
    ASSERT_TRUE(fs::exists(done.copy));
    std::size_t checks = 0;
    for (const DemoCheck& check : report->checks) {
      // The demo's checks form one flat list; those of a document are known by a prefix such as
      // "bank-statement.pdf: ".
      if (!check.what.starts_with(document.name + ": ")) continue;
      ++checks;
      EXPECT_TRUE(check.passed) << check.what;
    }
    // Fixing the number keeps a check that silently did not run from passing as a success.
    EXPECT_EQ(checks, document.kind == DocumentKind::kPdf ? 3u : 2u);

    const fs::path original = home_ / ("original-" + document.name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the file.
    std::ofstream(original, std::ios::binary).write(document.bytes.data(), document.bytes.size());
    auto text = document.kind == DocumentKind::kPdf ? read_pdf_text(original)
                                                    : read_office_text(original, OfficeReading::kEverything);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    std::string flat = *text;
    // A reader may break a line in the middle of a value; turning line breaks into spaces lets the
    // search still find it.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    for (std::string_view value : document.values) {
      EXPECT_NE(flat.find(value), std::string::npos) << value << " is not seen in the original:\n" << *text;
      EXPECT_EQ(done.shown.find(value), std::string::npos) << value << " is shown:\n" << done.shown;
    }
  }
}

TEST_F(DemoEndToEnd, TheDemoCommandPassesItsChecks) {
  Environment env = daemon_env();
  env["ZERAV_DAEMON"] = ZERAV_DAEMON_BIN;
  // After the script, sh takes the next argument as $0, so the client's path needs no quoting
  // inside the script. With exec the client replaces the shell, and the exit status checked below
  // is its own.
  auto client = DaemonChild::start("/bin/sh", {"-c", "exec \"$0\" demo 2>/dev/null", ZERAV_CLIENT_BIN}, env);
  ASSERT_TRUE(client.has_value());
  client->close_input();
  // The output is drained before wait(), since a child blocked on a full pipe would never exit.
  std::string output = read_rest(client->output_fd());
  EXPECT_TRUE(client->wait().value().success()) << output;
  for (std::string_view line :
       {"[ok] the restored answer equals the answer written with the originals",
        "[ok] complaint-letter.docx: read back with zipfile and ElementTree, the copy holds none",
        "[ok] bank-statement.pdf: read back with pdftotext, the copy holds none",
        "[ok] bank-statement.pdf: qpdf --check finds the copy sound"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " is not in\n" << output;
  }
  for (std::string_view copy : {"complaint-letter.redacted.docx", "bank-statement.redacted.pdf"}) {
    const fs::path path = home_ / ".zerav" / copy;
    EXPECT_TRUE(fs::exists(path)) << path;
    // The newline is part of the match, so a longer path that merely begins with this one does not
    // pass.
    EXPECT_NE(output.find("copy written to " + path.string() + "\n"), std::string::npos) << output;
  }
  EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
}

TEST(BridgeEndToEnd, PassesFramesThroughTheRealDaemon) {
  Environment env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"NO_COLOR", "1"},
                     {"ZERAV_DAEMON", ZERAV_DAEMON_BIN}};
  auto client = DaemonChild::start("/bin/sh", {"-c", "exec \"$0\" bridge 2>/dev/null", ZERAV_CLIENT_BIN}, env);
  ASSERT_TRUE(client.has_value());
  // Keys in another order than the daemon writes them, to show the bytes are the daemon's.
  ASSERT_TRUE(write_all(client->input_fd(),
                        "{\"id\":\"p-1\",\"type\":\"ping\"}\n{\"type\":\"get_stats\",\"session_id\":\"s\",\"id\":\"s-1\"}\n")
                  .has_value());
  // End of input lets the client finish; without it read_rest() would wait for more output.
  client->close_input();
  // The whole output is compared, so a missing, extra or reordered frame fails as well.
  EXPECT_EQ(read_rest(client->output_fd()),
            "{\"type\":\"pong\",\"id\":\"p-1\"}\n"
            "{\"type\":\"stats\",\"id\":\"s-1\",\"stats\":{\"prompts_protected\":0,\"entities_redacted\":0,"
            "\"by_category\":{}}}\n");
  EXPECT_TRUE(client->wait().value().success());
}

}  // namespace
}  // namespace zerav
