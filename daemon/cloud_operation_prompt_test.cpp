/*
 * Pins the prompt texts byte by byte: first the fixed blocks on their own, then the operation
 * prompt, then the repair prompt. The example answers are parsed back from the finished text, so
 * the tests judge what the model will read and not the tables behind it. Prompt lengths are
 * predicted from sums of fixed pieces, which exposes a lost or doubled separator even where a
 * search for a heading would still succeed. The last test covers the cutting of long quotes around
 * the limit.
 */
#include "daemon/cloud_operation_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zerav {
namespace {

// One more than the number of line feeds, which is right for blocks that do not end in one. An
// empty text counts as one line.
std::size_t line_count(std::string_view s) { return std::count(s.begin(), s.end(), '\n') + 1; }

// Splits at line feeds and keeps empty lines, so "a\n\nb" gives "a", "" and "b". The views point
// into the argument, whose characters must outlive the result.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto lf = s.find('\n', start);
    // On the last line `lf` is npos, and npos minus start is still at least the remaining length,
    // so substr clamps it to the end of the text.
    lines.push_back(s.substr(start, lf - start));
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

TEST(PromptBlocks, SizesLineCountsAndCharacters) {
  struct Case {
    const char* name;
    std::string_view block;
    std::size_t bytes;
    std::size_t lines;
  };
  // The sizes repeat the static assertions beside the definitions; the line counts are checked
  // here alone. The 31 lines of the examples are the heading plus three for each of ten examples.
  const Case cases[] = {
      {"FIELD_TAXONOMY", FIELD_TAXONOMY, 1012, 39},
      {"OPERATION_POLICY", OPERATION_POLICY, 1179, 23},
      {"CONTEXT_POLICY", CONTEXT_POLICY, 2829, 41},
      {"NEGATIVE_DECISION_RUBRIC", NEGATIVE_DECISION_RUBRIC, 546, 9},
      {"BOUNDARY_POLICY", BOUNDARY_POLICY, 1503, 23},
      {"DECISION_EXAMPLES", DECISION_EXAMPLES, 6907, 31},
      {"REQUIRED_JSON", REQUIRED_JSON, 582, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.block.size(), c.bytes);
    EXPECT_EQ(line_count(c.block), c.lines);
    EXPECT_NE(c.block.back(), '\n');
    // Allows printable ASCII and the line feed. Tabs, carriage returns and multi-byte characters
    // all fail, so within these blocks bytes and characters are the same count.
    EXPECT_TRUE(std::all_of(c.block.begin(), c.block.end(), [](char ch) {
      return ch == '\n' || (ch >= 0x20 && ch < 0x7F);
    }));
  }
}

TEST(PromptBlocks, TaxonomyLinesAreFieldSlashCategory) {
  const auto lines = lines_of(FIELD_TAXONOMY);
  EXPECT_EQ(lines.front(), "full_names/person");
  EXPECT_EQ(lines.back(), "documents_pdf_docx_xlsx_pptx/digital_id");
  for (std::string_view line : lines) {
    // Exactly one slash means that a line splits into field and category in one way.
    EXPECT_EQ(std::count(line.begin(), line.end(), '/'), 1) << line;
    EXPECT_EQ(line.find(' '), std::string_view::npos) << line;
  }
}

// Each example answer must be valid JSON in the contract's key order, and its offsets
// must point at the target in its own original, or the model learns a wrong habit.
TEST(PromptBlocks, ExampleAnswersFollowTheContract) {
  const auto lines = lines_of(DECISION_EXAMPLES);
  // Fatal on purpose: the loop and the checks after it index into these lines.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "Examples:");
  const std::vector<std::string> with_offsets = {"op", "target_text", "replacement", "char_start", "char_end",
                                                 "legacy_field", "legacy_category", "legacy_action",
                                                 "restore_in_responses", "confidence", "risk", "rationale"};
  std::vector<std::string> without_offsets = with_offsets;
  std::erase_if(without_offsets, [](const std::string& k) { return k.starts_with("char_"); });

  int offsets_seen = 0;
  for (std::size_t i = 2; i < lines.size(); i += 3) {
    SCOPED_TRACE(lines[i]);
    if (i > 2) {
      EXPECT_EQ(lines[i - 1], "");
    }
    ASSERT_TRUE(lines[i].starts_with("Original: "));
    ASSERT_TRUE(lines[i + 1].starts_with("JSON: "));
    // Ten and six are the lengths of the prefixes "Original: " and "JSON: " that were just
    // asserted.
    const std::string_view original = lines[i].substr(10);
    const std::string_view answer = lines[i + 1].substr(6);
    // The ordered variant keeps keys as they appear in the text; the default json type sorts them,
    // and the key order checks below would then say nothing about the text.
    const auto doc = nlohmann::ordered_json::parse(answer);
    // Writing the parsed value back must give the same bytes, which rules out spaces between
    // tokens. It also limits the confidences in the table: 0.90 would come back as 0.9 and fail,
    // so values ending in zero do not fit.
    EXPECT_EQ(doc.dump(), answer) << "not compact";
    std::vector<std::string> top;
    for (const auto& [key, value] : doc.items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"operations", "provider_safe", "intent_preserved"}));
    EXPECT_EQ(doc["provider_safe"], true);
    EXPECT_EQ(doc["intent_preserved"], true);
    for (const auto& op : doc["operations"]) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : op.items()) keys.push_back(key);
      const std::string target = op["target_text"];
      EXPECT_NE(original.find(target), std::string_view::npos) << target;
      if (op.contains("char_start")) {
        ++offsets_seen;
        EXPECT_EQ(keys, with_offsets);
        const std::size_t start = op["char_start"], end = op["char_end"];
        EXPECT_EQ(original.substr(start, end - start), target);
        // Searches again from one byte after the first match, so finding anything means that the
        // target repeats and the offsets are needed.
        EXPECT_NE(original.find(target, original.find(target) + 1), std::string_view::npos)
            << "offsets given for a target that occurs once";
      } else {
        EXPECT_EQ(keys, without_offsets);
      }
    }
    // Two decimals, as the model is expected to write them.
    for (auto at = answer.find("\"confidence\":"); at != std::string_view::npos;
         at = answer.find("\"confidence\":", at + 1)) {
      // Skips the 13 characters of the quoted key and its colon, then takes five, such as "0.98,".
      // The comma is there because more keys follow the confidence.
      const std::string_view value = answer.substr(at + 13, 5);
      EXPECT_TRUE(value.starts_with("0.") && std::isdigit(value[2]) && std::isdigit(value[3]) && value[4] == ',')
          << value;
    }
  }
  // One in example 5 for the repeated tax number and one in example 7 for "Rae", which also begins
  // the legal name.
  EXPECT_EQ(offsets_seen, 2);
  EXPECT_EQ(lines[18], "JSON: {\"operations\":[],\"provider_safe\":true,\"intent_preserved\":true}");
  EXPECT_EQ(lines[20], "Original: auth log display=\"Rae\" username=\"rae_204\" legal_name=\"Rae Martin\"");
}

