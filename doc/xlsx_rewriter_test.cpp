/*
 * Checks the rewriter by exact comparison of XML in and XML out, so a test fails on any stray byte
 * as well as on a missed original. Most tests use the shared map of originals and go through
 * rewritten(), which builds the replacer, calls rewrite_xlsx_part and can report the match count.
 * Others call the reading side, xlsx_visible_strings and xlsx_remaining_original, directly. One
 * test ties all of it together: it rewrites every XML part of a package, asks whether an original
 * is left, and reads the result back with xlsx_units.
 */
#include "doc/xlsx_rewriter.h"

#include <gtest/gtest.h>

#include "doc/xlsx_reader.h"
#include "doc/xlsx_test_package.h"

namespace zerav {
namespace {

using namespace xlsx_test;

// The entries are chosen for their effect. "A&B" can only be found in unescaped text, and "<ORG &
// 1>" must be escaped on the way back. " [S] " needs xml:space="preserve" in a new inline string.
// The digits and the date make originals look like numbers, so numeric cells get formatted in the
// tests that use this map.
const ReplacementMap kMap{
    {"Jane Doe", "[NAME_1]"}, {"A&B", "<ORG & 1>"}, {"4111111111111111", "[CARD_1]"},
    {"12345", "[ZIP_1]"},     {"2023-03-15", "[DATE_1]"}, {"Secret", " [S] "},
};

// EXPECT is used because ASSERT cannot appear in a function that returns a value; after a failure
// default styles are returned.
XlsxStyles styles_of(const Parts& parts) {
  auto styles = load_xlsx_styles(reader_over(parts));
  EXPECT_TRUE(styles) << styles.error();
  return styles.value_or(XlsxStyles{});
}

// On failure the error is reported and an empty text is returned, so the caller's comparison fails
// too. Default styles know no date formats, so tests with date cells pass their own.
std::string rewritten(std::string_view xml, const XlsxStyles& styles = {}, std::size_t* count = nullptr) {
  const TextReplacer replacer(kMap);
  std::size_t replaced = 0;
  auto out = rewrite_xlsx_part("part.xml", xml, replacer, styles, replaced);
  EXPECT_TRUE(out) << out.error();
  if (count) *count = replaced;
  return out.value_or("");
}

// The name is spread over three runs: the replacement goes where the match starts, the second run
// is emptied but keeps its element, and the third keeps only its comma. CDATA in a changed text
// becomes escaped text, while the untouched string keeps `&#x41;` as written.
TEST(XlsxRewriterTest, SharedStringsAreMatchedOnTheirJoinedUnescapedText) {
  const std::string in = shared_strings(
      "<si><r><rPr><b/></rPr><t xml:space=\"preserve\">Dear Ja</t></r><r><t>ne D</t></r><r><t>oe,</t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>Jane Doe</t></rPh></si>"
      "<si><t>A&amp;B and <![CDATA[A&B]]></t></si>"
      "<si><t>untouched &amp; &#x41;</t></si>");
  const std::string expected = shared_strings(
      "<si><r><rPr><b/></rPr><t xml:space=\"preserve\">Dear [NAME_1]</t></r><r><t></t></r><r><t>,</t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>[NAME_1]</t></rPh></si>"
      "<si><t>&lt;ORG &amp; 1&gt; and &lt;ORG &amp; 1&gt;</t></si>"
      "<si><t>untouched &amp; &#x41;</t></si>");
  std::size_t count = 0;
  EXPECT_EQ(rewritten(in, {}, &count), expected);
  // One name across the runs, one in the phonetic reading, and "A&B" twice in the second string.
  EXPECT_EQ(count, 4u);
}

TEST(XlsxRewriterTest, APartWithoutAMatchComesBackByteForByte) {
  // Mixes things a parse and rewrite would normalize: a byte order mark, single quotes, CRLF, a
  // comment and character references. The texts are near misses: the references spell "Do", one
  // letter short of the surname, the date is a day late, and the numbers have one digit more or
  // less than 12345.
  const std::string in =
      "\xEF\xBB\xBF<?xml version='1.0'?>\r\n<!-- note --><worksheet xmlns='x'>\n  <sheetData><row r='1'>"
      "<c r='A1' t='inlineStr'><is><t>Jane &#x44;&#111;, 2023-03-16</t></is></c><c r='B1'><v>123456</v></c>"
      "<c r='C1'><v>1234</v></c></row></sheetData>\n</worksheet>\n";
  EXPECT_EQ(rewritten(in), in);
  // An empty map returns the input before any parsing, so even text that is not XML is accepted.
  const TextReplacer empty(ReplacementMap{});
  std::size_t replaced = 0;
  EXPECT_EQ(rewrite_xlsx_part("p", "not even XML", empty, {}, replaced).value(), "not even XML");
}

TEST(XlsxRewriterTest, SheetCellsAreRewrittenByWhatTheyShow) {
  // This package only supplies the styles, in which format 1 shows a date.
  const Parts parts = package({}, {}, date_styles());
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each pair is a piece of one row. Serial 45000 is replaced under format 1, where it shows as
  // 2023-03-15, and stays without a format, where it shows as 45000. In a replaced cell r and s
  // survive while cm, the old t and the formula go. The cell with t="s" holds 12345, equal to an
  // original, and must stay because it is an index.
  const Case cases[] = {
      {"a number equal to an original becomes an inline string",
       R"(<c r="B2" s="0" cm="1"><v>4111111111111111</v></c>)",
       R"(<c r="B2" s="0" t="inlineStr"><is><t>[CARD_1]</t></is></c>)"},
      {"its formula goes too, or it would compute the original again",
       R"(<x:c r="B3" t="n"><x:f>A1*1</x:f><x:v>12345</x:v></x:c>)",
       R"(<x:c r="B3" t="inlineStr"><x:is><x:t>[ZIP_1]</x:t></x:is></x:c>)"},
      {"a number merely containing an original stays", R"(<c r="B4"><v>123456</v></c>)",
       R"(<c r="B4"><v>123456</v></c>)"},
      {"a date is matched as it is shown", R"(<c r="B5" s="1"><v>45000</v></c>)",
       R"(<c r="B5" s="1" t="inlineStr"><is><t>[DATE_1]</t></is></c>)"},
      {"the same serial shown as a number stays", R"(<c r="B6"><v>45000</v></c>)", R"(<c r="B6"><v>45000</v></c>)"},
      {"a replacement with outer spaces is preserved", R"(<c r="B7" t="d"><v>Secret</v></c>)",
       R"(<c r="B7" t="inlineStr"><is><t xml:space="preserve"> [S] </t></is></c>)"},
      {"inline strings join their runs", R"(<c r="C1" t="inlineStr"><is><r><t>Jane</t></r><r><t> Doe!</t></r></is></c>)",
       R"(<c r="C1" t="inlineStr"><is><r><t>[NAME_1]</t></r><r><t>!</t></r></is></c>)"},
      {"a formula's cached text and its literals",
       R"(<c r="C2" t="str"><f>"Jane Doe"&amp;"!"</f><v>Jane Doe!</v></c>)",
       R"(<c r="C2" t="str"><f>"[NAME_1]"&amp;"!"</f><v>[NAME_1]!</v></c>)"},
      {"shared-string indexes, booleans and errors are not text",
       R"(<c r="C3" t="s"><v>12345</v></c><c r="C4" t="b"><v>1</v></c><c r="C5" t="e"><v>#N/A</v></c>)",
       R"(<c r="C3" t="s"><v>12345</v></c><c r="C4" t="b"><v>1</v></c><c r="C5" t="e"><v>#N/A</v></c>)"},
  };
  const XlsxStyles styles = styles_of(parts);
  for (const Case& c : cases) {
    const std::string row = "<row r=\"1\">" + c.in + "</row>";
    const std::string expected = "<row r=\"1\">" + c.out + "</row>";
    EXPECT_EQ(rewritten(worksheet(row), styles), worksheet(expected)) << c.name;
  }
}

// Numbers are not formatted when no original looks like one: a numeric cell that stores
// text still shows that text, and is matched and found by it.
TEST(XlsxRewriterTest, NumericCellsStoringTextAreMatchedWhenNoOriginalLooksLikeANumber) {
  const Parts parts = package({}, {}, date_styles());
  const XlsxStyles styles = styles_of(parts);
  // Neither original consists of number characters, so plain numbers are skipped without
  // formatting. A1 is numeric by type but stores letters, so it is still formatted, which trims
  // its outer spaces and lets the name match as a whole. D1 has type "d", which is never skipped.
  const TextReplacer replacer(ReplacementMap{{"Jane Doe", "[NAME_1]"}, {"Secret", "[S]"}});
  const std::string in = worksheet(
      R"(<row r="1"><c r="A1"><v> Jane Doe </v></c><c r="B1" s="1"><v>45000</v></c><c r="C1"><v>-1.5e3</v></c>)"
      R"(<c r="D1" t="d"><v>Secret</v></c></row>)");
  const std::string out = worksheet(
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>[NAME_1]</t></is></c><c r="B1" s="1"><v>45000</v></c>)"
      R"(<c r="C1"><v>-1.5e3</v></c><c r="D1" t="inlineStr"><is><t>[S]</t></is></c></row>)");
  auto left = xlsx_remaining_original("sheet1.xml", in, styles, replacer);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, "Jane Doe");
  std::size_t replaced = 0;
  auto rewritten = rewrite_xlsx_part("sheet1.xml", in, replacer, styles, replaced);
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(*rewritten, out);
  // A1 and D1. B1 and C1 hold only number characters, the e of "-1.5e3" among them, and stay.
  EXPECT_EQ(replaced, 2u);
  // The same check that found the name before must find nothing in the rewritten part.
  left = xlsx_remaining_original("sheet1.xml", *rewritten, styles, replacer);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, std::nullopt);
}

