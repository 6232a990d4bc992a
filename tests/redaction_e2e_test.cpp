// Redaction through the real daemon and a loopback endpoint playing the model, then the
// restoration of a streamed answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/cloud_operation_prompt.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_chat_server.h"

namespace zerav::testing {
namespace {

// Each test scripts the model's answers on the fake server, starts a daemon whose environment
// points at that server, then talks to it in request and response frames. redact() stores
// replacements under a session id, and restore() swaps them back in later chunks, so a restoration
// check needs a redaction in the same session first. The daemon is a local of the test body, so it
// is destroyed before the fixture's server and home directory. Expected frames are mostly compared
// as exact JSON text, which makes field order and number format part of what is tested.
class RedactionTest : public ::testing::Test {
 protected:
  // The qualifier is needed because this member hides the free function of the same name.
  Env engine_env() { return testing::engine_env(home.path(), server.url()); }

  // Passes no access token and waits for one frame, returned as raw JSON so that callers can
  // compare errors as well as results.
  std::string redact(DaemonProcess& d, std::string_view id, std::string_view text, std::string_view session = "s1") {
    d.send(request::Redact{std::string(id), std::string(text), std::string(session), std::nullopt});
    return d.read_frame().value_or("<none>");
  }

  // Leaves the final flag unset, so a chunk sent this way may come back shorter while a possible
  // replacement is held back. A response of another type becomes a marker string, which fails the
  // caller's comparison.
  std::string restore(DaemonProcess& d, std::string_view chunk, std::string_view session = "s1") {
    d.send(request::Restore{"r", std::string(session), std::string(chunk)});
    auto response = d.read_response();
    auto* restored = std::get_if<response::RestoredChunk>(&response);
    return restored ? restored->text : "<not a restored_chunk>";
  }

  TempDir home;
  FakeChatServer server;
};

// The literal is split after \x9F because a hex escape takes in every hex digit that follows, and
// the "e" of the next word is one.
constexpr std::string_view kText = "Gr\xC3\xBC\xC3\x9F" "e von Zo\xC3\xAB M\xC3\xBCller, zoe@example.de";
constexpr std::string_view kTwoEntities =
    R"({"operations":[)"
    R"({"op":"transform","target_text":"zoe@example.de","replacement":"kim@example.net","legacy_category":"email","confidence":0.97},)"
    R"({"op":"transform","target_text":"Zo)" "\xC3\xAB" R"( M)" "\xC3\xBC" R"(ller","replacement":"Kim Lee","legacy_category":"person","restore_in_responses":true}],)"
    R"("provider_safe":true,"intent_preserved":true})";

TEST_F(RedactionTest, CleanTextIsSentOnceAndComesBackUnchanged) {
  DaemonProcess d(engine_env());
  EXPECT_EQ(redact(d, "a", "What is the capital of France?"),
            R"({"type":"redaction_result","id":"a","result":{"original":"What is the capital of France?","redacted":"What is the capital of France?","entities":[]}})");
  const auto requests = server.requests();
  // A single request means the answer was accepted without a repair pass.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-secret");
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][1]["content"], render_operation_prompt("What is the capital of France?"));
  EXPECT_NE(d.log().find("cloud operation engine configured"), std::string::npos);
}

