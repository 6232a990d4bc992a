// The daemon as the browser sees it: frames in, frames out, the log, the exit status.
#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"

namespace zerav::testing {
namespace {

// Each test starts the daemon as a child process and compares what leaves it, byte for byte, with
// what went in. The fixture supplies a temporary home and an environment; a test that changes the
// environment does so before it constructs DaemonProcess. Frames then go in through stdin and
// answers come back in request order, while the log is checked by searching its text. Most tests
// close stdin to end the daemon and expect exit status 0, even after a refused frame or a failed
// write.
class HostTest : public ::testing::Test {
 protected:
  TempDir home;
  // Must stay declared after home: members are initialised in declaration order, and this
  // initialiser reads home.path().
  Env env = quiet_env(home.path());
};

constexpr std::string_view kStarting = "Zerav daemon starting";
constexpr std::string_view kDisconnected = "Extension disconnected, shutting down";
// The same text is expected in the startup log, in the error answer to a redact request and in the
// warning logged for it.
constexpr std::string_view kNoBackend = "ZERAV_ENGINE_BACKEND/cloud engine_backend must be cloud_operation";

TEST_F(HostTest, EmptyInputLogsStartAndDisconnectAndWritesNothing) {
  DaemonProcess d(env);
  d.close_stdin();
  EXPECT_EQ(d.read_rest_of_output(), "");
  EXPECT_EQ(d.wait_exit(), 0);
  const std::string log = d.log();
  const auto start = log.find(kStarting);
  const auto engine = log.find("cloud operation engine is not configured");
  const auto end = log.find(kDisconnected);
  // These three must be ASSERTs: npos is the largest size_t, so a missing disconnect line would
  // otherwise satisfy the order check below.
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(engine, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(start, engine);
  EXPECT_LT(engine, end);
  EXPECT_NE(log.find(kNoBackend), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO zerav_daemon: Zerav daemon starting"), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << "NO_COLOR is set";
}

TEST_F(HostTest, LogLinesCarryAnRfc3339UtcTimestampAndColoursUnlessNoColor) {
  env.erase("NO_COLOR");
  DaemonProcess d(env);
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
  const std::string log = d.log();
  EXPECT_NE(log.find("\x1b["), std::string::npos) << log;
  // 2026-12-16T09:22:02.123456Z
  ASSERT_GE(log.size(), 27u);
  // Offsets count from the first byte of the log, so a colour escape in front of the timestamp
  // fails here too. Six fraction digits at 20 to 25 put the Z at 26.
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], 'T');
  EXPECT_EQ(log[19], '.');
  EXPECT_EQ(log[26], 'Z');
}

TEST_F(HostTest, AnswersPingAndStatsWithExactBytes) {
  DaemonProcess d(env);
  d.send_body(R"({"type":"ping","id":""})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":""})");
  // The request's keys come in the other order, yet the answer keeps type before id.
  d.send_body(R"({"id":"p1","type":"ping"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"p1"})");
  d.send_body(R"({"type":"get_stats","id":"s","session_id":"any"})");
  EXPECT_EQ(d.read_frame(),
            R"({"type":"stats","id":"s","stats":{"prompts_protected":0,"entities_redacted":0,"by_category":{}}})");
  d.close_stdin();
  EXPECT_EQ(d.read_rest_of_output(), "");
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(HostTest, HandlesFramesSplitAcrossWritesAndSeveralInOneWrite) {
  DaemonProcess d(env);
  const std::string one = frame(R"({"type":"ping","id":"a"})");
  // The 28 bytes (4 of length, 24 of JSON) go out singly, with pauses, so that the daemon's reads
  // can end inside the length as well as inside the body.
  for (char c : one) {
    d.write_raw(std::string_view(&c, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"a"})");
  d.write_raw(frame(R"({"type":"ping","id":"b"})") + frame(R"({"type":"end_session","session_id":"c","id":"x"})") +
              frame(R"({"type":"ping","id":"d"})"));
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"b"})");
  // end_session is answered with its session_id, c; the id x in that request is an unknown key and
  // is ignored.
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"c"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"d"})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(HostTest, AcceptsTheLargestBodyAndTrailingBlanksAndIgnoresUnknownKeys) {
  DaemonProcess d(env);
  const std::string head = R"({"type":"ping","id":"big","pad":")";
  const std::string tail = "\"}\n";
  // The padding makes head, padding and tail exactly 1 MiB, the largest length accepted; the
  // newline in tail counts too. One byte more is the first case refused in
  // RefusesMalformedFramesWithoutAnswering.
  const std::string body = head + std::string(1'048'576 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 1'048'576u);
  d.send_body(body);
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"big"})");
  // The blanks are in an ordinary literal because a raw one would send backslashes. They lie
  // inside the frame's declared length. A repeated unknown key is accepted, unlike a repeated
  // known one.
  d.send_body(R"({"type":"ping","id":"n","unknown":{"deep":[1,2,{"x":null}]},"unknown":5} )" "\r\n\t");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"n"})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(HostTest, TwoLengthBytesThenEndOfInputIsADisconnect) {
  DaemonProcess d(env);
  // The explicit size keeps the NUL byte. Input ending inside the length field counts as a
  // disconnect, while input ending inside a body is a read failure.
  d.write_raw(std::string("\x05\x00", 2));
  d.close_stdin();
  EXPECT_EQ(d.read_rest_of_output(), "");
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_NE(d.log().find(kDisconnected), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("Failed to read message"), std::string::npos) << d.log();
}