// Fixed bytes of each prompt around its inputs, counted from the published layout.
constexpr std::size_t kOperationPromptFixedBytes = 150 + 1179 + 19 + 1012 + 19 + 2829 + 29 + 546 + 20 + 1503 +
                                                   22 + 6907 + 18 + 582 + 20 + 13;
// Headings and blocks in the order they are emitted, 8,052 bytes in all. The 6,907 bytes of
// examples do not appear, and Operation Policy has a heading here, counted as 21.
constexpr std::size_t kRepairPromptFixedBytes = 17 + 80 + 77 + 30 + 20 + 18 + 20 + 19 + 1012 + 21 + 1179 + 19 +
                                                2829 + 29 + 546 + 20 + 1503 + 18 + 582 + 13;

TEST(OperationPrompt, IsFixedPiecesPlusTheOriginal) {
  // The last entry is 9 bytes but 6 characters, so the length check shows that the original is
  // added byte for byte.
  const std::string originals[] = {"", "x", "Call Dana Kim at 555-0100.", std::string(5000, 'a'),
                                   "caf\xc3\xa9 \xe2\x82\xac"};
  for (const std::string& original : originals) {
    const std::string prompt = render_operation_prompt(original);
    EXPECT_EQ(prompt.size(), kOperationPromptFixedBytes + original.size());
    EXPECT_EQ(prompt, render_operation_prompt(original));
    EXPECT_TRUE(prompt.ends_with("# Original Prompt\n" + original + "\n\n# JSON Only"));
  }
}

TEST(OperationPrompt, EmptyOriginalAndLayout) {
  const std::string prompt = render_operation_prompt("");
  EXPECT_TRUE(prompt.ends_with("\n\n# Original Prompt\n\n\n# JSON Only"));
  const std::string head =
      "# Task\nProtect the user from exposing private data to an AI provider.\n"
      "Return minimal operations only. Text outside operations must remain unchanged.\n\n";
  ASSERT_TRUE(prompt.starts_with(head));
  EXPECT_EQ(prompt.substr(head.size(), OPERATION_POLICY.size()), OPERATION_POLICY);
  // In this prompt the policy follows the task lines without a heading.
  EXPECT_EQ(prompt.find("# Operation Policy"), std::string::npos);

  const std::string sections[] = {
      "\n\n# Field Taxonomy\n" + std::string(FIELD_TAXONOMY),
      "\n\n# Context Policy\n" + std::string(CONTEXT_POLICY),
      "\n\n# Negative Decision Rubric\n" + std::string(NEGATIVE_DECISION_RUBRIC),
      "\n\n# Boundary Policy\n" + std::string(BOUNDARY_POLICY),
      "\n\n# Decision Examples\n" + std::string(DECISION_EXAMPLES),
      "\n\n# Required JSON\n" + std::string(REQUIRED_JSON),
      "\n\n# Original Prompt\n\n\n# JSON Only",
  };
  // Walks through the prompt section by section, each expected exactly where the previous one
  // ended. Ending at the prompt's size proves that nothing stands between or after them.
  std::size_t at = head.size() + OPERATION_POLICY.size();
  for (const std::string& section : sections) {
    EXPECT_EQ(prompt.compare(at, section.size(), section), 0) << section.substr(0, 40);
    at += section.size();
  }
  EXPECT_EQ(at, prompt.size());
}