TEST_F(RedactionTest, EntitiesComeBackInTextOrderWithByteSpans) {
  server.push_reply({200, chat_answer(kTwoEntities)});
  DaemonProcess d(engine_env());
  // "Grüße von " is 12 bytes; "Zoë Müller" 12 bytes; ", " then the address.
  const std::string expected =
      R"({"type":"redaction_result","id":"b","result":{"original":")" + std::string(kText) +
      R"(","redacted":"Gr)" "\xC3\xBC\xC3\x9F" R"(e von Kim Lee, kim@example.net","entities":[)"
      R"({"span":{"start":12,"end":24},"category":"person","original":"Zo)" "\xC3\xAB" R"( M)" "\xC3\xBC" R"(ller","replacement":"Kim Lee","confidence":1.0,"source":"model","restore_in_responses":true},)"
      R"({"span":{"start":26,"end":40},"category":"email","original":"zoe@example.de","replacement":"kim@example.net","confidence":0.97,"source":"model","restore_in_responses":true}]}})";
  // The spans count UTF-8 bytes, not characters: 12 + 12 = 24 ends the name, the ", " moves the
  // start to 26, and the 14-byte address ends at 40.
  EXPECT_EQ(redact(d, "b", kText), expected);

  // The answer streams back cut through both replacements.
  const std::string answer = "Dear Kim Lee, I wrote to kim@example.net. Kim Lee";
  std::string restored;
  // Five-byte steps give "Dear ", "Kim L", "ee, I" and so on. No final flag is needed, as the last
  // chunk, " Lee", completes a replacement and leaves nothing held back.
  for (std::size_t i = 0; i < answer.size(); i += 5) restored += restore(d, answer.substr(i, 5));
  EXPECT_EQ(restored, "Dear Zo\xC3\xAB M\xC3\xBCller, I wrote to zoe@example.de. Zo\xC3\xAB M\xC3\xBCller");

  // The counters stay at zero even though this session has just had a redaction with two entities.
  d.send_body(R"({"type":"get_stats","id":"st","session_id":"s1"})");
  EXPECT_EQ(d.read_frame(),
            R"({"type":"stats","id":"st","stats":{"prompts_protected":0,"entities_redacted":0,"by_category":{}}})");
}

TEST_F(RedactionTest, HeldBackTextStaysUntilTheNextChunkAndEndSessionForgetsEverything) {
  server.push_reply({200, chat_answer(kTwoEntities)});
  DaemonProcess d(engine_env());
  redact(d, "b", kText);
  // "Kim" could be the start of "Kim Lee", so only the text before it is released.
  EXPECT_EQ(restore(d, "Hi Kim"), "Hi ");
  EXPECT_EQ(restore(d, " Lee!"), "Zo\xC3\xAB M\xC3\xBCller!");
  EXPECT_EQ(restore(d, "Kim Lee", "other-session"), "Kim Lee");

  d.send(request::EndSession{"s1"});
  // Ending a session is answered with a pong that carries the session id. It must be read here, or
  // the next restore would take it for its own response.
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"s1"})");
  EXPECT_EQ(restore(d, "Kim Lee"), "Kim Lee");
}

TEST_F(RedactionTest, TheLastChunkMarkedFinalReturnsWhatWasHeldBack) {
  server.push_reply({200, chat_answer(
      R"({"operations":[{"op":"transform","target_text":"Alex Kim","replacement":"Morgan Sullivan","restore_in_responses":true}],"provider_safe":true,"intent_preserved":true})")});
  DaemonProcess d(engine_env());
  redact(d, "1", "Write to Alex Kim.");
  struct Case {
    std::string chunk;
    bool final;
    std::string shown;
  };
  // The steps share one session and depend on their order, since text held back in one step comes
  // out in a later one. A final chunk releases an unfinished name as it stands, and the last step
  // shows that the mapping survives the end of an answer.
  const Case steps[] = {
      {"Best regards, Morgan", false, "Best regards, "},  // held: it may grow into the name
      {"", false, ""},                                     // an empty chunk does not end the answer
      {"", true, "Morgan"},                                // the end of the answer does
      {"Morgan Sullivan", false, "Alex Kim"},
      {"Dear Morgan Sul", true, "Dear Morgan Sul"},
      {"Morgan Sullivan", true, "Alex Kim"},
  };
  for (const auto& step : steps) {
    d.send(request::Restore{"r", "s1", step.chunk, step.final});
    const auto response = d.read_response();
    const auto* restored = std::get_if<response::RestoredChunk>(&response);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->text, step.shown) << step.chunk;
  }
  // A session without a restorer passes a final chunk through unchanged.
  d.send(request::Restore{"r", "other", "Morgan", true});
  EXPECT_EQ(d.read_frame(), R"({"type":"restored_chunk","id":"r","text":"Morgan"})");
}