TEST(XlsxRewriterTest, TextAroundTheCellsIsRewrittenToo) {
  // The hyperlink's location holds the name as well but refers to a sheet, so it stays while
  // display and tooltip change. In the header the match runs across a &B code: the replacement
  // goes before it and both codes survive, giving `&amp;B&amp;B`. In the validation list only part
  // of the literal is replaced.
  const std::string in = worksheet(
      "", R"(<hyperlinks><hyperlink ref="A1" display="Jane Doe" tooltip="mail A&amp;B" location="Jane Doe!A1"/></hyperlinks>)"
          R"(<dataValidations><dataValidation prompt="Jane Doe?"><formula1>"Jane Doe,Other"</formula1></dataValidation></dataValidations>)"
          R"(<headerFooter><oddHeader>&amp;LJane &amp;BDoe&amp;B</oddHeader></headerFooter>)");
  const std::string out = worksheet(
      "", R"(<hyperlinks><hyperlink ref="A1" display="[NAME_1]" tooltip="mail &lt;ORG &amp; 1&gt;" location="Jane Doe!A1"/></hyperlinks>)"
          R"(<dataValidations><dataValidation prompt="[NAME_1]?"><formula1>"[NAME_1],Other"</formula1></dataValidation></dataValidations>)"
          R"(<headerFooter><oddHeader>&amp;L[NAME_1]&amp;B&amp;B</oddHeader></headerFooter>)");
  EXPECT_EQ(rewritten(in), out);
}

