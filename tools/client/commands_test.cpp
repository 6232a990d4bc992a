/*
 * Checks the two pure helpers of the commands, utf8_chunks and parse_mapping_argument, on fixed
 * inputs and without a daemon.
 */
#include "tools/client/commands.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(Utf8Chunks, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t size;
    std::vector<std::string> chunks;
  };
  // Some literals are split in two because a hex escape takes every hex digit after it: written
  // together, the "c" after \xA9 would become part of the escape.
  const std::vector<Case> cases = {
      {"", 7, {}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"ab\xC3\xA9" "cd", 3, {"ab", "\xC3\xA9" "c", "d"}},             // é would be cut after byte 3
      {"\xF0\x9F\x98\x80" "a", 2, {"\xF0\x9F\x98\x80", "a"}},          // an emoji longer than a chunk
      {"a\xE2\x82\xAC", 1, {"a", "\xE2\x82\xAC"}},                     // the euro sign alone
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got = utf8_chunks(c.text, c.size);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.chunks) << c.text;
  }
}

TEST(ParseMappingArgument, SplitsAtTheFirstEquals) {
  EXPECT_EQ(parse_mapping_argument("Jane Doe=Alex Rivera").value(), (ConversationMapping{"Jane Doe", "Alex Rivera"}));
  EXPECT_EQ(parse_mapping_argument("a=b=c").value(), (ConversationMapping{"a", "b=c"}));
  EXPECT_EQ(parse_mapping_argument("=x").value(), (ConversationMapping{"", "x"}));
  auto missing = parse_mapping_argument("no pair");
  // This has to be an ASSERT: calling error() on a result that holds a value is undefined, so the
  // test must stop here.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "expected ORIGINAL=REPLACEMENT, got \"no pair\"");
}

}  // namespace
}  // namespace zerav
