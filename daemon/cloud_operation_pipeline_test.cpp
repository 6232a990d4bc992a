/*
 * Checks the redaction pipeline from its pure steps up to its outermost entry. The first tests
 * hand resolved operations straight to the conversion functions and need no model. The later ones
 * run a real engine against a local fake chat server, so the request, the verification, the repair
 * pass and the vault update are exercised together. Request counts show whether a repair was
 * tried, and the vault's contents show that only a successful pass changes it.
 */
#include "daemon/cloud_operation_pipeline.h"

#include <gtest/gtest.h>

#include "daemon/cloud_operation_prompt.h"
#include "tests/support/fake_chat_server.h"

namespace zerav {
namespace {

// With `restore` and `confidence` left out, the operation carries neither, so the pipeline has to
// derive the restore flag and fall back to a confidence of 1.0.
ResolvedOperation op(std::uint64_t start, std::uint64_t end, std::string target, std::string replacement,
                     std::string op_name = "transform", std::string category = "person", std::string action = "redact",
                     std::optional<bool> restore = std::nullopt, std::optional<float> confidence = std::nullopt) {
  OperationProposal p{std::move(op_name), std::move(target), std::move(replacement), std::nullopt, std::nullopt,
                      std::move(category), std::move(action), restore, confidence};
  return ResolvedOperation{std::move(p), start, end};
}

TEST(CategoryFromLegacy, MapsTrimmedExactNamesAndFallsBackToDigitalId) {
  struct Case {
    std::string_view legacy;
    EntityCategory expected;
  };
  // Surrounding whitespace is trimmed but case is kept, so " email\t" matches while "Email" falls
  // back to DigitalId.
  const Case cases[] = {
      {"email", EntityCategory::Email},          {" email\t", EntityCategory::Email},
      {"Email", EntityCategory::DigitalId},      {"digital_id", EntityCategory::DigitalId},
      {"", EntityCategory::DigitalId},           {"date_of_birth", EntityCategory::DateOfBirth},
      {"code_secret", EntityCategory::CodeSecret}, {"medical", EntityCategory::Medical},
      {"unknown", EntityCategory::DigitalId},
  };
  for (const auto& c : cases) EXPECT_EQ(category_from_legacy(c.legacy), c.expected) << c.legacy;
}

TEST(RedactionResultFromResolved, DerivesTheRestoreFlagFromOpAndAction) {
  struct Case {
    std::string op_name;
    std::string action;
    std::optional<bool> flag;
    bool expected;
  };
  // Without a flag, only a transform whose action is not exactly "preserve" is restored; the
  // comparison is case-sensitive, so "Preserve" still gives true. The last two rows show an
  // explicit flag overriding the derived value in both directions.
  const Case cases[] = {
      {"transform", "redact", std::nullopt, true}, {"transform", "preserve", std::nullopt, false},
      {"transform", "Preserve", std::nullopt, true}, {"omit", "redact", std::nullopt, false},
      {"shift", "shift", std::nullopt, false},      {"omit", "redact", true, true},
      {"transform", "redact", false, false},
  };
  for (const auto& c : cases) {
    // A new vault for each case: all of them store the same pair, so one left by an earlier case
    // could answer the lookup of "Bea" below.
    SessionVault vault;
    std::vector<ResolvedOperation> ops;
    ops.push_back(op(0, 3, "Ann", "Bea", c.op_name, "person", c.action, c.flag));
    const auto result = redaction_result_from_resolved("Ann", std::move(ops), vault);
    ASSERT_EQ(result.entities.size(), 1u);
    EXPECT_EQ(result.entities[0].restore_in_responses, c.expected) << c.op_name << "/" << c.action;
    EXPECT_EQ(vault.get_original("Bea").has_value(), c.expected);
  }
}

TEST(RedactionResultFromResolved, ReplacesByteRangesAndListsEntitiesInTextOrder) {
  // "é" is two bytes: spans are byte offsets into the original text.
  const std::string text = "\xC3\xA9 Ann met Ann at ann@x.org";
  std::vector<ResolvedOperation> ops;
  // The two bytes of "é" and a space put the first "Ann" at 3 to 6, end exclusive; the second is
  // at 11 to 14 and the address at 18 to 27, the end of the text. The operations must be in this
  // order, because the redacted text is built front to back.
  ops.push_back(op(3, 6, "Ann", "Bea"));
  ops.push_back(op(11, 14, "Ann", "Cy", "transform", "person", "redact", std::nullopt, 0.5f));
  ops.push_back(op(18, 27, "ann@x.org", "", "omit", " email ", "redact", true));
  SessionVault vault;
  const auto r = redaction_result_from_resolved(text, std::move(ops), vault);
  EXPECT_EQ(r.original, text);
  EXPECT_EQ(r.redacted, "\xC3\xA9 Bea met Cy at ");
  ASSERT_EQ(r.entities.size(), 3u);
  EXPECT_EQ(r.entities[0], (Entity{{3, 6}, EntityCategory::Person, "Ann", "Bea", 1.0f, DetectionSource::Model, true}));
  EXPECT_EQ(r.entities[1], (Entity{{11, 14}, EntityCategory::Person, "Ann", "Cy", 0.5f, DetectionSource::Model, true}));
  EXPECT_EQ(r.entities[2], (Entity{{18, 27}, EntityCategory::Email, "ann@x.org", "", 1.0f, DetectionSource::Model, true}));
  EXPECT_EQ(vault.get_original("Bea"), "Ann");
  EXPECT_EQ(vault.get_original("Cy"), "Ann");
  // Stored from last to first: the earlier occurrence's pair is the one kept by original.
  EXPECT_EQ(vault.original_to_fake().find("Ann")->second.fake, "Bea");
  // An empty replacement asked to be restored is stored as it is.
  EXPECT_EQ(vault.get_original(""), "ann@x.org");
}

class RedactTextTest : public ::testing::Test {
 protected:
  CloudOperationEngine engine() {
    auto e = CloudOperationEngine::create(CloudOperationConfig{server.url(), "m", std::string("key"), 5000, 0.9f});
    EXPECT_TRUE(e);
    return std::move(*e);
  }