TEST(XlsxRewriterTest, CommentsKeepTheirAuthorsApartFromTheirText) {
  const std::string in = fmt::format(
      R"(<comments xmlns="{}"><authors><author>Jane Doe</author></authors><commentList><comment ref="A1" authorId="0">)"
      R"(<text><r><t>Jane</t></r><r><t xml:space="preserve"> Doe</t></r></text></comment></commentList></comments>)",
      kMain);
  // The author and the comment are separate blocks, so each gets a replacement of its own. The
  // second run is left empty with its xml:space attribute still in place.
  const std::string out = fmt::format(
      R"(<comments xmlns="{}"><authors><author>[NAME_1]</author></authors><commentList><comment ref="A1" authorId="0">)"
      R"(<text><r><t>[NAME_1]</t></r><r><t xml:space="preserve"></t></r></text></comment></commentList></comments>)",
      kMain);
  EXPECT_EQ(rewritten(in), out);
}

TEST(XlsxRewriterTest, ChartCachesMatchNumbersWholeAndTextAnywhere) {
  // Chart text has two prefixes, a: for the title's runs and c: for the caches, and both must be
  // recognized.
  const std::string head =
      R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" )"
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><c:title><c:tx><c:rich><a:p>)";
  const std::string in = head +
      R"(<a:r><a:t>Jane</a:t></a:r><a:r><a:t> Doe</a:t></a:r></a:p></c:rich></c:tx></c:title>)"
      R"(<c:f>Sheet1!$A$1</c:f><c:strCache><c:pt idx="0"><c:v>Jane Doe x</c:v></c:pt></c:strCache>)"
      R"(<c:numCache><c:pt idx="0"><c:v>123456</c:v></c:pt><c:pt idx="1"><c:v>12345</c:v></c:pt></c:numCache></c:chartSpace>)";
  // A cached 123456 stays because a number matches only as a whole, while 12345 becomes plain text
  // in the same v element. The label in the string cache is no number, so the name is replaced
  // inside it.
  const std::string out = head +
      R"(<a:r><a:t>[NAME_1]</a:t></a:r><a:r><a:t></a:t></a:r></a:p></c:rich></c:tx></c:title>)"
      R"(<c:f>Sheet1!$A$1</c:f><c:strCache><c:pt idx="0"><c:v>[NAME_1] x</c:v></c:pt></c:strCache>)"
      R"(<c:numCache><c:pt idx="0"><c:v>123456</c:v></c:pt><c:pt idx="1"><c:v>[ZIP_1]</c:v></c:pt></c:numCache></c:chartSpace>)";
  EXPECT_EQ(rewritten(in), out);
}

