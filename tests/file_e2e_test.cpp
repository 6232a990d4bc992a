// Uploaded documents through the real daemon and a loopback endpoint playing the model:
// the upload protocol, the redacted file read back by an independent reader, and the
// files that are refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/office_fixtures.h"

namespace zerav::testing {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// Starts the daemon with the fixture's fake chat server as its model, sends it framed requests and
// compares the frames, files and log lines that result. upload() carries a whole transfer:
// announcement, pieces sent in step with their pongs, then read_file_answer() for the file or the
// error. Tests compare the returned bytes directly or hand them to a separate Python reader
// through expect_clean(). The fake model's reply has to be set before the upload that depends on
// it, because upload() returns only once the daemon has answered.
constexpr std::size_t kPiece = 524'288;  // bytes of the file per answered piece

// ---- what crosses the wire ------------------------------------------------------------

// Base64 written here rather than taken from the daemon, so that the wire is checked
// against an encoding of the test's own.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit characters. "ABC" becomes "QUJD",
// and a single zero byte becomes "AA==".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    // The cast to unsigned char matters: where char is signed, a byte above 0x7F would be
    // sign-extended and overwrite the bits of the bytes before it. Missing bytes count as zero.
    for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // n bytes fill n + 1 characters, hence k <= n. With one byte left, two characters carry data
    // and two are '='.
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[group >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Encoded text comes in fours, so "QUJD=" with its five characters is rejected outright.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    std::size_t pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto at = kAlphabet.find(text[i + k]);
      // '=' is not in the alphabet, so it is counted as padding and adds six zero bits; other
      // unknown characters end the decoding.
      if (text[i + k] == '=') ++pad;
      if (at == std::string_view::npos && text[i + k] != '=') return std::nullopt;
      group = group << 6 | (at == std::string_view::npos ? 0 : static_cast<std::uint32_t>(at));
    }
    // Each padding character takes one byte off the output: "AA==" has two and yields a single
    // byte.
    for (std::size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>(group >> (16 - 8 * k) & 0xFF);
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// A model answer that transforms each original into its replacement; `extra` is
/// added to every operation.
std::string operations(const Pairs& pairs, const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& [original, replacement] : pairs) {
    nlohmann::json op = {{"op", "transform"},         {"target_text", original},
                         {"replacement", replacement}, {"legacy_category", "person"},
                         {"restore_in_responses", true}};
    // update() also overwrites fields that are already there, so `extra` can change a default as
    // well as add to the operation.
    op.update(extra);
    ops.push_back(op);
  }
  return nlohmann::json{{"operations", ops}, {"provider_safe", true}, {"intent_preserved", true}}.dump();
}

// The file name is fixed, and file_answers() expects the same name in the header. The size may be
// left at 0: the protocol table announces uploads that way and still expects a pong.
std::string announce(std::string_view id, std::uint32_t chunks, std::uint64_t size = 0) {
  return encode_request(request::RedactFile{std::string(id), "s1", "report.docx", size, chunks, std::nullopt});
}
// Index and data go out unchecked, so tests can send an index past the count or text that is not
// base64.
std::string chunk(std::string_view id, std::uint32_t index, std::string data) {
  return encode_request(request::FileChunk{std::string(id), index, std::move(data)});
}
std::string pong(std::string_view id) { return encode_response(response::Pong{std::string(id)}); }
std::string error(std::string_view id, std::string message) {
  return encode_response(response::Error{std::string(id), std::move(message)});
}

/// The answers that carry `bytes` back: the header, then a piece per 524,288 bytes.
std::vector<std::string> file_answers(std::string_view id, std::string_view bytes, std::uint32_t entities = 0) {
  // Rounds up: 524,288 bytes make one piece and 524,289 make two.
  const auto pieces = static_cast<std::uint32_t>((bytes.size() + kPiece - 1) / kPiece);
  std::vector<std::string> out{encode_response(
      response::RedactedFile{std::string(id), "report.docx", bytes.size(), pieces, entities})};
  for (std::uint32_t i = 0; i < pieces; ++i) {
    // substr() stops at the end of the bytes, so the last piece may be shorter than the others.
    out.push_back(
        encode_response(response::FileChunk{std::string(id), i, base64_encode(bytes.substr(i * kPiece, kPiece))}));
  }
  return out;
}

/// `bytes` cut into `count` pieces of about the same size, each in base64.
std::vector<std::string> pieces_of(std::string_view bytes, std::size_t count) {
  std::vector<std::string> out;
  // Rounded up so that `count` pieces cover everything: 10 bytes in 4 pieces gives a size of 3,
  // cut as 3, 3, 3 and 1.
  const std::size_t size = (bytes.size() + count - 1) / count;
  // With few bytes the later starts can lie past the end: 5 bytes in 4 pieces gives size 2, and
  // the last piece would start at 6. substr() throws for that, so the start is held at the end and
  // the piece is empty. Each piece is encoded on its own, with its own padding.
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(base64_encode(bytes.substr(std::min(i * size, bytes.size()), size)));
  return out;
}

// When `error` is set, the header and the bytes keep their default values.
struct FileAnswer {
  std::optional<std::string> error;
  response::RedactedFile header;
  std::string bytes;
};

FileAnswer read_file_answer(DaemonProcess& d) {
  FileAnswer out;
  auto first = d.read_response();
  // The first response decides how much more is read: an error stands alone, while a header is
  // followed by as many pieces as it announces.
  if (const auto* e = std::get_if<response::Error>(&first)) {
    out.error = e->message;
    return out;
  }
  const auto* header = std::get_if<response::RedactedFile>(&first);
  if (header == nullptr) {
    ADD_FAILURE() << "neither an error nor a file: " << encode_response(first);
    // Setting an error here makes callers that assert its absence stop, instead of going on with
    // an empty file.
    out.error = "<not a file>";
    return out;
  }
  out.header = *header;
  for (std::uint32_t i = 0; i < header->chunks; ++i) {
    auto next = d.read_response();
    const auto* piece = std::get_if<response::FileChunk>(&next);
    // Pieces must come in index order under the header's id. After the first mismatch the position
    // in the stream is unknown, so reading stops.
    if (piece == nullptr || piece->id != header->id || piece->index != i) {
      ADD_FAILURE() << "piece " << i << " expected, got " << encode_response(next);
      break;
    }
    // An undecodable piece leaves a visible marker in the bytes instead of vanishing from them.
    out.bytes += base64_decode(piece->data).value_or("<undecodable>");
  }
  EXPECT_EQ(out.bytes.size(), header->size);
  return out;
}

/// Announces `bytes`, sends them in `count` pieces in order and reads the answer.
FileAnswer upload(DaemonProcess& d, std::string_view id, std::string_view bytes, std::size_t count = 1) {
  const auto pieces = pieces_of(bytes, count);
  d.send_body(announce(id, static_cast<std::uint32_t>(pieces.size()), bytes.size()));
  // Each pong is read before the next piece goes out, so a missing or early answer is caught at
  // the step where it happens.
  EXPECT_EQ(d.read_frame(), pong(id));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    d.send_body(chunk(id, static_cast<std::uint32_t>(i), pieces[i]));
    // The last piece gets no pong: its answer is the file or the error. Reading a frame for it
    // here would take the header away from read_file_answer().
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(d.read_frame(), pong(id));
    }
  }
  return read_file_answer(d);
}

