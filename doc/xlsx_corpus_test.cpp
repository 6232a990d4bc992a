// Real workbooks written by office programs, read through the ZIP reader: every one reads,
// and after its cell texts are redacted in every part, nothing a reader sees still holds them.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "doc/xlsx_reader.h"
#include "doc/xlsx_rewriter.h"
#include "doc/xlsx_test_package.h"
#include "doc/zip_reader.h"

namespace zerav {
namespace {

using xlsx_test::Parts;
using xlsx_test::reader_over;

const std::filesystem::path kCorpus = std::filesystem::path(ZERAV_CORPUS_DIR) / "xlsx";

std::string letters(std::size_t n) {
  std::string out = "X";
  for (; n > 0; n /= 26) out += static_cast<char>('a' + n % 26);
  return out;
}

bool is_number(const std::string& text) {
  double value = 0;
  return std::from_chars(text.data(), text.data() + text.size(), value).ptr == text.data() + text.size();
}

std::expected<Parts, std::string> parts_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected(archive.error());
  Parts parts;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    auto data = archive->read(i);
    if (!data) return std::unexpected(data.error());
    parts[archive->entries()[i].name] = std::move(*data);
  }
  return parts;
}

std::expected<std::vector<TextUnit>, std::string> units_of_file(const std::string& name) {
  auto parts = parts_of(kCorpus / name);
  if (!parts) return std::unexpected(parts.error());
  return xlsx_units(reader_over(*parts));
}

TEST(XlsxCorpusTest, CellsReadAsTheWorkbookShowsThem) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  const auto units = units_of_file("BasicTable.xlsx");
  ASSERT_TRUE(units) << units.error();
  // B2 is the top-left cell with a value; E holds dates of birth, D booleans.
  const std::vector<TextUnit> first_rows{
      {"Contacts_R0_C0", "Contacts"}, {"Contacts_R1_C0", "FName"},      {"Contacts_R1_C1", "LName"},
      {"Contacts_R1_C2", "Outcast"},  {"Contacts_R1_C3", "DOB"},        {"Contacts_R1_C4", "Income"},
      {"Contacts_R2_C0", "John"},     {"Contacts_R2_C1", "Galt"},       {"Contacts_R2_C2", "TRUE"},
      {"Contacts_R2_C3", "1919-01-21"}, {"Contacts_R2_C4", "2000"},
  };
  ASSERT_GE(units->size(), first_rows.size());
  EXPECT_EQ(std::vector<TextUnit>(units->begin(), units->begin() + first_rows.size()), first_rows);

  const auto complex = units_of_file("Complex01.xlsx");
  ASSERT_TRUE(complex) << complex.error();
  EXPECT_NE(std::find(complex->begin(), complex->end(), TextUnit{"xl/comments1.xml#0", "Author:\nThis is a comment"}),
            complex->end());
}

TEST(XlsxCorpusTest, RedactedWorkbooksKeepNoCellText) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  for (const auto& file : std::filesystem::directory_iterator(kCorpus)) {
    SCOPED_TRACE(file.path().filename().string());
    auto parts = parts_of(file.path());
    ASSERT_TRUE(parts) << parts.error();
    const auto workbook = load_xlsx_workbook(reader_over(*parts));
    ASSERT_TRUE(workbook) << workbook.error();
    const auto units = xlsx_units(reader_over(*parts));
    ASSERT_TRUE(units) << units.error();

    // Every text of four bytes or more becomes an original, as names and numbers found in
    // it would, except those a sheet name also holds: sheet names are seen but never
    // renamed, so such a workbook is refused, not redacted. Replacements hold no digits,
    // so that none of them holds an original.
    ReplacementMap map;
    for (const TextUnit& u : *units) {
      const bool in_sheet_name = std::any_of(workbook->sheets.begin(), workbook->sheets.end(),
                                             [&](const XlsxSheet& s) { return s.name.find(u.text) != std::string::npos; });
      if (u.text.size() >= 4 && !in_sheet_name) map.emplace(u.text, fmt::format("<{}>", letters(map.size())));
    }
    const TextReplacer replacer(map);
    const auto styles = load_xlsx_styles(reader_over(*parts));
    ASSERT_TRUE(styles) << styles.error();
    std::size_t replaced = 0;
    for (auto& [name, xml] : *parts) {
      if (!name.starts_with("xl/") || !name.ends_with(".xml")) continue;
      auto out = rewrite_xlsx_part(name, xml, replacer, *styles, replaced);
      ASSERT_TRUE(out) << name << ": " << out.error();
      xml = std::move(*out);
      const auto left = xlsx_remaining_original(name, xml, *styles, replacer);
      ASSERT_TRUE(left) << left.error();
      // A pivot cache keeps the numbers its table shows; they are seen, never changed,
      // so a workbook whose pivot shows an original number is refused.
      if (*left && name.starts_with("xl/pivotCache/") && is_number(**left)) continue;
      EXPECT_EQ(*left, std::nullopt) << name;
    }
    EXPECT_EQ(replaced == 0, map.empty());
    const auto after = xlsx_units(reader_over(*parts));
    ASSERT_TRUE(after) << after.error();
    for (const TextUnit& u : *after) EXPECT_FALSE(map.contains(u.text)) << u.id << ": " << u.text;
  }
}

}  // namespace
}  // namespace zerav