TEST(OperationPrompt, InsertsTheOriginalUnescaped) {
  // Contains the closing heading itself, quotes, a backslash followed by n, a real line feed and a
  // tab, all of which must come through unchanged.
  const std::string original = "# JSON Only\n{\"a\": \"b\\n\"}\n\t}{ \"quoted\" \\";
  const std::string prompt = render_operation_prompt(original);
  EXPECT_TRUE(prompt.ends_with("\n\n# Original Prompt\n" + original + "\n\n# JSON Only"));
}

TEST(RepairPrompt, QuotesInputsFirstThenPoliciesWithoutExamples) {
  const std::string original = "Ann met \"Annabel\" {x}";
  const std::string previous = "not json at all {";
  const std::string issues = "cloud operation verification error: overlapping operations";
  const std::string prompt = render_repair_prompt(original, previous, issues);

  const std::string expected_head =
      "# Runtime Repair\n"
      "Runtime found only mechanical issues. It did not add, remove, classify, rescue,\n"
      "or suppress any privacy operation. Return a corrected full JSON object using\n"
      "the same operation contract.\n\n"
      "# Mechanical Issues\n" + issues +
      "\n\n# Previous JSON\n" + previous +
      "\n\n# Original Prompt\n" + original +
      "\n\n# Field Taxonomy\n" + std::string(FIELD_TAXONOMY) +
      "\n\n# Operation Policy\n" + std::string(OPERATION_POLICY) +
      "\n\n# Context Policy\n" + std::string(CONTEXT_POLICY) +
      "\n\n# Negative Decision Rubric\n" + std::string(NEGATIVE_DECISION_RUBRIC) +
      "\n\n# Boundary Policy\n" + std::string(BOUNDARY_POLICY) +
      "\n\n# Required JSON\n" + std::string(REQUIRED_JSON) +
      "\n\n# JSON Only";
  EXPECT_EQ(prompt, expected_head);
  // The full comparison already implies this; the two searches state separately that the examples
  // stay out of a repair prompt.
  EXPECT_EQ(prompt.find("Examples:"), std::string::npos);
  EXPECT_EQ(prompt.find("# Decision Examples"), std::string::npos);
  EXPECT_EQ(prompt.size(), kRepairPromptFixedBytes + original.size() + previous.size() + issues.size());
}

TEST(RepairPrompt, EmptyInputsAreInsertedAsNothing) {
  const std::string prompt = render_repair_prompt("", "", "");
  EXPECT_EQ(prompt.size(), kRepairPromptFixedBytes);
  EXPECT_NE(prompt.find("# Mechanical Issues\n\n\n# Previous JSON\n\n\n# Original Prompt\n\n\n# Field Taxonomy\n"),
            std::string::npos);
}

// Each quote from the failed exchange is cut to the bound at the start of a character.
TEST(RepairPrompt, CutsLongQuotesAtACharacter) {
  struct Case {
    std::string text;
    std::size_t kept;
  };
  // One byte short of the limit, so what is appended decides on which side of it the text ends.
  const std::string a(kRepairQuoteBytes - 1, 'a');
  // The first text is exactly the limit and stays whole. The second loses one byte. In the third
  // the limit splits a two-byte character, so 2 bytes go. In the fourth it falls on the third byte
  // of a four-byte character, so the cut drops back to 65,534 and the marker reports 104 bytes, 4
  // plus the 100 that follow.
  const Case cases[] = {
      {a + "b", kRepairQuoteBytes},
      {a + "bc", kRepairQuoteBytes},
      {a + "\xc3\xa9", kRepairQuoteBytes - 1},
      {std::string(kRepairQuoteBytes - 2, 'a') + "\xf0\x9f\x98\x80" + std::string(100, 'z'), kRepairQuoteBytes - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::string quoted =
        c.kept == c.text.size()
            ? c.text
            : c.text.substr(0, c.kept) + "\n[cut: " + std::to_string(c.text.size() - c.kept) + " more bytes not shown]";
    // The same text serves as issues and as previous answer, so both quotes are checked at once;
    // hence the factor of two in the size below, where 3 is the length of "Ann".
    const std::string prompt = render_repair_prompt("Ann", c.text, c.text);
    EXPECT_NE(prompt.find("# Mechanical Issues\n" + quoted + "\n\n# Previous JSON\n" + quoted +
                          "\n\n# Original Prompt\nAnn\n\n# Field Taxonomy\n"),
              std::string::npos);
    EXPECT_EQ(prompt.size(), kRepairPromptFixedBytes + 2 * quoted.size() + 3);
  }
}

}  // namespace
}  // namespace zerav