// Shows two things: the daemon still answers, and the exchange before left no surplus frame, since
// that frame would be read here in place of the pong.
void expect_ping_answers(DaemonProcess& d) {
  d.send_body(R"({"type":"ping","id":"after"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"after"})");
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

/// The user text of the last prompt the model received.
std::string last_prompt(const FakeChatServer& server) {
  const auto requests = server.requests();
  // back() on an empty list would be undefined; the marker text makes the caller's search fail
  // with something readable.
  if (requests.empty()) return "<no request>";
  return nlohmann::json::parse(requests.back().body)["messages"][1]["content"].get<std::string>();
}

// ---- the independent reader -----------------------------------------------------------

struct ReaderOutput {
  int status = -1;
  std::string text;
};

/// Runs tests/tools/office_text.py on `bytes`.
ReaderOutput read_independently(std::string_view bytes, const TempDir& dir) {
  // The names are fixed, so each call overwrites the files of the call before and a directory can
  // serve many uploads.
  const fs::path file = fs::path(dir.path()) / "answer.bin";
  const fs::path out = fs::path(dir.path()) / "answer.txt";
  // The stream is a temporary and closes at the end of the statement, so the whole file is on disk
  // before python3 starts.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The reader's error output goes into the same file as its text, so a crash of the reader shows
  // up in the failure message.
  const std::string command =
      fmt::format("python3 '{}' '{}' > '{}' 2>&1", ZERAV_OFFICE_TEXT, file.string(), out.string());
  const int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(out, std::ios::binary).rdbuf();
  // A reader that did not exit normally has no exit code to extract; -1 then fails the check for
  // status 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

/// The lines of the reader's output that hold `needle`, for a failure message.
std::string lines_with(const std::string& text, std::string_view needle) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out += line + "\n";
  }
  return out;
}

