/*
 * Checks the spreadsheet text helpers against small tables of inputs and expected results. It
 * starts with replacement across pieces, edit splicing and XML escaping, which work on plain
 * strings. The header and formula tests then check which literal text is found inside the codes.
 * The last test builds on those two: it passes the blocks they find to replace_in_coded_text,
 * together with the escape function that fits the kind of text.
 */
#include "doc/xlsx_text.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

// "Jane" is also the start of "Jane Doe", so the cases can tell that the longer key wins: "Jane
// Doe" must give [NAME_1], not "[FIRST_1] Doe".
const ReplacementMap kMap{{"Jane Doe", "[NAME_1]"}, {"Jane", "[FIRST_1]"}, {"A&B", "[ORG_1]"}};

TEST(XlsxTextTest, MatchesAcrossPiecesLandInThePieceWhereTheyStart) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> expected;
    std::size_t matches;
  };
  // In "Hello Ja", "ne D", "oe!" the match starts in the first piece, which gets all of [NAME_1].
  // The second piece is used up but stays in the result as an empty string, so texts and pieces
  // still pair by index.
  const Case cases[] = {
      {{"Hello Jane Doe!"}, {"Hello [NAME_1]!"}, 1},
      {{"Hello Ja", "ne D", "oe!"}, {"Hello [NAME_1]", "", "!"}, 1},
      {{"Jane", " Doe"}, {"[NAME_1]", ""}, 1},
      {{"Jane", "", " Doe and Jane"}, {"[NAME_1]", "", " and [FIRST_1]"}, 2},
      {{"Jan", "e"}, {"[FIRST_1]", ""}, 1},
      {{"no match", "here"}, {"no match", "here"}, 0},
      {{}, {}, 0},
  };
  const TextReplacer replacer(kMap);
  for (const Case& c : cases) {
    std::size_t replaced = 0;
    EXPECT_EQ(replace_across(c.pieces, replacer, replaced), c.expected);
    EXPECT_EQ(replaced, c.matches);
  }
}

TEST(XlsxTextTest, EditsApplyInAnyOrderAndMustNotOverlap) {
  // Offsets refer to the original text: {4, 5} still means "e" although the edit at 0 makes the
  // text one byte longer.
  EXPECT_EQ(apply_edits("abcdef", {{4, 5, "E"}, {0, 1, "AA"}}).value(), "AAbcdEf");
  EXPECT_EQ(apply_edits("abc", {}).value(), "abc");
  // Both ranges claim byte 2, since the end is exclusive. In the next check the end, 9, lies past
  // a text of 3 bytes, which is an error and not cut to fit.
  EXPECT_FALSE(apply_edits("abcdef", {{0, 3, "x"}, {2, 4, "y"}}));
  EXPECT_FALSE(apply_edits("abc", {{2, 9, "x"}}));
}

TEST(XlsxTextTest, EscapingKeepsWhatAParserWouldChange) {
  EXPECT_EQ(escape_xml_text("a<b & c>\r\n"), "a&lt;b &amp; c&gt;&#13;\n");
  EXPECT_EQ(escape_xml_attribute("\"a'\t\n"), "&quot;a&apos;&#9;&#10;");
}

TEST(XlsxTextTest, HeaderSectionsHoldTheLiteralTextBetweenCodes) {
  struct Case {
    const char* header;
    std::vector<std::string> sections;
  };
  // Digits and colour values after "&" belong to the code, so "&14Jane &KFF0000Doe" leaves "Jane "
  // and "Doe". A section with only codes gives no block, and text before any section code still
  // forms one.
  const Case cases[] = {
      {"&LJane Doe&CPage &P of &N&R&D", {"Jane Doe", "Page  of "}},
      {"&L&\"Arial,Bold\"&14Jane &KFF0000Doe", {"Jane Doe"}},
      {"Plain text", {"Plain text"}},
      {"&CA&&B &K01+000x", {"A&B x"}},
      {"&L&P&R&", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sections;
    for (const CodedBlock& block : header_sections(c.header)) {
      std::string joined;
      for (const CodedPiece& p : block) joined += p.text;
      sections.push_back(joined);
    }
    EXPECT_EQ(sections, c.sections) << c.header;
  }
}

TEST(XlsxTextTest, FormulaLiteralsSkipSheetNamesAndReferences) {
  struct Case {
    const char* formula;
    std::vector<std::string> literals;
  };
  // A double quote inside a quoted sheet name opens no literal. Within brackets an apostrophe
  // escapes the next character, so the "[" after it does not add a nesting level.
  const Case cases[] = {
      {"\"Jane\"&\" \"&A1", {"Jane", " "}},
      {"CONCAT(\"say \"\"hi\"\"\",B2)", {"say \"hi\""}},
      {"'Jane''s \"data\"'!A1&\"x\"", {"x"}},
      {"Table1[[#This Row],['[\"col]]&\"y\"", {"y"}},
      {"\"unterminated", {}},
      {"SUM(A1:A5)", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> literals;
    for (const CodedBlock& block : formula_literals(c.formula)) literals.push_back(block.at(0).text);
    EXPECT_EQ(literals, c.literals) << c.formula;
  }
}

TEST(XlsxTextTest, CodedTextIsRewrittenWithItsOwnEscapes) {
  // The replacement holds both "&" and quotes, so each escape has something to double: "&" in a
  // header, the quote in a formula.
  const TextReplacer replacer(ReplacementMap{{"Jane Doe", "A&B \"C\""}, {"x&y", "z"}});
  struct Case {
    const char* coded;
    bool header;
    const char* expected;
    std::size_t matches;
  };
  const Case cases[] = {
      {"&LJane &BDoe&B&RJane Doe", true, "&LA&&B \"C\"&B&B&RA&&B \"C\"", 2},
      {"&Cx&&y", true, "&Cz", 1},
      {"\"Jane Doe\"&Jane", false, "\"A&B \"\"C\"\"\"&Jane", 1},
      {"&LNothing here", true, "&LNothing here", 0},
  };
  for (const Case& c : cases) {
    std::size_t replaced = 0;
    const std::string out =
        c.header ? replace_in_coded_text(c.coded, header_sections(c.coded), escape_header_text, replacer, replaced)
                 : replace_in_coded_text(c.coded, formula_literals(c.coded), escape_formula_literal, replacer,
                                         replaced);
    EXPECT_EQ(out, c.expected) << c.coded;
    EXPECT_EQ(replaced, c.matches) << c.coded;
  }
}

}  // namespace
}  // namespace zerav
