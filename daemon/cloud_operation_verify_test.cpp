/*
 * Tests how a model's answer is turned into byte ranges of the user's text, and what is reported
 * when that fails. Small builders assemble answers as JSON text, so a row states only the part
 * under test. The table test sends each row through reading and resolving together, then compares
 * either the ordered ranges or the error's display text. The other tests call the reader alone for
 * field errors, null members and deadlines, and the last one checks which proposal fields survive
 * and what the log text leaves out. The tests share only constants and pure helpers, so they can
 * run in any order.
 */
#include "daemon/cloud_operation_verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace zerav {
namespace {

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A transform proposal; `extra` is spliced in after the replacement (",\"char_start\":3").
std::string op(std::string_view target, std::string_view replacement, std::string_view extra = "") {
  // Doubled braces are literal braces to fmt. The arguments are pasted in without JSON escaping,
  // so a target or replacement holding a quote or backslash would break the answer; raw UTF-8
  // bytes are fine. A non-empty `extra` must bring its own leading comma.
  return fmt::format(R"({{"op":"transform","target_text":"{}","replacement":"{}"{}}})", target, replacement, extra);
}

// Wraps ready-made proposals, separated by commas, in an answer whose two declarations are both
// true, so a row built with it gets past the declaration check. An empty argument gives an empty
// operations array.
std::string answer(std::string_view operations) {
  return fmt::format(R"({{"operations":[{}],"provider_safe":true,"intent_preserved":true}})", operations);
}

// Joins two proposals for use inside `answer`. The result is again a comma-separated list, so
// nesting the call gives three, as the sorting row does.
std::string two(std::string_view a, std::string_view b) { return std::string(a) + "," + std::string(b); }

// The number stands at bytes 18 to 28 and again at 60 to 70, which makes it ambiguous without a
// usable hint. A `char_start` of 19 is 1 byte from the first and 58 is 2 bytes from the second, so
// both resolve; 40 is 22 and 20 bytes away, and the row expects a refusal.
constexpr std::string_view kTaxText = "Use vendor tax ID 12-3456789, not the old invoice reference 12-3456789.";
// The three prefixes must keep their trailing colon and space: the table loop recognises a bare
// prefix by that ending and then compares only the start of the message.
constexpr std::string_view kVerification = "cloud operation verification error: ";
constexpr std::string_view kJson = "cloud operation JSON error: ";
constexpr std::string_view kParse = "cloud operation parse error: ";

// One row of the table test. The defaulted members come last so that a successful row can stop
// after its spans, while a row that sets `min_confidence` has to spell out `error` too, as an
// empty string when success is expected.
struct Case {
  const char* name;
  std::string_view text;
  std::string answer;
  // Compared in order, so the row also fixes the sorting. Empty spans with an empty `error` mean
  // that the answer is accepted and yields no operation.
  Spans spans;                   // expected when `error` is empty
  std::string error = {};        // expected display text; a bare prefix means "starts with"
  // Proposals strictly below this are dropped: 0.9 drops a confidence of 0.5, while 1.0 keeps a
  // confidence of 1. A NaN minimum drops nothing, because comparing with NaN is false.
  float min_confidence = 0.0f;
};

// Gives the complete display text, prefix included, so a row using it or `json_error` is matched
// exactly and not by its beginning.
std::string verification(std::string_view cause) { return std::string(kVerification) + std::string(cause); }
std::string json_error(std::string_view cause) { return std::string(kJson) + std::string(cause); }

// An answer with nothing to do whose unknown member `n` nests `levels` arrays.
std::string nested(int levels) {
  // The enclosing object counts as a level too, so 127 arrays make the 128 levels that are
  // accepted and 128 arrays make 129. The object's opening takes 5 bytes, which puts the 128th
  // bracket at column 5 + 128 = 133, the column the error row expects.
  return R"({"n":)" + std::string(levels, '[') + std::string(levels, ']') +
         R"(,"operations":[],"provider_safe":true,"intent_preserved":true})";
}

// Each row runs the whole path from answer text to sorted ranges. When adding a row with several
// faults, remember that its expected error also fixes which check comes first.
TEST(VerifyRawOperations, Cases) {
  // In "Call Dana Kim." the name starts after 5 bytes and is 8 long, hence the recurring range 5
  // to 13. In "Dana Kim called." it is 0 to 8, which overlaps "Dana" at 0 to 4; " Kim" at 4 to 8
  // only touches "Dana" and is allowed.
  const std::string dana = op("Dana Kim", "Alex Rivera");
  // Builds 20000 array elements for a large unknown member. Each holds an object with a known key,
  // `op`, which must not be taken for a proposal at that depth.
  std::string notes;
  for (int i = 0; i < 20000; ++i) notes += R"([1,2.5,null,true,{"op":"x"}],)";
  // Removes the last separator. A comma before the closing bracket is a syntax error to this
  // reader, as the row with `[1,]` shows.
  notes.pop_back();
  // Columns count bytes from 1. The answer holding `dana` is 133 bytes, so in the row that adds a
  // space and a brace, the brace is at 135. That brace is also the last one, so the range from
  // first to last brace still includes it and fails; a trailing "x" lies outside that range and
  // the answer is accepted. For offsets, in "aaaa" a hint of 1 is 1 byte from both candidates 0
  // and 2, and the earlier wins. In the accented text the hint 7 is 3 bytes from the first "Ng" at
  // 10 and 12 from the second at 19.
  const Case cases[] = {
      // Reading the answer.
      {"empty list", "Hello.", R"({"operations":[],"provider_safe":true,"intent_preserved":true})", {}},
      {"blanks around", "Call Dana Kim.", " \n\t" + answer(dana) + "\u00a0\n", {{5, 13}}},
      {"prose around", "Call Dana Kim.", "Here you go: " + answer(dana) + " Hope this helps.", {{5, 13}}},
      {"fenced", "Call Dana Kim.", "```json\n" + answer(dana) + "\n```", {{5, 13}}},
      {"stray brace before", "Call Dana Kim.", "Use {braces}: " + answer(dana), {}, std::string(kJson)},
      {"stray brace after", "Call Dana Kim.", answer(dana) + " done}", {}, std::string(kJson)},
      {"prose without braces", "Hi.", "I found nothing private here.", {}, std::string(kParse)},
      {"last brace before first", "Hi.", "} nothing {", {}, std::string(kParse)},
      {"braces around non-JSON", "Hi.", "Sure: {not json at all}", {}, std::string(kJson)},
      {"operations absent", "Hi.", R"({"provider_safe":true,"intent_preserved":true})", {}},
      {"unknown keys ignored", "Call Dana Kim.",
       R"({"note":1,"operations":[{"op":"shift","target_text":"Dana Kim","replacement":"X","risk":"r",)"
       R"("legacy_field":"full_names","rationale":null}],"provider_safe":true,"intent_preserved":true})",
       {{5, 13}}},
      // The answer is judged once read to its end: a syntax error anywhere first, then
      // the fields in their order and proposals by index, whatever the order of members.
      {"repeated operations", "Call Dana Kim.",
       R"({"operations":[],"operations":[)" + dana + R"(],"provider_safe":true,"intent_preserved":true})", {},
       json_error("duplicate field `operations`")},
      {"repetition after a bad proposal", "Hi.",
       R"({"operations":[{"op":1}],"operations":[],"provider_safe":true,"intent_preserved":true})", {},
       json_error("duplicate field `operations`")},
      {"escaped key repeats op", "Call Dana Kim.",
       answer(R"({"op":"omit","\u006fp":"shift","target_text":"Dana Kim","replacement":"A"})"), {},
       json_error("operations[0]: duplicate field `op`")},
      {"known names inside unknown members", "Call Dana Kim.",
       R"({"risk":1,"risk":[2],"notes":{"operations":5,"provider_safe":"no","op":[]},"operations":[)" + dana +
           R"(],"provider_safe":true,"intent_preserved":true})",
       {{5, 13}}},
      {"field order over member order", "Call Dana Kim.",
       answer(R"({"confidence":"high","replacement":"A","target_text":"Dana Kim","op":5})"), {},
       json_error("operations[0]: invalid type: integer, expected a string for field `op`")},
      {"lowest proposal first", "Call Dana Kim.",
       answer(two(two(dana, R"({"op":"omit","target_text":"x"})"), R"({"op":1})")), {},
       json_error("operations[1]: missing field `replacement`")},
      {"operations before an earlier flag", "Hi.",
       R"({"provider_safe":"yes","operations":[{"op":1}],"intent_preserved":true})", {},
       json_error("operations[0]: invalid type: integer, expected a string for field `op`")},
      {"later syntax error over a field error", "Hi.",
       R"({"operations":[{"op":1}],"provider_safe":true,"intent_preserved":true,"n":[1,]})", {},
       json_error("expected value at line 1 column 78")},
      {"minus zero offset", "Call Dana Kim.", answer(op("Dana Kim", "A", R"(,"char_start":-0)")), {},
       json_error("operations[0]: invalid type: negative integer, expected u64 for field `char_start`")},
      {"128 levels", "Hi.", nested(127), {}},
      {"129 levels", "Hi.", nested(128), {}, json_error("recursion limit exceeded at line 1 column 133")},
      {"bytes after the object", "Call Dana Kim.", answer(dana) + "x", {{5, 13}}},
      {"brace after the object", "Call Dana Kim.", answer(dana) + " }", {},
       json_error("trailing characters at line 1 column 135")},
      {"invalid UTF-8 in an unknown member", "Hi.",
       "{\"note\":\"\xff\",\"operations\":[],\"provider_safe\":true,\"intent_preserved\":true}", {},
       json_error("invalid UTF-8 in string at line 1 column 10")},
      {"array around the answer", "Hi.", "[" + answer("") + "]", {}},
      {"large unknown array", "Call Dana Kim.",
       R"({"operations":[)" + dana + R"(],"provider_safe":true,"intent_preserved":true,"notes":[)" + notes + "]}",
       {{5, 13}}},
      // Declarations.
      {"intent_preserved missing", "Hi.", R"({"operations":[],"provider_safe":true})", {},
       verification("model did not declare provider_safe and intent_preserved")},
      {"provider_safe false", "Call Dana Kim.",
       R"({"operations":[],"provider_safe":false,"intent_preserved":true})", {},
       verification("model did not declare provider_safe and intent_preserved")},
      // Per-proposal checks, in their order.
      {"empty target", "Hi.", answer(op("", "x")), {}, verification("operation target_text is empty")},
      {"capital T", "Call Dana Kim.",
       answer(R"({"op":"Transform","target_text":"Dana Kim","replacement":"Alex"})"), {},
       verification("unsupported operation: Transform")},
      {"replacement equals target", "Call Dana Kim.", answer(op("Dana Kim", "Dana Kim")), {},
       verification("replacement contains target_text")},
      {"replacement adds a title", "Call Dana Kim.", answer(op("Dana Kim", "Dr. Dana Kim")), {},
       verification("replacement contains target_text")},
      {"empty replacement", "Call Dana Kim.", answer(op("Dana Kim", "")), {{5, 13}}},
      {"not found", "Call Dana Kim.", answer(op("Zed", "Al")), {}, verification("target_text not found: Zed")},
      {"earlier not-found wins over later bad op", "Call Dana Kim.",
       answer(two(op("Zed", "Al"), R"({"op":"drop","target_text":"Dana","replacement":"x"})")), {},
       verification("target_text not found: Zed")},
      {"earlier bad op wins over later not-found", "Call Dana Kim.",
       answer(two(R"({"op":"drop","target_text":"Dana","replacement":"x"})", op("Zed", "Al"))), {},
       verification("unsupported operation: drop")},
      // Confidence.
      {"low confidence dropped even when not found", "Call Dana Kim.",
       answer(two(op("Zed", "Al", R"(,"confidence":0.5)"), dana)), {{5, 13}}, "", 0.9f},
      {"absent confidence kept", "Call Dana Kim.", answer(dana), {{5, 13}}, "", 0.9f},
      {"confidence at the minimum kept", "Call Dana Kim.", answer(op("Dana Kim", "A", R"(,"confidence":1)")),
       {{5, 13}}, "", 1.0f},
      {"low confidence with unknown op still fails", "Call Dana Kim.",
       answer(R"({"op":"erase","target_text":"Dana Kim","replacement":"x","confidence":0.1})"), {},
       verification("unsupported operation: erase"), 0.9f},
      {"NaN minimum keeps everything", "Call Dana Kim.", answer(op("Dana Kim", "A", R"(,"confidence":0.01)")),
       {{5, 13}}, "", std::nanf("")},
      // Offsets and search.
      {"tax ID exact offsets", kTaxText, answer(op("12-3456789", "98-7654321", R"(,"char_start":18,"char_end":28)")),
       {{18, 28}}},
      {"tax ID exact offsets of the second", kTaxText,
       answer(op("12-3456789", "98-7654321", R"(,"char_start":60,"char_end":70)")), {{60, 70}}},
      {"tax ID char_start only, nearest", kTaxText, answer(op("12-3456789", "98-7654321", R"(,"char_start":19)")),
       {{18, 28}}},
      {"tax ID wrong offsets fall back to nearest", kTaxText,
       answer(op("12-3456789", "98-7654321", R"(,"char_start":58,"char_end":60)")), {{60, 70}}},
      {"tax ID hint too far away", kTaxText, answer(op("12-3456789", "98-7654321", R"(,"char_start":40)")), {},
       verification("ambiguous target_text appears 2 times; model must provide exact offsets: 12-3456789")},
      {"tax ID no offsets", kTaxText, answer(op("12-3456789", "98-7654321")), {},
       verification("ambiguous target_text appears 2 times; model must provide exact offsets: 12-3456789")},
      {"offsets past the end", "Call Dana Kim.", answer(op("Dana Kim", "A", R"(,"char_start":5,"char_end":99)")),
       {{5, 13}}},
      {"whole word picks Ann", "Ann met Annabel", answer(op("Ann", "Bo")), {{0, 3}}},
      {"a near hint wins over the whole-word rule", "Ann met Annabel", answer(op("Ann", "Bo", R"(,"char_start":8)")),
       {{8, 11}}},
      {"hyphen and underscore are word characters", "ab-x ab_y", answer(op("ab", "cd")), {},
       verification("ambiguous target_text appears 2 times; model must provide exact offsets: ab")},
      {"non-overlapping candidates 0 and 2", "aaaa", answer(op("aa", "b")), {},
       verification("ambiguous target_text appears 2 times; model must provide exact offsets: aa")},
      {"tie goes to the earlier candidate", "aaaa", answer(op("aa", "b", R"(,"char_start":1)")), {{0, 2}}},
      {"hint 3 picks candidate 2", "aaaa", answer(op("aa", "b", R"(,"char_start":3)")), {{2, 4}}},
      {"non-ASCII neighbours are boundaries", "\xc3\xa9Ng Ngx", answer(op("Ng", "Zo")), {{2, 4}}},
      // "Ça va? Call Zoë." counted in characters: Zoë is 12..15, bytes 13..17.
      {"character offsets, unique target", "\xc3\x87" "a va? Call Zo\xc3\xab.",
       answer(op("Zo\xc3\xab", "Lee", R"(,"char_start":12,"char_end":15)")), {{13, 17}}},
      // "Ça été Ng, puis Ng." counted in characters: the first Ng is at 7, bytes 10.
      {"character offsets within tolerance", "\xc3\x87" "a \xc3\xa9t\xc3\xa9 Ng, puis Ng.",
       answer(op("Ng", "Lo", R"(,"char_start":7,"char_end":9)")), {{10, 12}}},
      // Overlaps and order.
      {"first name and full name overlap", "Dana Kim called.", answer(two(op("Dana", "Alex"), dana)), {},
       verification("overlapping operations")},
      {"touching spans", "Dana Kim called.", answer(two(op(" Kim", " Rivera"), op("Dana", "Alex"))),
       {{0, 4}, {4, 8}}},
      {"same span twice", "Dana Kim called.", answer(two(dana, op("Dana Kim", "Lee Carter"))), {},
       verification("overlapping operations")},
      {"sorted by start", "Ann, Bo and Cy", answer(two(two(op("Cy", "X"), op("Ann", "Y")), op("Bo", "Z"))),
       {{0, 3}, {5, 7}, {12, 14}}},
  };
  // An ASSERT that fails returns from the whole test, so later rows are not run; a failed EXPECT
  // lets the loop go on.
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, which would otherwise point at the same few lines
    // for every row.
    SCOPED_TRACE(c.name);
    const auto result = verify_raw_operations(c.text, c.answer, c.min_confidence);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails. That matters here, since
      // `error()` may be called only on a result that holds no value.
      ASSERT_TRUE(result.has_value()) << result.error().display();
      Spans spans;
      for (const ResolvedOperation& r : *result) {
        spans.emplace_back(r.start, r.end);
        // Ties the range to the bytes it covers, apart from the expected numbers: in "Ann met
        // Annabel" the range 8 to 11 must read "Ann". It also catches character counts returned in
        // place of byte offsets.
        EXPECT_EQ(c.text.substr(r.start, r.end - r.start), r.proposal.target_text);
      }
      EXPECT_EQ(spans, c.spans);
    } else {
      // Has to stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(result.has_value());
      const std::string display = result.error().display();
      // "Starts with" also demands some text after the prefix, so an error with an empty cause
      // fails the row. A message such as "target_text not found: Zed" has a colon inside but does
      // not end with one, so it is compared in full.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(display.starts_with(c.error) && display.size() > c.error.size()) << display;
      } else {
        EXPECT_EQ(display, c.error);
      }
    }
  }
}