  // GoogleTest constructs the fixture anew for each test, so scripted replies, request count and
  // vault entries don't carry over.
  FakeChatServer server;
  SessionVault vault;
  const std::string text = "My name is Ann Lee.";
  const std::string good = R"({"operations":[{"op":"transform","target_text":"Ann Lee","replacement":"Bo Ray","legacy_category":"person"}],"provider_safe":true,"intent_preserved":true})";
  // "Ann" covers bytes 11 to 14 of `text` and "Ann Lee" 11 to 18, so the two ranges collide and
  // verification fails, which sets off the repair pass.
  const std::string overlapping = R"({"operations":[{"op":"transform","target_text":"Ann","replacement":"Bo"},{"op":"transform","target_text":"Ann Lee","replacement":"Bo Ray"}],"provider_safe":true,"intent_preserved":true})";
  const std::string undeclared = R"({"operations":[]})";
};

// No reply is scripted, so the server's default answer is used; it passes verification at the
// first try, hence a single request.
TEST_F(RedactTextTest, CleanTextTakesOneRequestAndLeavesTheVaultAlone) {
  auto r = redact_text(engine(), text, vault, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->redacted, text);
  EXPECT_TRUE(r->entities.empty());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(vault.all_fakes().empty());
}

TEST_F(RedactTextTest, RepairPassQuotesTheFirstAnswerAndTheIssue) {
  // The added spaces and line feed show that the repair prompt quotes the answer as received,
  // without trimming it.
  const std::string first = "  " + overlapping + "\n";
  server.push_reply({200, chat_answer(first)});
  server.push_reply({200, chat_answer(good)});
  auto r = redact_text(engine(), text, vault, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->redacted, "My name is Bo Ray.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto repair = render_repair_prompt(text, first, "cloud operation verification error: overlapping operations");
  // The prompt travels as a JSON string, with its quotes and line feeds escaped, so the search is
  // for its serialized form and not the raw text.
  EXPECT_NE(requests[1].body.find(nlohmann::json(repair).dump()), std::string::npos);
  EXPECT_EQ(vault.get_original("Bo Ray"), "Ann Lee");
}

TEST_F(RedactTextTest, FailuresReportTheLastErrorAndStoreNothing) {
  struct Case {
    std::vector<ScriptedReply> replies;
    std::size_t requests;
    std::string error;
  };
  // A rejected answer leads to a second request, whose own error is the one reported, be it a
  // failed verification or status 500. The 401 fails the first exchange itself, and an Http error
  // is not repaired, so that case stops at one request.
  const std::vector<Case> cases = {
      {{{200, chat_answer(overlapping)}, {200, chat_answer(undeclared)}},
       2,
       "cloud operation verification error: model did not declare provider_safe and intent_preserved"},
      {{{200, chat_answer(overlapping)}, {500, "oops"}}, 2, "cloud operation HTTP error: "},
      {{{401, "no"}}, 1, "cloud operation HTTP error: "},
      {{{200, chat_answer("no braces here")}, {200, chat_answer(R"({"operations":[{"op":"transform","target_text":"Zed","replacement":"Q"}],"provider_safe":true,"intent_preserved":true})")}},
       2,
       "cloud operation verification error: target_text not found: Zed"},
  };
  for (const auto& c : cases) {
    FakeChatServer fresh;
    for (const auto& reply : c.replies) fresh.push_reply(reply);
    auto e = CloudOperationEngine::create(CloudOperationConfig{fresh.url(), "m", std::string("key"), 5000, 0.9f});
    ASSERT_TRUE(e);
    SessionVault v;
    // With one pair stored beforehand, a final count of 1 shows that the failure neither added
    // pairs nor cleared the vault.
    v.store_mapping_with_restore("x", "y", EntityCategory::Person, true);
    auto r = redact_text(*e, text, v, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    EXPECT_EQ(fresh.request_count(), c.requests);
    EXPECT_EQ(v.all_fakes().size(), 1u);
  }
}

TEST(RedactWithEngine, WithoutAnEngineAnswersTheReasonAndKeepsUserTextOutOfTheLogText) {
  SessionVault vault;
  const EngineOrReason none = std::string("cloud_operation selected but ZERAV_CLOUD_MODEL is missing");
  auto r = redact_with_engine(none, "text", vault, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cloud_operation selected but ZERAV_CLOUD_MODEL is missing");
  EXPECT_EQ(r.error().log_text, r.error().message);

  FakeChatServer server;
  // Set as the default reply because the failed verification causes a repair request, which must
  // get the same answer: the target does not occur in "no number" either time.
  server.set_default_reply({200, chat_answer(R"({"operations":[{"op":"transform","target_text":"555-12-3456","replacement":"x"}],"provider_safe":true,"intent_preserved":true})")});
  auto engine = CloudOperationEngine::create(CloudOperationConfig{server.url(), "m", std::string(), 5000, 0.9f});
  ASSERT_TRUE(engine);
  auto failed = redact_with_engine(EngineOrReason(std::move(*engine)), "no number", vault, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cloud operation verification error: target_text not found: 555-12-3456");
  // The quoted target "555-12-3456" is 3 + 1 + 2 + 1 + 4 = 11 bytes; the message keeps it, the log
  // text only its length.
  EXPECT_EQ(failed.error().log_text, "cloud operation verification error: target_text not found: <11 bytes>");
}

}  // namespace
}  // namespace zerav