// Absence alone proves little, since a reader that printed nothing would satisfy it; so the reader
// must exit with 0 and each replacement must be present. A fatal failure here returns from this
// function only, and the calling test goes on.
void expect_clean(const FileAnswer& answer, const Pairs& pairs, const TempDir& dir) {
  ASSERT_FALSE(answer.error) << *answer.error;
  const auto read = read_independently(answer.bytes, dir);
  ASSERT_EQ(read.status, 0) << read.text;
  for (const auto& [original, replacement] : pairs) {
    EXPECT_EQ(read.text.find(original), std::string::npos) << original << " is still in\n"
                                                           << lines_with(read.text, original);
    EXPECT_NE(read.text.find(replacement), std::string::npos) << replacement << " is missing";
  }
}

// ---- hostile packages -------------------------------------------------------------------

/// A raw deflate stream of `count` zero bytes, made a mebibyte at a time.
std::string deflated_zeros(std::uint64_t count) {
  // Zero-initialised so that zlib uses its own allocator functions.
  z_stream zs{};
  // Negative window bits select a raw stream without the zlib header and checksum, which is how
  // ZIP entries hold deflated data.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  // No loop condition, because the turn that brings `left` to 0 still has to run with Z_FINISH;
  // that holds for a count of 0 too. 257 MiB takes 257 turns over the same block of zeros.
  for (std::uint64_t left = count;;) {
    const std::size_t take = std::min<std::uint64_t>(left, zeros.size());
    left -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

/// A package whose body inflates to 257 MiB of zeros and declares `size` bytes.
std::string zip_bomb(std::uint32_t size) {
  // Static because the compression is slow and the stream is the same whatever size is declared;
  // the two bombs of the test share it.
  static const std::string data = deflated_zeros(257ull << 20);
  // Method 8 is deflate. The declared size is written as given, with no regard to what the data
  // inflates to.
  return raw_zip({stored("[Content_Types].xml", "<Types/>"), {"word/document.xml", data, 8, 0, 0, size}});
}

std::string many_entries(std::size_t count) {
  // The body counts as the first entry and the loop adds count - 1 empty ones, so the package has
  // exactly `count`.
  std::vector<Part> parts{{"word/document.xml", "<w:document/>", 0}};
  for (std::size_t i = 1; i < count; ++i) parts.push_back({fmt::format("word/n/{}", i), "", 0});
  return zip_of(parts);
}

std::string docx_with_body_xml(std::string xml) {
  return zip_of({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", std::move(xml)}});
}

std::string billion_laughs() {
  std::string entities = R"(<!ENTITY a "aaaaaaaaaa">)";
  // "a" is ten characters long and each of the eight entities from "b" to "i" repeats the one
  // before it ten times, so expanding &i; would give 10^9 characters from a few hundred bytes of
  // XML.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string refs;
    // c - 1 is an int and would be formatted as a number; the cast turns it back into the letter.
    for (int i = 0; i < 10; ++i) refs += fmt::format("&{};", static_cast<char>(c - 1));
    entities += fmt::format(R"(<!ENTITY {} "{}">)", c, refs);
  }
  return docx_with_body_xml(
      fmt::format(R"(<?xml version="1.0"?><!DOCTYPE w:document [{}]><w:document xmlns:w="urn:w"><w:body><w:p>)"
                  R"(<w:r><w:t>&i;</w:t></w:r></w:p></w:body></w:document>)",
                  entities));
}

/// The peak resident size of the daemon this test started, in KiB (Linux /proc).
std::optional<long> daemon_peak_rss_kib() {
  // /proc shows the resolved path of the executable, so the configured path is resolved as well
  // before the two are compared.
  const fs::path daemon = fs::canonical(ZERAV_DAEMON_PATH);
  // Linux lists children under the thread that created them, so each thread of this process is
  // looked through.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid; children >> pid;) {
      std::error_code ec;
      // A process can be gone by the time its link is read. This overload then returns an empty
      // path, which does not match, where the other would throw.
      if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) != daemon) continue;
      std::ifstream status(fmt::format("/proc/{}/status", pid));
      for (std::string line; std::getline(status, line);) {
        // "VmHWM:" is six characters long; stol() skips the blanks after it and stops at the unit.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
      }
    }
  }
  // Also the result once the daemon has exited, so the value must be taken while it is still
  // running.
  return std::nullopt;
}

