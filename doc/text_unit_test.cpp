#include "doc/text_unit.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(TextUnit, FullTextJoinsWithOneLineFeed) {
  EXPECT_EQ((ExtractedText{{{"a", "x"}, {"b", "y"}, {"c", "z"}}}.full_text()), "x\ny\nz");
  EXPECT_EQ((ExtractedText{{{"a", "only"}}}.full_text()), "only");
  EXPECT_EQ(ExtractedText{}.full_text(), "");
}

TEST(TextUnit, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {" \t\r\n\v\f x \n", "x"},
      {"\xC2\x85\xC2\xA0" "a b" "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "a b"},          // NEL, NBSP; OGHAM, EN QUAD, HAIR
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF" "z" "\xE2\x81\x9F\xE3\x80\x80", "z"},      // LS, PS, NNBSP; MMSP, IDEOGRAPHIC
      {"\xE2\x80\x8B" "a" "\xEF\xBB\xBF", "\xE2\x80\x8B" "a" "\xEF\xBB\xBF"},            // ZWSP and BOM are not white space
      {"\xC3\xA9", "\xC3\xA9"},
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace zerav
