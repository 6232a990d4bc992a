// Extraction from a spreadsheet package: the text of every cell with a value, as a
// plain reader displays it, plus the headers, footers, comments and text boxes around
// the cells. Our own reader (Debian 12 has no maintained C++ one), over parts fetched
// through a PartReader.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "doc/text_unit.h"
#include "doc/xlsx_package.h"
#include "doc/xlsx_scan.h"
#include "doc/xlsx_workbook.h"

namespace zerav {

/// Most cells with values read from one workbook; beyond it reading fails.
inline constexpr std::size_t kMaxXlsxCells = 5'000'000;

/// What a reader shows for `cell`: a shared string looked up in `shared_strings`, an
/// inline string with its runs joined, "TRUE"/"FALSE", an error such as "#DIV/0!", the
/// cached text of a formula, or a number or date under the cell's format.
std::expected<std::string, std::string> cell_display_text(const XlsxCell& cell, const XlsxStyles& styles,
                                                          const std::vector<std::string>& shared_strings);

/// The text units of a spreadsheet package, sheet by sheet in workbook order:
/// - each cell with a value, trimmed, row by row and left to right, with the id sheet name
///   + "_R" + row + "_C" + column counted from 0 at the top-left of the cells with values;
/// - the sheet's headers and footers, id "<sheet part>#oddHeader" and so on;
/// - its comments and text-box paragraphs, id "<part>#<n>", n counted from 0 in the part.
/// Fails with the cause when the workbook cannot be read, and with
/// "failed to read sheet '<name>': <cause>" when one of its sheets cannot.
std::expected<std::vector<TextUnit>, std::string> xlsx_units(const PartReader& read);

}  // namespace zerav