// Field errors make the answer unreadable; the message names the field and never
// repeats the answer's text.
TEST(ReadOperationResponse, FieldErrors) {
  // The rows cover null, absent, mistyped, negative, fractional and repeated members. Null is an
  // error for the string fields, `legacy_action` included, although that field may be left out.
  const struct {
    std::string proposal;
    std::string_view field;
  } cases[] = {
      {R"({"op":null,"target_text":"secret-a","replacement":"x"})", "op"},
      {R"({"target_text":"secret-a","replacement":"x"})", "op"},
      {R"({"op":"omit","target_text":7,"replacement":"x"})", "target_text"},
      {R"({"op":"omit","target_text":"secret-a"})", "replacement"},
      {R"({"op":"omit","target_text":"secret-a","replacement":"x","char_start":-1})", "char_start"},
      {R"({"op":"omit","target_text":"secret-a","replacement":"x","char_end":2.5})", "char_end"},
      {R"({"op":"omit","target_text":"secret-a","replacement":"x","legacy_category":5})", "legacy_category"},
      {R"({"op":"omit","target_text":"secret-a","replacement":"x","legacy_action":null})", "legacy_action"},
      {R"({"op":"omit","target_text":"secret-a","replacement":"x","restore_in_responses":"yes"})",
       "restore_in_responses"},
      {R"({"op":"omit","target_text":"secret-a","replacement":"x","confidence":"high"})", "confidence"},
      {R"({"op":"omit","op":"shift","target_text":"secret-a","replacement":"x"})", "op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposal);
    // The leading words make the read of the whole text fail, so the error checked here comes from
    // the second try, from the first brace through the last. It must be `Json`, not `Parse`, since
    // there were braces to try.
    const auto result = read_operation_response("Result: " + answer(c.proposal));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CloudOperationError::Kind::Json);
    // The backticks are part of the search. Without them `op` would also be found in the
    // "operations[0]" that starts such messages, and the check would pass whichever field was
    // named.
    EXPECT_NE(result.error().cause().find(fmt::format("`{}`", c.field)), std::string::npos) << result.error().cause();
    EXPECT_EQ(result.error().cause().find("secret-a"), std::string::npos);
  }
  // Wrong types at the top level are reading errors, unlike absent members: the table accepts an
  // answer without `operations` and reports a missing declaration as a verification error. Null
  // does not count as absent here.
  const std::string_view bad_top[] = {
      R"({"operations":null,"provider_safe":true,"intent_preserved":true})",
      R"({"operations":{},"provider_safe":true,"intent_preserved":true})",
      R"({"operations":[],"provider_safe":"true","intent_preserved":true})",
      R"({"operations":[],"provider_safe":true,"intent_preserved":null})",
      R"({"operations":["Dana"],"provider_safe":true,"intent_preserved":true})",
  };
  for (std::string_view text : bad_top) {
    const auto result = read_operation_response(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().kind(), CloudOperationError::Kind::Json) << text;
  }
}

