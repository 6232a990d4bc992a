/*
 * Runs xlsx_units over small packages built in memory and compares the complete result: the exact
 * units in their exact order, or the exact error text. Each test assembles a map of part names to
 * XML with the package helpers, sometimes rewires it by hand, and hands it over through
 * reader_over. A unit is a pair of position name and text, so the expectations fix the naming
 * scheme as firmly as the texts. Cell units are named by sheet, row and column counted from zero;
 * units from other places are named by their part, a '#' and an index or element name.
 */
#include "doc/xlsx_reader.h"

#include <gtest/gtest.h>

#include "doc/xlsx_test_package.h"

namespace zerav {
namespace {

using namespace xlsx_test;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. On
// failure the error is printed and an empty list goes on to the caller's comparison, which then
// fails as well.
std::vector<TextUnit> units_of(const Parts& parts) {
  auto units = xlsx_units(reader_over(parts));
  EXPECT_TRUE(units) << units.error();
  return units.value_or(std::vector<TextUnit>{});
}

TEST(XlsxReaderTest, CellsShowTheirDisplayTextRowByRow) {
  // Index 0 joins two runs and has a phonetic reading that must stay out of the cell's text, index
  // 1 is only spaces, and index 2 needs unescaping.
  const std::string strings = shared_strings(
      "<si><r><rPr><b/></rPr><t xml:space=\"preserve\">Jane </t></r><r><t>Doe</t></r>"
      "<rPh sb=\"0\" eb=\"4\"><t>ジェーン</t></rPh></si>"
      "<si><t>   </t></si>"
      "<si><t>A &amp; B</t></si>");
  // Format 1 shows a date and format 2 a date with time: 45000 is 2023-03-15, and the extra .5 is
  // half a day, hence 12:00:00. Format 3 leaves 7 a plain number. E3 has a format but no value and
  // F3 a formula without a cached result, so neither has anything to show.
  const std::string sheet = worksheet(
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>)"
      R"(<c r="C1"><v>12345</v></c><c r="D1" t="n"><v>0.1</v></c></row>)"
      R"(<row r="2"><c r="A2" s="1"><v>45000</v></c><c r="B2" s="2"><v>45000.5</v></c>)"
      R"(<c r="C2" s="3"><v>7</v></c><c r="D2" t="b"><v>1</v></c><c r="E2" t="b"><v>0</v></c></row>)"
      R"(<row r="3"><c r="A3" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="B3" t="str"><f>A1</f><v>Jane Doe</v></c>)"
      R"(<c r="C3" t="s"><v>1</v></c><c r="D3" t="s"><v>2</v></c><c r="E3" s="1"/><c r="F3"><f>X1</f></c></row>)");
  // S_R2_C2 is absent because C3 points at the string of spaces. The gap does not shift the next
  // cell, which keeps column 3.
  const std::vector<TextUnit> expected{
      {"S_R0_C0", "Jane Doe"},   {"S_R0_C1", "inline"},         {"S_R0_C2", "12345"},
      {"S_R0_C3", "0.1"},        {"S_R1_C0", "2023-03-15"},     {"S_R1_C1", "2023-03-15 12:00:00"},
      {"S_R1_C2", "7"},          {"S_R1_C3", "TRUE"},           {"S_R1_C4", "FALSE"},
      {"S_R2_C0", "#DIV/0!"},    {"S_R2_C1", "Jane Doe"},       {"S_R2_C3", "A & B"},
  };
  EXPECT_EQ(units_of(package({{"S", sheet}}, strings, date_styles())), expected);
}

TEST(XlsxReaderTest, PositionsCountFromTheTopLeftCellWithAValue) {
  // Every case is the content of one sheet named S, so the expected names differ only in row and
  // column.
  struct Case {
    const char* name;
    std::string rows;
    std::vector<TextUnit> expected;
  };
  // The origin is the smallest row and the smallest column that hold a value, found independently:
  // with D2 and B5 the top row is 2 and the left column is B, so D2 becomes R0_C2 and B5 becomes
  // R3_C0. A cell with only a format, like A1 in the first case, does not move the origin. A cell
  // without a reference follows the one before it, so the cell after C1 is D1. In the last case A1
  // holds only spaces but still sets the origin; without it B2 would be R0_C0.
  const Case cases[] = {
      {"only C3 and D4",
       R"(<row r="1"><c r="A1" s="1"/></row><row r="3"><c r="C3"><v>1</v></c></row><row r="4"><c r="D4"><v>2</v></c></row>)",
       {{"S_R0_C0", "1"}, {"S_R1_C1", "2"}}},
      {"left column from a later row",
       R"(<row r="2"><c r="D2"><v>1</v></c></row><row r="5"><c r="B5"><v>2</v></c></row>)",
       {{"S_R0_C2", "1"}, {"S_R3_C0", "2"}}},
      {"cells out of order are sorted",
       R"(<row r="2"><c r="B2"><v>2</v></c><c r="A2"><v>1</v></c></row><row r="1"><c r="C1"><v>0</v></c></row>)",
       {{"S_R0_C2", "0"}, {"S_R1_C0", "1"}, {"S_R1_C1", "2"}}},
      {"far corners stay sparse",
       R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)",
       {{"S_R0_C0", "1"}, {"S_R1048575_C16383", "2"}}},
      {"references may be left out",
       R"(<row><c><v>1</v></c><c r="C1"><v>2</v></c><c><v>3</v></c></row><row><c><v>4</v></c></row>)",
       {{"S_R0_C0", "1"}, {"S_R0_C2", "2"}, {"S_R0_C3", "3"}, {"S_R1_C0", "4"}}},
      {"a value of spaces counts for the range but gives no unit",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>  </t></is></c></row><row r="2"><c r="B2"><v>5</v></c></row>)",
       {{"S_R1_C1", "5"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(units_of(package({{"S", worksheet(c.rows)}})), c.expected) << c.name;
  }
}

TEST(XlsxReaderTest, SheetsComeInWorkbookOrderUnderTheirOwnNames) {
  // Both sheets put their value in A1, so only the sheet name and the order tell the two units
  // apart. The first name has characters outside ASCII and must come through unchanged.
  Parts parts = package({{"Données €", worksheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)")},
                         {"Second", worksheet(R"(<row r="1"><c r="A1"><v>2</v></c></row>)")}});
  // The workbook's place comes from the package relationships, and the sheet parts'
  // names say nothing about order.
  parts["_rels/.rels"] = relationships({{"officeDocument", "/xl/book.xml"}});
  // The copy has to come before the erase, since the old part holds the only list of sheets.
  parts["xl/book.xml"] = parts["xl/workbook.xml"];
  parts.erase("xl/workbook.xml");
  // The second sheet now lives in xl/b.xml, which sorts before xl/worksheets/sheet1.xml. Ordering
  // by part name would put "Second" first and fail the comparison. The workbook target above is an
  // absolute path while these are relative to the workbook's folder, so both forms get resolved.
  parts["xl/_rels/book.xml.rels"] = relationships({{"worksheet", "worksheets/sheet1.xml"}, {"worksheet", "b.xml"}});
  parts["xl/b.xml"] = parts["xl/worksheets/sheet2.xml"];
  const std::vector<TextUnit> expected{{"Données €_R0_C0", "1"}, {"Second_R0_C0", "2"}};
  EXPECT_EQ(units_of(parts), expected);
}

TEST(XlsxReaderTest, TheWorkbookDateSystemApplies) {
  // Serial 0 is the first day of the 1904 date system, so it shows as 1904-01-01 only if the
  // workbook's flag reaches the number formatting.
  const Parts parts = package({{"S", worksheet(R"(<row r="1"><c r="A1" s="1"><v>0</v></c></row>)")}}, {},
                              date_styles(), R"(<workbookPr date1904="1"/>)");
  EXPECT_EQ(units_of(parts), (std::vector<TextUnit>{{"S_R0_C0", "1904-01-01"}}));
}

TEST(XlsxReaderTest, CommentsHeadersAndTextBoxesAreUnitsAfterTheCells) {
  // In the header, &L and &R open sections and &B switches bold inside one. The bold code vanishes
  // without splitting the name, the sections are joined by a line break, and the page number code
  // &P leaves only "Page", trimmed. The footer consists of codes alone and gives no unit.
  Parts parts = package({{"S", worksheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)",
                                         "<headerFooter><oddHeader>&amp;LJane &amp;BDoe&amp;RPage &amp;P"
                                         "</oddHeader><oddFooter>&amp;C&amp;D</oddFooter></headerFooter>")}});
  parts["xl/worksheets/_rels/sheet1.xml.rels"] = relationships(
      {{"comments", "../comments1.xml"}, {"threadedComment", "../threadedComments/t1.xml"}, {"drawing", "../drawings/d1.xml"}});
  // The second comment is blank and gives no unit but still uses up its index, so the third is #2
  // and not #1.
  parts["xl/comments1.xml"] = fmt::format(
      R"(<comments xmlns="{}"><authors><author>Author</author></authors><commentList>)"
      R"(<comment ref="A1" authorId="0"><text><r><t>Call </t></r><r><t>Jane</t></r></text></comment>)"
      R"(<comment ref="B1" authorId="0"><text><t> </t></text></comment>)"
      R"(<comment ref="C1" authorId="0"><text><t>third</t></text></comment></commentList></comments>)",
      kMain);
  parts["xl/threadedComments/t1.xml"] =
      R"(<ThreadedComments xmlns="http://schemas.microsoft.com/office/spreadsheetml/2018/threadedcomments">)"
      R"(<threadedComment ref="A1" id="{1}"><text>Ask Jane</text></threadedComment></ThreadedComments>)";
  // Runs are joined within a paragraph, and each paragraph of the text box is a unit of its own:
  // "Box text" is #0 and "two" is #1.
  parts["xl/drawings/d1.xml"] =
      R"(<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" )"
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><xdr:twoCellAnchor><xdr:sp><xdr:txBody>)"
      R"(<a:p><a:r><a:t>Box </a:t></a:r><a:r><a:t>text</a:t></a:r></a:p><a:p><a:r><a:t>two</a:t></a:r></a:p>)"
      R"(</xdr:txBody></xdr:sp></xdr:twoCellAnchor></xdr:wsDr>)";
  // The order is part of the contract: cells, then the header, then the related parts in the order
  // of the sheet's relationships, with comment authors ahead of the comments.
  const std::vector<TextUnit> expected{
      {"S_R0_C0", "1"},
      {"xl/worksheets/sheet1.xml#oddHeader", "Jane Doe\nPage"},
      {"xl/comments1.xml#author0", "Author"},
      {"xl/comments1.xml#0", "Call Jane"},
      {"xl/comments1.xml#2", "third"},
      {"xl/threadedComments/t1.xml#0", "Ask Jane"},
      {"xl/drawings/d1.xml#0", "Box text"},
      {"xl/drawings/d1.xml#1", "two"},
  };
  EXPECT_EQ(units_of(parts), expected);
}