TEST(XlsxRewriterTest, VisibleStringsAreWhatAReaderSeesInThePart) {
  const Parts parts = package({}, {}, date_styles());
  const std::string sheet = worksheet(
      R"(<row r="1"><c r="A1" t="s"><v>3</v></c><c r="B1" s="1"><v>45000</v></c><c r="C1" t="str"><f>"x"&amp;A1</f><v>xy</v></c>)"
      R"(<c r="D1" t="inlineStr"><is><t>in</t><rPh><t>ph</t></rPh></is></c><c r="E1" t="b"><v>0</v></c></row>)",
      R"(<hyperlinks><hyperlink ref="A1" display="shown" r:id="rId1"/></hyperlinks>)"
      R"(<headerFooter><oddFooter>&amp;LLeft&amp;RRight</oddFooter></headerFooter>)");
  // A1 is missing since a shared-string cell shows nothing of its own here. The formula comes
  // complete and then as its literal, and the phonetic reading comes before the string it belongs
  // to. Only the date and the boolean are flagged as values.
  const std::vector<XlsxVisibleText> expected{
      {"2023-03-15", true}, {"xy", false},    {"\"x\"&A1", false}, {"x", false},     {"ph", false},
      {"in", false},        {"FALSE", true},  {"shown", false},     {"Left", false}, {"Right", false},
  };
  const auto texts = xlsx_visible_strings("sheet1.xml", sheet, styles_of(parts));
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, expected);

  // Read for originals none of which a number could show, the date is passed over.
  std::vector<XlsxVisibleText> read;
  const auto keep = [&](std::string_view text, bool whole) { read.push_back({std::string(text), whole}); };
  const TextReplacer names(ReplacementMap{{"Jane Doe", "[NAME_1]"}});
  ASSERT_TRUE(read_xlsx_visible_strings("sheet1.xml", sheet, styles_of(parts), keep, &names));
  // Only the leading date is gone. FALSE remains, because skipping applies to numeric cells and
  // not to booleans.
  EXPECT_EQ(read, std::vector<XlsxVisibleText>(expected.begin() + 1, expected.end()));
}