// Every frame here is refused: logged as a read failure, no response, exit 0.
TEST_F(HostTest, RefusesMalformedFramesWithoutAnswering) {
  std::string nested = R"({"type":"ping","id":"d","x":)";
  // With the enclosing object, 128 arrays make 129 levels, one more than the limit.
  for (int i = 0; i < 128; ++i) nested += '[';
  for (int i = 0; i < 128; ++i) nested += ']';
  nested += '}';
  struct Case {
    std::string name;
    std::string bytes;       // written as is; stdin is closed afterwards
    std::string log_excerpt;  // expected in the ERROR line
    bool needs_end_of_input = false;  // only a truncated frame waits for more bytes
  };
  // The first two rows send a length and no body, so the length alone must cause the refusal. The
  // truncated row promises 10 bytes and sends 5. For chunks, 4294967296 is 2^32, one above the
  // largest u32, and 2.0 is refused although its value is whole.
  const Case cases[] = {
      {"length over the limit", encode_frame_length(1'048'577), "Failed to read message: message too large"},
      {"length zero", encode_frame_length(0), "Failed to read message: "},
      {"truncated body", encode_frame_length(10) + "12345", "Failed to read message: failed to fill whole buffer", true},
      {"second JSON value", frame(R"({"type":"ping","id":"a"}{"type":"ping","id":"b"})"), "trailing characters"},
      {"nesting over 128", frame(nested), "recursion limit exceeded"},
      {"unknown type", frame(R"({"type":"shout","id":"a"})"), "unknown variant \"shout\", expected one of `redact`"},
      {"tag in another case", frame(R"({"type":"Redact","id":"a","text":"t","session_id":"s"})"),
       "unknown variant \"Redact\""},
      {"missing type", frame(R"({"id":"a"})"), "missing field `type`"},
      {"missing field", frame(R"({"type":"redact","id":"a","text":"t"})"), "missing field `session_id`"},
      {"repeated known key", frame(R"({"type":"ping","id":"a","id":"b"})"), "duplicate field `id`"},
      {"repeated tag", frame(R"({"type":"ping","type":"ping","id":"a"})"), "duplicate field `type`"},
      {"negative chunks",
       frame(R"({"type":"redact_file","id":"f","session_id":"s","filename":"a.pdf","size":0,"chunks":-1})"),
       "expected u32 for field `chunks`"},
      {"chunks above u32",
       frame(R"({"type":"redact_file","id":"f","session_id":"s","filename":"a.pdf","size":0,"chunks":4294967296})"),
       "expected u32 for field `chunks`"},
      {"fractional chunks",
       frame(R"({"type":"redact_file","id":"f","session_id":"s","filename":"a.pdf","size":0,"chunks":2.0})"),
       "expected u32 for field `chunks`"},
      {"wrong field type", frame(R"({"type":"ping","id":7})"), "expected a string for field `id`"},
      {"lone surrogate", frame(R"({"type":"ping","id":"\ud800"})"), "unpaired surrogate"},
      {"invalid UTF-8", frame("{\"type\":\"ping\",\"id\":\"\xC3\x28\"}"), "UTF-8"},
      {"not an object", frame(R"(["ping","a"])"), "expected an internally tagged object"},
      {"bad JSON", frame("{\"type\":"), "Failed to read message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused frame ends the conversation, so each case needs a daemon, and a log, of its own.
    DaemonProcess d(env);
    d.write_raw(c.bytes);
    if (c.needs_end_of_input) d.close_stdin();
    // Otherwise the daemon must not wait for more input: the frame alone decides.
    ASSERT_TRUE(d.wait_for_log("Failed to read message: ", 10s)) << d.log();
    // For the truncated frame this is the second close, which the helper has to tolerate.
    d.close_stdin();
    EXPECT_EQ(d.read_rest_of_output(), "");
    EXPECT_EQ(d.wait_exit(), 0);
    const std::string log = d.log();
    EXPECT_NE(log.find("ERROR zerav_daemon: Failed to read message: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.log_excerpt), std::string::npos) << log;
    // Stdin is closed by now, so the absent disconnect line shows that the daemon stopped at the
    // failure instead of reading on.
    EXPECT_EQ(log.find(kDisconnected), std::string::npos) << log;
  }
}

// A dropped object that repeated a key frees memory the next object may get; the
// repetition must not pass to it.
TEST_F(HostTest, AValidFrameAfterADroppedRepeatedKeyIsAnswered) {
  DaemonProcess d(env);
  // Whether freed memory is handed out again depends on the allocator; twenty rounds in one
  // process give it many chances.
  for (int round = 0; round < 20; ++round) {
    // The second x displaces the object that held original twice. The mapping parsed next has
    // original once and must not be refused as a duplicate.
    d.send_body(R"({"type":"save_conversation_mappings","id":"m","conversation_key":"k",)"
                R"("x":{"original":1,"original":2},"x":0,"mappings":[{"original":"a","replacement":"b"}]})");
    EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"m"})") << d.log();
  }
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(HostTest, NestingOfExactly128LevelsIsAccepted) {
  std::string nested = R"({"type":"ping","id":"d","x":)";
  // The enclosing object is the first level and the 127 arrays make 128.
  for (int i = 0; i < 127; ++i) nested += '[';
  for (int i = 0; i < 127; ++i) nested += ']';
  nested += '}';
  DaemonProcess d(env);
  d.send_body(nested);
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"d"})");
}