TEST(ReadOperationResponse, ReadsEveryFieldAndTreatsNullAsAbsent) {
  // Sets every proposal field plus one unknown key. The confidence is written as the integer 1 and
  // must still be read as a float.
  const auto full = read_operation_response(answer(
      R"({"op":"shift","target_text":"t","replacement":"r","char_start":3,"char_end":4,"legacy_category":"financial",)"
      R"("legacy_action":"shift","restore_in_responses":false,"confidence":1,"legacy_field":"x"})"));
  ASSERT_TRUE(full.has_value()) << full.error().display();
  // Filled by position, so it follows the declaration order of `OperationProposal`; a field
  // inserted in the middle there would shift these values.
  const OperationProposal expected{"shift", "t", "r", 3, 4, "financial", "shift", false, 1.0f};
  // The defaulted equality compares all members, so one that is lost or swapped in reading fails
  // here.
  EXPECT_EQ(full->operations, std::vector<OperationProposal>{expected});
  // Both flags default to false, so finding them true shows that they were read from the answer.
  EXPECT_TRUE(full->provider_safe && full->intent_preserved);

  // Null is allowed for the optional members only. The empty replacement is read as a value and
  // does not count as a missing field.
  const auto nulls = read_operation_response(answer(
      R"({"op":"omit","target_text":"t","replacement":"","char_start":null,"char_end":null,)"
      R"("restore_in_responses":null,"confidence":null})"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().display();
  const OperationProposal bare{"omit", "t", ""};
  EXPECT_EQ(nulls->operations, std::vector<OperationProposal>{bare});
}

TEST(ReadOperationResponse, StopsAtThePassedDeadline) {
  // Already past when the reading starts, so the outcome does not depend on how fast the machine
  // is.
  const ExchangeDeadline passed{std::chrono::steady_clock::now() - std::chrono::milliseconds(1),
                                CloudOperationError::http("timed out")};
  // Covers a plain answer, one that needs the brace search, and text without braces. The last
  // would normally give a `Parse` error, so the expired deadline must win over that too.
  const std::string answers[] = {answer(op("Dana Kim", "A")), "Sure: " + answer(""), "no braces", ""};
  for (const std::string& text : answers) {
    const auto late = read_operation_response(text, passed);
    ASSERT_FALSE(late.has_value()) << text;
    // Compares the whole error, not just its kind: the reader must hand back the error that came
    // with the deadline.
    EXPECT_EQ(late.error(), passed.timed_out) << text;
  }
  // The counterpart: with an hour left, the first of the same answers reads, so the failures above
  // come from the deadline and not from the text.
  const ExchangeDeadline ahead{std::chrono::steady_clock::now() + std::chrono::hours(1)};
  EXPECT_TRUE(read_operation_response(answers[0], ahead).has_value());
}

TEST(VerifyRawOperations, KeepsProposalFieldsAndHidesQuotedTextFromTheLog) {
  // The confidence of 0.75 is above the 0.5 minimum, so the proposal stays. The blanks around "
  // email " are there to show that the category is passed on untrimmed.
  const auto ok = verify_raw_operations(
      "Mail ann@example.com now",
      answer(R"({"op":"transform","target_text":"ann@example.com","replacement":"x@example.org",)"
             R"("legacy_category":" email ","legacy_action":"redact","restore_in_responses":true,"confidence":0.75})"),
      0.5f);
  ASSERT_TRUE(ok.has_value());
  // Must stop the test on a wrong size, since the next check indexes element 0.
  ASSERT_EQ(ok->size(), 1u);
  // "Mail " is 5 bytes and the address 15, giving 5 to 20. The proposal's own offsets stay empty:
  // the resolved range goes into `start` and `end` and is not written back. The extra parentheses
  // keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((*ok)[0], (ResolvedOperation{{"transform", "ann@example.com", "x@example.org", std::nullopt, std::nullopt,
                                          " email ", "redact", true, 0.75f},
                                         5, 20}));

  // The text holds "Dana Kim" but not the longer name, so nothing matches.
  const auto missing = verify_raw_operations("Call Dana Kim.", answer(op("Dana Kimball", "A")), 0.0f);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), verification("target_text not found: Dana Kimball"));
  // The display text, which can go back to the model, quotes the target; the log text must not
  // carry any of it, yet must keep the fixed wording so that the log still tells what failed.
  EXPECT_EQ(missing.error().log_text().find("Dana"), std::string::npos) << missing.error().log_text();
  EXPECT_NE(missing.error().log_text().find("target_text not found: "), std::string::npos);
}

}  // namespace
}  // namespace zerav