TEST(XlsxRewriterTest, NothingIsLeftForAReaderAfterRewritingEveryPart) {
  // The string's second original is cut between runs, "A&" and "B", and in the header the doubled
  // ampersand stands for a single one, so both are found only after decoding.
  Parts parts = package(
      {{"People", worksheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>12345</v></c>)"
                            R"(<c r="C1" s="1"><v>45000</v></c><c r="D1"><v>123456</v></c></row>)",
                            R"(<headerFooter><oddHeader>A&amp;&amp;B</oddHeader></headerFooter>)")}},
      shared_strings("<si><r><t>Jane</t></r><r><t> Doe &amp; A&amp;</t></r><r><t>B</t></r></si>"), date_styles());
  parts["xl/worksheets/_rels/sheet1.xml.rels"] = relationships({{"comments", "../comments1.xml"}});
  parts["xl/comments1.xml"] = fmt::format(
      R"(<comments xmlns="{}"><commentList><comment ref="A1"><text><t>Secret</t></text></comment></commentList></comments>)",
      kMain);
  const TextReplacer replacer(kMap);
  const XlsxStyles styles = styles_of(parts);
  auto before = xlsx_remaining_original("xl/sharedStrings.xml", parts["xl/sharedStrings.xml"], styles, replacer);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, "Jane Doe");

  std::size_t replaced = 0;
  for (auto& [name, xml] : parts) {
    // Relationship parts end in ".rels" and are left as they are.
    if (!name.ends_with(".xml")) continue;
    auto out = rewrite_xlsx_part(name, xml, replacer, styles, replaced);
    ASSERT_TRUE(out) << out.error();
    // Stored back in the map, so the check below and the final read both work on the rewritten
    // package.
    xml = *out;
    auto left = xlsx_remaining_original(name, xml, styles, replacer);
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, std::nullopt) << name;
  }
  // Two in the shared string, the cells 12345 and 45000, one in the header and one in the comment.
  EXPECT_EQ(replaced, 6u);
  // The comment's replacement is stored as " [S] " and read back trimmed. 123456 comes through
  // unchanged.
  const std::vector<TextUnit> expected{
      {"People_R0_C0", "[NAME_1] & <ORG & 1>"}, {"People_R0_C1", "[ZIP_1]"},  {"People_R0_C2", "[DATE_1]"},
      {"People_R0_C3", "123456"},               {"xl/worksheets/sheet1.xml#oddHeader", "<ORG & 1>"},
      {"xl/comments1.xml#0", "[S]"},
  };
  auto units = xlsx_units(reader_over(parts));
  ASSERT_TRUE(units) << units.error();
  EXPECT_EQ(*units, expected);
}

TEST(XlsxRewriterTest, MalformedPartsAreRefusedWithTheirName) {
  const TextReplacer replacer(kMap);
  std::size_t replaced = 0;
  const auto out = rewrite_xlsx_part("xl/sharedStrings.xml", "<sst><si></sst>", replacer, {}, replaced);
  ASSERT_FALSE(out);
  // Compares only the start, the part's name and the kind of error, and leaves the position open.
  EXPECT_TRUE(out.error().starts_with("xl/sharedStrings.xml: mismatched tag")) << out.error();
}

}  // namespace
}  // namespace zerav
