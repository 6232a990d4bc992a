/*
 * Checks the path handling and reference parsing of the package layer on literal strings, with no
 * package or PartReader involved. Targets and .rels names are compared as entry names, one small
 * XML document goes through parse_relationships, and cell references are tried at their limits.
 * The tests are independent of each other.
 */
#include "doc/xlsx_package.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(XlsxPackageTest, RelationshipTargetsResolveToEntryNames) {
  struct Case {
    const char* source;
    const char* target;
    const char* entry;
  };
  // The source part decides the starting folder, so equal targets can lead to different entries; a
  // leading slash cancels that folder, and an empty source stands for the root.
  const Case cases[] = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/worksheets/sheet1.xml", "../comments1.xml", "xl/comments1.xml"},
      {"xl/worksheets/sheet1.xml", "./../drawings/./drawing1.xml", "xl/drawings/drawing1.xml"},
      {"xl/workbook.xml", "../../../etc/passwd", "etc/passwd"},  // cannot climb above the root
      {"", "xl/workbook.xml", "xl/workbook.xml"},
      {"xl/workbook.xml", "worksheets/My%20Sheet.xml", "xl/worksheets/My Sheet.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_target(c.source, c.target), c.entry) << c.target;
}

TEST(XlsxPackageTest, RelationshipsPartSitsBesideItsSource) {
  EXPECT_EQ(relationships_part_name(""), "_rels/.rels");
  EXPECT_EQ(relationships_part_name("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(relationships_part_name("xl/worksheets/sheet1.xml"), "xl/worksheets/_rels/sheet1.xml.rels");
}

TEST(XlsxPackageTest, RelationshipsAreReadWithTheirResolvedTargets) {
  const std::string xml =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="../comments1.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://x/relationships/hyperlink" Target="http://example.com/a" TargetMode="External"/>)"
      R"(</Relationships>)";
  const auto rels = parse_relationships(xml, "xl/worksheets/sheet1.xml");
  // Stops the test here on failure, since the lines below dereference the result; error() is
  // evaluated only when the check fails.
  ASSERT_TRUE(rels) << rels.error();
  ASSERT_EQ(rels->size(), 2u);
  EXPECT_TRUE((*rels)[0].is("comments"));
  EXPECT_FALSE((*rels)[0].is("comment"));
  EXPECT_EQ((*rels)[0].target, "xl/comments1.xml");
  EXPECT_TRUE((*rels)[1].external);
  // An external target must come back untouched, with its double slash intact.
  EXPECT_EQ((*rels)[1].target, "http://example.com/a");
}

TEST(XlsxPackageTest, CellReferencesNamePositionsFromZero) {
  struct Case {
    const char* reference;
    bool valid;
    std::uint32_t row;
    std::uint32_t column;
  };
  // ZZZ is 26 * 676 + 26 * 26 + 26 = 18278, so column 18277 counted from 0. Row 2147483647 is the
  // last one accepted and 2147483648 the first refused; the twenty-digit row does not even fit the
  // parser's integer.
  const Case cases[] = {
      {"A1", true, 0, 0},
      {"C3", true, 2, 2},
      {"Z10", true, 9, 25},
      {"AA1", true, 0, 26},
      {"XFD1048576", true, 1048575, 16383},
      {"b2", true, 1, 1},
      {"ZZZ2147483647", true, 2147483646, 18277},  // large, and still only a number
      {"A0", false, 0, 0},
      {"A", false, 0, 0},
      {"1", false, 0, 0},
      {"AAAA1", false, 0, 0},
      {"A2147483648", false, 0, 0},
      {"A99999999999999999999", false, 0, 0},
      {"$A$1", false, 0, 0},
      {"A1B", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto p = parse_cell_reference(c.reference);
    // Once this holds, a missing position is an expected one, and the loop can skip its row and
    // column.
    ASSERT_EQ(p.has_value(), c.valid) << c.reference;
    if (!p) continue;
    EXPECT_EQ(p->row, c.row) << c.reference;
    EXPECT_EQ(p->column, c.column) << c.reference;
  }
}

}  // namespace
}  // namespace zerav