TEST(XlsxReaderTest, FailuresSayWhichSheetAndWhy) {
  // Refers to shared string 0. Packages built without a string table therefore fail on it, while
  // the cases that break the package structure must fail before the cell matters.
  const std::string one_cell = worksheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)");
  struct Case {
    const char* name;
    Parts parts;
    std::string error;
  };
  // Not const, because the last three packages are damaged below. The huge index has 23 digits and
  // does not fit in 64 bits; it must still be reported as out of range with its digits intact, not
  // wrapped to some valid index. In the malformed sheet two start tags take 22 characters and `</`
  // two more, so column 25 is where the name in the end tag starts, counting from one.
  Case cases[] = {
      {"shared string index out of range", package({{"S", worksheet(R"(<row r="2"><c r="B2" t="s"><v>1</v></c></row>)")}},
                                                   shared_strings("<si><t>a</t></si>")),
       "failed to read sheet 'S': xl/worksheets/sheet1.xml: cell B2: shared string index 1 out of range"},
      {"huge shared string index", package({{"S", worksheet(R"(<row r="1"><c r="A1" t="s"><v>99999999999999999999999</v></c></row>)")}},
                                           shared_strings("<si><t>a</t></si>")),
       "failed to read sheet 'S': xl/worksheets/sheet1.xml: cell A1: shared string index 99999999999999999999999 out of range"},
      {"no shared strings at all", package({{"S", one_cell}}),
       "failed to read sheet 'S': xl/worksheets/sheet1.xml: cell A1: shared string index 0 out of range"},
      {"shared string index that is no number", package({{"S", worksheet(R"(<row r="1"><c r="A1" t="s"><v>x</v></c></row>)")}},
                                                        shared_strings("<si><t>a</t></si>")),
       "failed to read sheet 'S': xl/worksheets/sheet1.xml: cell A1: invalid shared string index 'x'"},
      {"bad cell reference", package({{"S", worksheet(R"(<row r="1"><c r="1A"><v>1</v></c></row>)")}}),
       "failed to read sheet 'S': xl/worksheets/sheet1.xml: invalid cell reference '1A'"},
      {"bad row number", package({{"S", worksheet(R"(<row r="0"><c><v>1</v></c></row>)")}}),
       "failed to read sheet 'S': xl/worksheets/sheet1.xml: invalid row number '0'"},
      {"malformed sheet", package({{"S", "<worksheet><sheetData></worksheet>"}}),
       "failed to read sheet 'S': xl/worksheets/sheet1.xml: mismatched tag at line 1 column 25"},
      {"missing sheet part", package({{"S", one_cell}}), "failed to read sheet 'S': missing part xl/worksheets/sheet1.xml"},
      {"sheet without relationship", package({{"S", one_cell}}), "failed to read sheet 'S': no relationship 'rId1'"},
      {"missing workbook", package({}), "missing part xl/workbook.xml"},
  };
  // These indexes are positions in the table above: 7 is the missing sheet part, 8 the sheet
  // without relationship, 9 the missing workbook. A case inserted before them shifts the numbers.
  cases[7].parts.erase("xl/worksheets/sheet1.xml");
  cases[8].parts["xl/_rels/workbook.xml.rels"] = relationships({});
  cases[9].parts.erase("xl/workbook.xml");
  for (const Case& c : cases) {
    const auto units = xlsx_units(reader_over(c.parts));
    // ASSERT ends the test here, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(units) << c.name;
    EXPECT_EQ(units.error(), c.error) << c.name;
  }
}

TEST(XlsxReaderTest, AReaderErrorIsPassedOn) {
  // Fails for every name, so the error also shows which part is asked for first.
  const PartReader failing = [](std::string_view name) -> std::expected<std::optional<std::string>, std::string> {
    return std::unexpected(fmt::format("cannot inflate {}", name));
  };
  const auto units = xlsx_units(failing);
  ASSERT_FALSE(units);
  // The name appears twice: the prefix is added by the code under test, the rest is the reader's
  // own message.
  EXPECT_EQ(units.error(), "_rels/.rels: cannot inflate _rels/.rels");
}

}  // namespace
}  // namespace zerav