// Browsers close the port on a message from the host over 1 MiB.
TEST_F(RedactionTest, AnAnswerOverTheMessageLimitIsAnErrorAndTheDaemonGoesOn) {
  DaemonProcess d(engine_env());
  // Nothing is scripted, so the server's default answer leaves the text unchanged and it appears
  // twice, taking 1,000,000 bytes. Plain letters need no JSON escaping, so each stays one byte.
  const std::string letters(500'000, 'a');
  // The answer holds the text twice; the id sets its size to the byte.
  const std::string empty_answer = encode_response(
      response::RedactionResult{"", RedactionResult{letters, letters, {}}});
  // The frame around the two texts is 88 bytes with an empty id, which leaves 1,048,576 -
  // 1,000,088 = 48,488 bytes for the id.
  const std::size_t fitting_id = 1'048'576 - empty_answer.size();
  const std::string fits(fitting_id, 'i');
  const std::string over(fitting_id + 1, 'o');

  const std::string at_limit = redact(d, fits, letters);
  // The limit is inclusive: a response of exactly this size still goes out, and one more byte
  // turns it into an error.
  EXPECT_EQ(at_limit.size(), 1'048'576u);
  EXPECT_EQ(at_limit.rfind(R"({"type":"redaction_result")", 0), 0u);

  EXPECT_EQ(redact(d, over, letters),
            R"({"type":"error","id":")" + over +
                R"(","message":"response too large: 1048577 bytes exceeds the 1048576-byte message limit"})");
  EXPECT_TRUE(d.wait_for_log("WARN zerav_daemon: response too large id=\"" + over + "\" bytes=\"1048577\""));
  // The ids use other letters than the text, so a run of "a" in the log could not come from a
  // logged id.
  EXPECT_EQ(d.log().find("aaaa"), std::string::npos);

  // A restored chunk too: originals longer than their replacements make it grow.
  server.push_reply({200, chat_answer(
      R"({"operations":[{"op":"transform","target_text":"Alexandra Konstantinopoulou","replacement":"Zq","restore_in_responses":true}],"provider_safe":true,"intent_preserved":true})")});
  redact(d, "n", "Alexandra Konstantinopoulou", "s2");
  std::string chunk;
  while (chunk.size() < 200'000) chunk += "Zq ";
  // The chunk is 66,667 copies of "Zq ", or 200,001 bytes. Each copy grows from 3 to 28 bytes when
  // restored, about 1.87 million in total, so the request is small but its response is over the
  // limit.
  d.send(request::Restore{"big", "s2", chunk, true});
  EXPECT_EQ(d.read_frame().value_or("").rfind(R"({"type":"error","id":"big","message":"response too large: )", 0), 0u);

  d.send_body(R"({"type":"ping","id":"p"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"p"})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(RedactionTest, ASecondRedactionReplacesTheRestorerAndKnowsBothRedactions) {
  server.push_reply({200, chat_answer(kTwoEntities)});
  server.push_reply({200, chat_answer(
      R"({"operations":[{"op":"transform","target_text":"Bob","replacement":"Sam"}],"provider_safe":true,"intent_preserved":true})")});
  DaemonProcess d(engine_env());
  redact(d, "1", kText);
  EXPECT_EQ(restore(d, "Kim L"), "");  // held back by the first restorer
  redact(d, "2", "Ask Bob.");
  // The held "Kim L" went with the first restorer, so the output starts at "ee". The new restorer
  // knows "Sam" from the second redaction and still knows "Kim Lee" from the first.
  EXPECT_EQ(restore(d, "ee and Sam and Kim Lee."), "ee and Bob and Zo\xC3\xAB M\xC3\xBCller.");
}

TEST_F(RedactionTest, RepairPassAndItsFailures) {
  // "Zoë" lies inside "Zoë Müller", so both operations claim the same bytes and verification
  // rejects the answer.
  const std::string overlapping =
      R"({"operations":[{"op":"transform","target_text":"Zo)" "\xC3\xAB" R"(","replacement":"Kim"},{"op":"transform","target_text":"Zo)" "\xC3\xAB" R"( M)" "\xC3\xBC" R"(ller","replacement":"Kim Lee"}],"provider_safe":true,"intent_preserved":true})";
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    std::size_t requests;
    std::string response_excerpt;
  };
  // Only an answer that fails verification earns a second request. An HTTP error or a response
  // without content ends the redaction after one, and if the repair fails too, the client sees the
  // second error.
  const std::vector<Case> cases = {
      {"repair succeeds", {{200, chat_answer(overlapping)}, {200, chat_answer(kTwoEntities)}}, 2,
       R"("redacted":"Gr)" "\xC3\xBC\xC3\x9F" R"(e von Kim Lee, kim@example.net")"},
      {"both fail", {{200, chat_answer(overlapping)}, {200, chat_answer("{}")}}, 2,
       R"({"type":"error","id":"x","message":"cloud operation verification error: model did not declare provider_safe and intent_preserved"})"},
      {"first exchange fails", {{503, "busy"}}, 1, R"({"type":"error","id":"x","message":"cloud operation HTTP error: )"},
      {"no content", {{200, R"({"choices":[]})"}}, 1,
       R"({"type":"error","id":"x","message":"cloud operation response did not include message content"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps request counts and unused replies from carrying over, so
    // the endpoint in the environment has to be replaced as well.
    FakeChatServer fresh;
    for (const auto& r : c.replies) fresh.push_reply(r);
    Env env = engine_env();
    env["ZERAV_CLOUD_ENDPOINT"] = fresh.url();
    DaemonProcess d(env);
    EXPECT_NE(redact(d, "x", kText).find(c.response_excerpt), std::string::npos);
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests == 2) {
      const auto second = nlohmann::json::parse(requests[1].body)["messages"][1]["content"].get<std::string>();
      // The repair prompt carries the original text, the rejected answer and the reason. Both
      // two-request cases start with the overlapping answer, so one expected reason serves them.
      EXPECT_EQ(second, render_repair_prompt(kText, overlapping,
                                             "cloud operation verification error: overlapping operations"));
    }
  }
}

TEST_F(RedactionTest, TheWarningNamesTheCauseButNotThePrivateText) {
  // This is set as the default reply because the failed verification triggers a repair request,
  // which must get the same bad answer.
  server.set_default_reply({200, chat_answer(
      R"({"operations":[{"op":"transform","target_text":"123-45-6789","replacement":"900-00-0000"}],"provider_safe":true,"intent_preserved":true})")});
  DaemonProcess d(engine_env());
  EXPECT_EQ(redact(d, "w", "nothing private"),
            R"({"type":"error","id":"w","message":"cloud operation verification error: target_text not found: 123-45-6789"})");
  ASSERT_TRUE(d.wait_for_log("redaction failed"));
  const std::string log = d.log();
  // The client's error quotes the target text, while the log gives only its length, 11 bytes for
  // "123-45-6789".
  EXPECT_NE(log.find("WARN zerav_daemon: redaction failed error=\"cloud operation verification error: target_text not found: <11 bytes>\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("123-45"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-test-secret"), std::string::npos) << log;
}

TEST_F(RedactionTest, TheAccessTokenIsTheCredentialWhenItHasContent) {
  DaemonProcess d(engine_env());
  d.send(request::Redact{"t", "hello", "s", std::string("  user-token")});
  d.read_frame();
  d.send(request::Redact{"t", "hello", "s", std::string("   ")});
  d.read_frame();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The token is used untrimmed: one space from the scheme and two of its own make three. A token
  // of only spaces counts as absent, and the configured key is used.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer   user-token");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-test-secret");
}

}  // namespace
}  // namespace zerav::testing