TEST_F(HostTest, EscapesResponseStringsExactly) {
  DaemonProcess d(env);
  d.send_body("{\"type\":\"restore\",\"id\":\"r\",\"session_id\":\"s\",\"chunk\":\"a\\nb\\u0001\\\"\\\\\xC3\xA9\\t/\"}");
  EXPECT_EQ(d.read_frame(), "{\"type\":\"restored_chunk\",\"id\":\"r\",\"text\":\"a\\nb\\u0001\\\"\\\\\xC3\xA9\\t/\"}");
}

TEST_F(HostTest, LengthFieldIsLittleEndian) {
  DaemonProcess d(env);
  const std::string head = R"({"type":"restored_chunk","id":"r","text":")";
  // Sized so that the response body is 300 bytes: 42 of head, 256 of z and 2 to close the string
  // and object.
  const std::string chunk(300 - head.size() - 2, 'z');
  d.send_body(R"({"type":"restore","id":"r","session_id":"s","chunk":")" + chunk + "\"}");
  d.close_stdin();
  // Read as raw bytes rather than with read_frame, so that the length field itself can be
  // compared.
  const std::string out = d.read_rest_of_output();
  ASSERT_EQ(out.size(), 304u);
  // 300 is 0x012C, hence 2C 01 00 00 with the low byte first. The explicit size keeps the two
  // NULs.
  EXPECT_EQ(out.substr(0, 4), std::string("\x2C\x01\x00\x00", 4));
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(HostTest, WriteToAClosedOutputIsLoggedAndEndsCleanly) {
  DaemonProcess d(env);
  d.close_stdout();
  d.send_body(R"({"type":"ping","id":"a"})");
  ASSERT_TRUE(d.wait_for_log("Failed to write response: ")) << d.log();
  // Stdin is still open, so the failed write alone ends the daemon. Status 0 also shows that
  // SIGPIPE, whose default action kills the process, did not.
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_NE(d.log().find("ERROR zerav_daemon: Failed to write response: Broken pipe (os error 32)"),
            std::string::npos)
      << d.log();
}

TEST_F(HostTest, WithoutAnEngineRedactionAnswersTheReasonAndPingStillWorks) {
  DaemonProcess d(env);
  d.send_body(R"({"type":"redact","id":"r1","text":"my name is Ann","session_id":"s"})");
  EXPECT_EQ(d.read_frame(), std::string(R"({"type":"error","id":"r1","message":")") + std::string(kNoBackend) + "\"}");
  EXPECT_TRUE(d.wait_for_log("WARN zerav_daemon: redaction failed error=\"" + std::string(kNoBackend) + "\""));
  // A failed redaction is not fatal: the same process must go on answering.
  d.send_body(R"({"type":"ping","id":"p"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"p"})");
  // The session got a vault but no restorer: chunks come back unchanged.
  d.send_body(R"({"type":"restore","id":"x","session_id":"s","chunk":"Ann"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"restored_chunk","id":"x","text":"Ann"})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(HostTest, EnvironmentEntriesThatAreNotUtf8AreSkipped) {
  env["ZERAV_ENGINE_BACKEND"] = "cloud_operation";
  env["ZERAV_CLOUD_ENDPOINT"] = "http://127.0.0.1:9/v1/chat/completions";
  // Neither byte can occur in UTF-8. The entry is dropped whole, so the answer below calls the
  // model missing instead of using a mangled name.
  env["ZERAV_CLOUD_MODEL"] = "\xFF\xFE";
  // Here the name is malformed: C3 opens a two-byte sequence that 28 cannot continue. The daemon
  // must still start.
  env["\xC3\x28ODD"] = "value";
  DaemonProcess d(env);
  d.send_body(R"({"type":"redact","id":"r","text":"t","session_id":"s"})");
  EXPECT_EQ(d.read_frame(),
            R"({"type":"error","id":"r","message":"cloud_operation selected but ZERAV_CLOUD_MODEL is missing"})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(HostTest, EndSessionAnswersWithTheSessionId) {
  DaemonProcess d(env);
  // The request has no id and names a session not used before; it still gets a pong, not an error.
  d.send_body(R"({"type":"end_session","session_id":"never-seen"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"never-seen"})");
}

}  // namespace
}  // namespace zerav::testing
