#include "tools/local_engine/prompt_text.h"

#include <gtest/gtest.h>

#include "daemon/cloud_operation_prompt.h"

namespace zerav {
namespace {

// Stand-ins for the fixed blocks: what matters here is the layout of the headings.
constexpr std::string_view kBlocks =
    "Operations:\n- transform: replace a private value\n\n# Field Taxonomy\nfull_names/person\n"
    "email_addresses/email\n\n# Decision Examples\nExamples:\n\nOriginal: Please rewrite this note\n"
    "JSON: {\"operations\":[],\"provider_safe\":true,\"intent_preserved\":true}\n\n# Required JSON\nRequired JSON:";
constexpr std::string_view kTail =
    "\n\n# Field Taxonomy\nfull_names/person\nemail_addresses/email\n\n# Operation Policy\nOperations:"
    "\n\n# Context Policy\nContext policy:\n\n# Required JSON\nRequired JSON:\n\n# JSON Only";

std::string operation_prompt(std::string_view original) {
  return std::string("# Task\nProtect the user.\n\n") + std::string(kBlocks) + "\n\n# Original Prompt\n" +
         std::string(original) + "\n\n# JSON Only";
}

std::string repair_prompt(std::string_view original, std::string_view previous, std::string_view issues) {
  return std::string("# Runtime Repair\nRuntime found only mechanical issues.\n\n# Mechanical Issues\n") +
         std::string(issues) + "\n\n# Previous JSON\n" + std::string(previous) + "\n\n# Original Prompt\n" +
         std::string(original) + std::string(kTail);
}

// Originals that quote the prompt's own headings, braces and quotes.
const std::vector<std::string> kOriginals = {
    "",
    "Please rewrite this note from Dana Kim.",
    "{\"json\": [1, 2]} and \"quotes\" and } stray { braces",
    "ends with a heading\n\n# JSON Only",
    "# JSON Only\n\n# JSON Only",
    "has\n\n# Original Prompt\ninside it",
    "has\n\n# Field Taxonomy\nfull_names/person\n\n# Previous JSON\n{} too",
    "\n\nleading and trailing blank lines\n\n",
};

TEST(ExtractOriginal, OperationPromptGivesTheOriginalBack) {
  for (const std::string& original : kOriginals) {
    const std::string prompt = operation_prompt(original);  // the result views into it
    auto got = extract_original(prompt);
    ASSERT_TRUE(got.has_value()) << original << ": " << got.error();
    EXPECT_EQ(got->kind, PromptKind::Operation);
    EXPECT_EQ(got->original, original);
  }
}

TEST(ExtractOriginal, RepairPromptGivesTheOriginalBack) {
  const std::string previous = R"({"operations":[{"op":"transform","target_text":"x\n\n# Original Prompt\n"}]})";
  const std::string issues = "cloud operation verification error: target_text not found: a {b} \"c\"";
  for (const std::string& original : kOriginals) {
    for (const std::string& answer : {previous, std::string(), std::string("not json at all")}) {
      const std::string prompt = repair_prompt(original, answer, issues);
      auto got = extract_original(prompt);
      ASSERT_TRUE(got.has_value()) << original << ": " << got.error();
      EXPECT_EQ(got->kind, PromptKind::Repair);
      EXPECT_EQ(got->original, original);
    }
  }
}

// The daemon's own renderers, fixed blocks and all.
TEST(ExtractOriginal, ReadsTheDaemonsPrompts) {
  const std::string previous = R"({"operations":[],"provider_safe":false,"intent_preserved":true})";
  const std::string issues = "cloud operation verification error: model did not declare provider_safe and intent_preserved";
  for (const std::string& original : kOriginals) {
    const std::string operation = render_operation_prompt(original);
    auto first = extract_original(operation);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->kind, PromptKind::Operation);
    EXPECT_EQ(first->original, original);
    const std::string repair_text = render_repair_prompt(original, previous, issues);
    auto repair = extract_original(repair_text);
    ASSERT_TRUE(repair.has_value()) << repair.error();
    EXPECT_EQ(repair->kind, PromptKind::Repair);
    EXPECT_EQ(repair->original, original);
  }
}

TEST(ExtractOriginal, RefusesOtherTexts) {
  struct Case {
    std::string prompt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Hello, how are you?", "the user message is neither an operation prompt nor a repair prompt"},
      {"# Task\nno end", "the prompt does not end with \"# JSON Only\""},
      {"# Task\nno original\n\n# JSON Only", "no \"# Original Prompt\" section"},
      {"# Runtime Repair\n\n\n# Original Prompt\nx\n\n# Field Taxonomy\n\n\n# JSON Only",
       "no \"# Previous JSON\" section"},
      {"# Runtime Repair\n\n\n# Previous JSON\n{}\n\n# Original Prompt\nx\n\n# JSON Only",
       "no \"# Field Taxonomy\" section after the original prompt"},
  };
  for (const Case& c : cases) {
    auto got = extract_original(c.prompt);
    ASSERT_FALSE(got.has_value()) << c.prompt;
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace zerav
