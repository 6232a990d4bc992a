/*
 * Exercises UTF-8 validation, trimming and character boundaries with literal byte sequences,
 * written as escapes so that malformed input can be spelled out.
 */
#include "shared/utf8.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The valid rows cover lengths from one to four bytes.
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC3\x28", false},          // bad continuation
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n x y \r\n"), "x y");
  // The literals are split because a hex escape would otherwise swallow the following "a" as
  // another digit.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0" "a" "\xE3\x80\x80"), "a");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
  // U+2028 is white space, so nothing remains after trimming.
  EXPECT_FALSE(has_non_whitespace(" \xE2\x80\xA8\t"));
  EXPECT_TRUE(has_non_whitespace(" . "));
}

TEST(Utf8, CharBoundaries) {
  // Three bytes, two characters: index 1 falls inside the first, 3 is the size, and 4 lies past
  // the end.
  const std::string_view s = "\xC3\xA9x";
  EXPECT_TRUE(is_char_boundary(s, 0));
  EXPECT_FALSE(is_char_boundary(s, 1));
  EXPECT_TRUE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, 3));
  EXPECT_FALSE(is_char_boundary(s, 4));
}

}  // namespace
}  // namespace zerav