/// A word-processing document of exactly `size` bytes: a small body with nothing
/// private and a stored padding entry.
std::string docx_of_size(std::size_t size) {
  Docx d;
  d.body = w_paragraph("Nothing private here.");
  d.extra.push_back({"word/media/pad.bin", "", 0});
  // Measured with the padding entry present but empty. The entry is stored uncompressed, so each
  // byte added to it makes the archive one byte longer. `size` must be at least `base`, or the
  // subtraction wraps around.
  const std::size_t base = docx(d).size();
  d.extra.back().content.assign(size - base, 'x');
  return docx(d);
}

class FileTest : public ::testing::Test {
 protected:
  // Qualified so that the call reaches the free function; the bare name would find this member.
  Env engine_env() { return testing::engine_env(home.path(), server.url()); }

  TempDir home;
  FakeChatServer server;
};

// ---- the upload protocol --------------------------------------------------------------

TEST_F(FileTest, UploadProtocol) {
  // 3,000 bytes in three pieces of 1,000. Nothing in the document is to be replaced, so the
  // expected answer is the uploaded file itself.
  const std::string file = docx_of_size(3'000);
  const auto p = pieces_of(file, 3);
  const std::vector<std::string> answer = file_answers("u", file);
  const std::string chunk_error = R"(ERROR zerav_daemon::file_upload: Failed to decode base64 chunk during assembly)";
  // One request and the frames it must produce, in order; the piece that completes an upload
  // produces a header and the file's pieces.
  struct Step {
    std::string request;
    std::vector<std::string> answers;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::size_t decode_errors = 0;
  };
  // An upload completes when each announced index has arrived, whichever comes last. "QUJD" is
  // valid base64 with the wrong content, so it would spoil the file if it were kept. "!!!!" has
  // characters outside the alphabet, and "QUJD=" has a bad length. A piece that cannot be decoded
  // still counts as received, which is why the case with four announced pieces gives back the file
  // from the other three.
  const std::vector<Case> cases = {
      {"in order",
       {{announce("u", 3), {pong("u")}},
        {chunk("u", 0, p[0]), {pong("u")}},
        {chunk("u", 1, p[1]), {pong("u")}},
        {chunk("u", 2, p[2]), answer}}},
      {"reversed",
       {{announce("u", 3), {pong("u")}},
        {chunk("u", 2, p[2]), {pong("u")}},
        {chunk("u", 1, p[1]), {pong("u")}},
        {chunk("u", 0, p[0]), answer}}},
      {"a resent piece replaces the first one",
       {{announce("u", 3), {pong("u")}},
        {chunk("u", 0, "QUJD"), {pong("u")}},
        {chunk("u", 2, p[2]), {pong("u")}},
        {chunk("u", 0, p[0]), {pong("u")}},
        {chunk("u", 1, p[1]), answer}}},
      {"an index past the count is answered and ignored",
       {{announce("u", 3), {pong("u")}},
        {chunk("u", 0, p[0]), {pong("u")}},
        {chunk("u", 3, "QUJD"), {pong("u")}},
        {chunk("u", 4'000'000'000u, p[1]), {pong("u")}},
        {chunk("u", 1, p[1]), {pong("u")}},
        {chunk("u", 2, p[2]), answer}}},
      {"an undecodable piece is left out and logged",
       {{announce("u", 4), {pong("u")}},
        {chunk("u", 0, p[0]), {pong("u")}},
        {chunk("u", 1, "!!!!"), {pong("u")}},
        {chunk("u", 2, p[1]), {pong("u")}},
        {chunk("u", 3, p[2]), answer}},
       1},
      {"every piece undecodable",
       {{announce("u", 2), {pong("u")}},
        {chunk("u", 1, "QUJD="), {pong("u")}},
        {chunk("u", 0, "!!!!"), {error("u", "File assembly failed: all chunks decoded to empty")}}},
       2},
      {"a second announcement drops the pieces received",
       {{announce("u", 3), {pong("u")}},
        {chunk("u", 0, p[0]), {pong("u")}},
        {chunk("u", 1, p[1]), {pong("u")}},
        {announce("u", 3), {pong("u")}},
        {chunk("u", 2, p[2]), {pong("u")}},
        {chunk("u", 0, p[0]), {pong("u")}},
        {chunk("u", 1, p[1]), answer}}},
      {"the upload ends with its answer",
       {{announce("u", 1), {pong("u")}},
        {chunk("u", 0, base64_encode(file)), answer},
        {chunk("u", 0, base64_encode(file)), {error("u", "No pending file upload for this ID")}}}},
      {"the upload ends with its error too",
       {{announce("u", 1), {pong("u")}},
        {chunk("u", 0, "!!!!"), {error("u", "File assembly failed: all chunks decoded to empty")}},
        {chunk("u", 0, base64_encode(file)), {error("u", "No pending file upload for this ID")}}},
       1},
      {"unknown id", {{chunk("nope", 0, p[0]), {error("nope", "No pending file upload for this ID")}}}},
      {"zero chunks", {{announce("u", 0), {error("u", "Empty file (0 chunks)")}}}},
      {"the most chunks", {{announce("u", 65'536), {pong("u")}}}},
      {"one chunk too many",
       {{announce("u", 65'537), {error("u", "File announces too many chunks: 65537 (at most 65536)")}},
        {chunk("u", 0, p[0]), {error("u", "No pending file upload for this ID")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh daemon for each case: they reuse the id "u", and the log is counted per case.
    DaemonProcess d(engine_env());
    for (const auto& step : c.steps) {
      d.send_body(step.request);
      for (const auto& expected : step.answers) {
        const auto got = d.read_frame();
        ASSERT_TRUE(got) << step.request.substr(0, 120);
        EXPECT_EQ(*got, expected);
      }
    }
    // Cases that leave an upload unfinished must not keep the daemon from answering other
    // requests.
    expect_ping_answers(d);
    // The log is read only after the daemon has exited, so that the counts below see each of its
    // lines.
    d.close_stdin();
    EXPECT_EQ(d.wait_exit(), 0);
    const std::string log = d.log();
    // An exact count, so an error logged for a good piece, or logged twice, fails as well.
    EXPECT_EQ(occurrences(log, chunk_error), c.decode_errors) << log;
    EXPECT_EQ(occurrences(log, "File redaction failed"), 0u) << log;
  }
}

// Uploads that are never finished cannot pile up: a new one beyond the limit drops the
// oldest, which is logged, and the others go on.
TEST_F(FileTest, TheOldestUnfinishedUploadMakesRoomForANewOne) {
  DaemonProcess d(engine_env());
  // Seventeen announcements, u0 to u16, of two pieces each. The first sixteen fit; u16 pushes out
  // u0.
  for (int i = 0; i <= 16; ++i) {
    const std::string id = fmt::format("u{}", i);
    d.send_body(announce(id, 2));
    EXPECT_EQ(d.read_frame(), pong(id));
  }
  EXPECT_TRUE(d.wait_for_log("WARN zerav_daemon: Dropped a pending file upload to stay within limits id=\"u0\""));
  d.send_body(chunk("u0", 0, "QUJD"));
  EXPECT_EQ(d.read_frame(), error("u0", "No pending file upload for this ID"));
  // u1 is now the oldest and u16 the newest. Both still accept a piece, and with one of two
  // received neither upload completes.
  d.send_body(chunk("u1", 0, "QUJD"));
  EXPECT_EQ(d.read_frame(), pong("u1"));
  d.send_body(chunk("u16", 0, "QUJD"));
  EXPECT_EQ(d.read_frame(), pong("u16"));
}

TEST_F(FileTest, TheLogSaysWhyAPieceWasLeftOut) {
  DaemonProcess d(engine_env());
  d.send_body(announce("u", 2));
  d.read_frame();
  d.send_body(chunk("u", 0, "!!!!"));
  d.read_frame();
  // The second piece completes the set, so the pieces are put together now. Both fail to decode,
  // and the answer is an error although the count was right.
  d.send_body(chunk("u", 1, "QUJD="));
  EXPECT_EQ(d.read_frame(), error("u", "File assembly failed: all chunks decoded to empty"));
  d.close_stdin();
  d.wait_exit();
  const std::string log = d.log();
  // Byte 33 is the character '!', found at the very start of the piece.
  EXPECT_NE(log.find("ERROR zerav_daemon::file_upload: Failed to decode base64 chunk during assembly "
                     "error=\"Invalid byte 33, offset 0.\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" WARN zerav_daemon: All chunks received but assembled file is empty (decode failures) "
                     "id=\"u\"\n"),
            std::string::npos)
      << log;
}

TEST_F(FileTest, TheFileComesBackInPiecesOf524288Bytes) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
  };
  DaemonProcess d(engine_env());
  // The two sizes lie on either side of the boundary: one full piece, then a full piece and a
  // single byte. The id can be used again because the first upload ended with its answer.
  for (const auto& c : {Case{524'288, 1}, Case{524'289, 2}}) {
    SCOPED_TRACE(c.size);
    const std::string file = docx_of_size(c.size);
    ASSERT_EQ(file.size(), c.size);
    const auto expected = file_answers("big", file);
    ASSERT_EQ(expected.size(), c.pieces + 1);
    // The file is sent in two pieces for both sizes, so the number of pieces coming back depends
    // on its size and not on how it was uploaded.
    const auto p = pieces_of(file, 2);
    d.send_body(announce("big", 2, file.size()));
    EXPECT_EQ(d.read_frame(), pong("big"));
    d.send_body(chunk("big", 1, p[1]));
    EXPECT_EQ(d.read_frame(), pong("big"));
    d.send_body(chunk("big", 0, p[0]));
    for (const auto& e : expected) EXPECT_EQ(d.read_frame(), e);
  }
  // The second piece of 524,289 bytes is the archive's last byte alone, a zero (the
  // length of an empty comment).
  EXPECT_EQ(file_answers("big", docx_of_size(524'289)).back(),
            R"({"type":"file_chunk","id":"big","index":1,"data":"AA=="})");
}

// Nothing to change: the same bytes come back, not a copy written again.
TEST_F(FileTest, AFileWithNothingToChangeComesBackByteForByte) {
  const std::string file = docx_of_size(2'000);
  struct Case {
    const char* what;
    std::string model_answer;
  };
  // "Nothing" does occur in the document, so in the second case only the low confidence can keep
  // the proposal from being applied.
  const Case cases[] = {
      {"no operations", std::string(kNothingFound)},
      {"every proposal under the confidence floor", operations({{"Nothing", "Some"}}, {{"confidence", 0.5}})},
  };
  DaemonProcess d(engine_env());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_default_reply({200, chat_answer(c.model_answer)});
    const auto answer = upload(d, "same", file, 2);
    ASSERT_FALSE(answer.error) << *answer.error;
    EXPECT_EQ(answer.header.entities_found, 0u);
    EXPECT_EQ(answer.bytes, file);
  }
  // One request per upload: the second one reached the model although its id and bytes were the
  // same as before.
  EXPECT_EQ(server.request_count(), 2u);
}

// ---- refused files ----------------------------------------------------------------------

void expect_refused(DaemonProcess& d, std::string_view what, std::string_view bytes, std::string_view message) {
  SCOPED_TRACE(what);
  const auto start = std::chrono::steady_clock::now();
  // Keeps pieces at 400,000 bytes or fewer before encoding: 1,000,000 bytes go in three pieces of
  // up to 333,334. Adding 1 gives even an empty file one piece.
  const auto answer = upload(d, "bad", bytes, bytes.size() / 400'000 + 1);
  // Compared as optionals, so a file that is accepted fails here too and not only one refused with
  // another message.
  EXPECT_EQ(answer.error, std::optional<std::string>(message));
  // Covers upload, parsing and answer together, so a file that is refused only after long work
  // fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(d.wait_for_log(fmt::format(" WARN zerav_daemon: File redaction failed error=\"{}\"\n", message)))
      << d.log();
  expect_ping_answers(d);
}

TEST_F(FileTest, FilesOfOtherKindsAreRefusedWithTheirReason) {
  const std::string open_document = zip_of({{"mimetype", "application/vnd.oasis.opendocument.text", 0},
                                            {"content.xml", "<office:document-content/>"},
                                            {"META-INF/manifest.xml", "<manifest:manifest/>"}});
  std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // Filled up with zero bytes, so that the refusal rests on the leading bytes and not on the file
  // being too short.
  compound.resize(1'536, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"OpenDocument", open_document,
       "unsupported file format: ZIP archive does not contain Word, Excel, or PowerPoint content"},
      {"legacy compound file", compound, "unsupported file format: unrecognized magic bytes"},
      {"a ZIP signature alone", std::string("PK\x03\x04", 4),
       "unsupported file format: invalid ZIP archive: end of central directory record not found"},
      {"PDF without a document catalog", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n",
       "failed to parse file: PDF parse error: unable to find /Root dictionary"},
  };
  DaemonProcess d(engine_env());
  for (const auto& c : cases) expect_refused(d, c.what, c.bytes, c.message);
  // These files are turned down before the model is asked.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(FileTest, HostileFilesAreRefusedInBoundedMemory) {
  const std::string external_entity = docx_with_body_xml(
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
      R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>)");
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The first bomb is stopped when its output passes the 1,000 bytes it declares. The second is
  // honest about its 257 MiB, which is one MiB over the limit of 268,435,456 bytes, so the limit
  // itself has to catch it.
  const Case cases[] = {
      {"zip bomb declaring a small size", zip_bomb(1'000),
       "failed to parse file: failed to read document.xml: entry 'word/document.xml' expands past its declared "
       "size of 1000 bytes"},
      {"zip bomb declaring its size", zip_bomb(257u << 20),
       "failed to parse file: failed to read document.xml: entry 'word/document.xml' is larger than the limit of "
       "268435456 bytes"},
      {"100,000 entries", many_entries(100'000),
       "unsupported file format: invalid ZIP archive: too many entries: 100000 (at most 20000)"},
      {"billion laughs", billion_laughs(), "failed to parse file: DOCX XML parse error: DOCTYPE is not allowed"},
      {"external entity", external_entity, "failed to parse file: DOCX XML parse error: DOCTYPE is not allowed"},
  };
  // One daemon takes all five files, so the peak measured at the end covers the worst of them.
  DaemonProcess d(engine_env());
  for (const auto& c : cases) expect_refused(d, c.what, c.bytes, c.message);
  EXPECT_EQ(server.request_count(), 0u);
  // The bomb alone would need 257 MiB; the uploads themselves are a few MiB.
  const auto peak = daemon_peak_rss_kib();
  ASSERT_TRUE(peak) << "the daemon's /proc entry was not found";
  // 160 MiB is well under the 257 MiB of the inflated body, so a daemon that had held the whole
  // body in memory would fail.
  EXPECT_LT(*peak, 160 * 1024) << "peak resident size in KiB";
}

// ---- what comes back --------------------------------------------------------------------

// Each place a value can hide: extraction hands it to the model, and an independent
// reader of the answered file sees the replacement and never the original.
TEST_F(FileTest, EachPlaceAValueHidesComesBackClean) {
  DaemonProcess d(engine_env());
  TempDir dir;
  for (const auto& route : leak_routes()) {
    SCOPED_TRACE(route.name);
    const Pairs pairs{{route.original, route.replacement}};
    // The reader must first find the value in the untouched file; otherwise not finding it in the
    // answer would prove nothing.
    EXPECT_NE(read_independently(route.bytes, dir).text.find(route.original), std::string::npos);
    server.set_default_reply({200, chat_answer(operations(pairs))});
    const auto answer = upload(d, route.name, route.bytes, 2);
    // Separates two kinds of failure: a value that never reached the model, and one that reached
    // it but was not replaced in the file.
    EXPECT_NE(last_prompt(server).find(route.original), std::string::npos) << last_prompt(server);
    expect_clean(answer, pairs, dir);
    // One operation per route, so the daemon must report exactly one entity.
    EXPECT_EQ(answer.header.entities_found, 1u);
  }
}

TEST_F(FileTest, RealDocumentsComeBackClean) {
  const fs::path corpus = ZERAV_CORPUS_DIR;
  // The corpus is optional: without its directory the test is skipped and not failed.
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  struct Case {
    const char* file;
    Pairs pairs;
  };
  const Case cases[] = {
      {"docx/comments.docx", {{"tachyon", "photon"}}},
      {"docx/footnotes.docx", {{"tachyon", "photon"}}},
      // The footer's "section 1" is split over two runs; the company is in the properties.
      {"docx/hdr-header-footer.docx",
       {{"section-1", "part-A"}, {"section 1", "part B"}, {"Cisco Systems", "Acme Corp"}}},
      // A rich shared string, a comment, a drawing's text box and a diagram.
      {"xlsx/Complex01.xlsx",
       {{"good men", "kind folk"},
        {"This is a comment", "A remark"},
        {"Text box", "Frame"},
        {"Hello World", "Hi There"}}},
      // A group of shapes and a table.
      {"pptx/test_slides.pptx", {{"Group test text", "Grouped words"}, {"Cell text 2", "Cell words 2"}}},
  };
  DaemonProcess d(engine_env());
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::stringstream bytes;
    bytes << std::ifstream(corpus / c.file, std::ios::binary).rdbuf();
    server.set_default_reply({200, chat_answer(operations(c.pairs))});
    const auto answer = upload(d, c.file, bytes.str(), 2);
    for (const auto& [original, replacement] : c.pairs)
      EXPECT_NE(last_prompt(server).find(original), std::string::npos);
    expect_clean(answer, c.pairs, dir);
    // Each pair is one operation and counts once in the header.
    EXPECT_EQ(answer.header.entities_found, c.pairs.size());
  }
}

TEST_F(FileTest, AValueLeftInABinaryPartStopsTheFile) {
  const LeakRoute route = embedded_binary_route();
  server.set_default_reply({200, chat_answer(operations({{route.original, route.replacement}}))});
  DaemonProcess d(engine_env());
  const auto answer = upload(d, "ole", route.bytes);
  // The value is known to the daemon but sits in a part that it did not rewrite, so the upload
  // must end in an error and no file. The message gives the number of values and the part's name,
  // not the value.
  const std::string message = "redaction incomplete: 1 value remains in word/embeddings/oleObject1.bin";
  EXPECT_EQ(answer.error, std::optional<std::string>(message));
  // The log is waited for, as its line may arrive after the answer; only then is it searched for
  // the value.
  EXPECT_TRUE(d.wait_for_log(fmt::format(" WARN zerav_daemon: File redaction failed error=\"{}\"\n", message)));
  EXPECT_EQ(d.log().find(route.original), std::string::npos);
  expect_ping_answers(d);
}

// The extension is told the whole cause; the log names it without the document's text,
// as it does for a prompt.
TEST_F(FileTest, AFailedRedactionIsLoggedWithoutTheDocumentsText) {
  Docx doc;
  // The name occurs twice and the model's operation gives no offsets, so there is no telling which
  // occurrence is meant and the redaction fails.
  doc.body = w_paragraph("Alice Wong met Alice Wong.");
  server.set_default_reply({200, chat_answer(operations({{"Alice Wong", "Nora Park"}}))});
  DaemonProcess d(engine_env());
  const auto answer = upload(d, "twice", docx(doc));
  ASSERT_TRUE(answer.error);
  EXPECT_NE(answer.error->find("ambiguous target_text appears 2 times; model must provide exact offsets: Alice Wong"),
            std::string::npos)
      << *answer.error;
  expect_ping_answers(d);
  d.close_stdin();
  d.wait_exit();
  const std::string log = d.log();
  EXPECT_NE(log.find(" WARN zerav_daemon: File redaction failed error="), std::string::npos) << log;
  // Searching for the first name alone also catches a log line that holds only part of the value.
  EXPECT_EQ(log.find("Alice"), std::string::npos) << log;
}

}  // namespace
}  // namespace zerav::testing
