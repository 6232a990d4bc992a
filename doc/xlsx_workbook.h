// The workbook-wide parts a reader needs before it can show any cell: the sheets in
// workbook order, the shared strings, and the cell formats with the date system.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/xlsx_number_format.h"
#include "doc/xlsx_package.h"

namespace zerav {

struct XlsxSheet {
  std::string name;
  std::string relationship_id;
  std::string part;  // entry name; empty when the workbook's relationships do not name it
};

struct XlsxWorkbook {
  std::string part;  // "xl/workbook.xml" in nearly every package
  std::vector<XlsxSheet> sheets;
  std::string shared_strings_part;  // empty when there is none
  std::string styles_part;          // empty when there is none
  bool date1904 = false;
};

/// Finds the workbook through the package relationships (falling back to
/// "xl/workbook.xml") and reads its sheet list, date system and related parts.
std::expected<XlsxWorkbook, std::string> load_xlsx_workbook(const PartReader& read);

/// How each cell format shows numbers, and the date system they count from.
struct XlsxStyles {
  std::vector<NumberKind> cell_formats;  // by the cell's s index
  bool date1904 = false;

  /// The kind for a cell's s index; General when absent or out of range.
  NumberKind kind_of(std::optional<std::size_t> style) const;
};

/// Parses a styles part (cellXfs, custom numFmts).
std::expected<XlsxStyles, std::string> parse_xlsx_styles(std::string_view xml, bool date1904);

/// The workbook's styles part and date system; without a styles part every cell is General.
std::expected<XlsxStyles, std::string> load_xlsx_styles(const PartReader& read, const XlsxWorkbook& workbook);

/// Most entries read from a shared-string table; beyond it reading fails.
inline constexpr std::size_t kMaxXlsxSharedStrings = 5'000'000;

/// The shared-string table: each si's runs joined, phonetic readings left out.
std::expected<std::vector<std::string>, std::string> parse_shared_strings(std::string_view xml);

}  // namespace zerav
