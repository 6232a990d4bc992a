// Redaction of a spreadsheet package, one XML part at a time, on the text a reader sees:
// strings are unescaped and their runs joined before matching, replacements are escaped
// on the way back, and every byte outside a changed text stays as it was. The same scan
// tells what a reader would still see, so that a rebuilt package can be checked.
//
// What is changed, in any part (shared strings, sheets, comments, drawings, charts,
// tables, pivot caches, ...):
// - strings (shared, inline, comments, text boxes, chart text, cached formula text), with
//   matches that may run across the runs of one string;
// - a number, date, boolean or error cell whose display text is an original as a whole:
//   it becomes an inline string holding the replacement (values are never changed in part);
// - string literals in formulas, and the literal text of headers and footers;
// - attribute values that hold text, such as a hyperlink's display text or tooltip.
// Sheet names are seen but not changed: formulas, defined names and charts refer to them.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/text_replacer.h"
#include "doc/xlsx_package.h"
#include "doc/xlsx_workbook.h"

namespace zerav {

/// Loads what rewriting and checking need from the whole package: how each cell format
/// shows numbers, and the date system.
std::expected<XlsxStyles, std::string> load_xlsx_styles(const PartReader& read);

/// `xml` with `replacer` applied to the text a reader sees in it; byte for byte the input
/// when nothing matched. `replaced` grows by the number of matches. `entry_name` only
/// names the part in errors.
std::expected<std::string, std::string> rewrite_xlsx_part(std::string_view entry_name, std::string_view xml,
                                                          const TextReplacer& replacer,
                                                          const XlsxStyles& styles, std::size_t& replaced);

struct XlsxVisibleText {
  std::string text;
  /// A number or other value matched only as a whole: an original inside it is not a find.
  bool whole_value = false;
  bool operator==(const XlsxVisibleText&) const = default;
};

/// The texts an independent reader sees in one part: joined strings and phonetic
/// readings, displayed cell values (shared-string cells aside: their text is in the
/// shared-string part), formulas and their literals, header and footer sections, and
/// attribute values that hold text.
std::expected<std::vector<XlsxVisibleText>, std::string> xlsx_visible_strings(std::string_view entry_name,
                                                                              std::string_view xml,
                                                                              const XlsxStyles& styles);

/// Receives texts of a part one at a time; `text` lasts for the call.
using XlsxTextSink = std::function<void(std::string_view text, bool whole_value)>;

/// xlsx_visible_strings without holding them: each text goes to `sink` as the part is
/// read, in the same order. Given `sought` (originals), a number whose display text
/// cannot be any of them is passed over, which spares formatting every number of a sheet.
std::expected<void, std::string> read_xlsx_visible_strings(std::string_view entry_name, std::string_view xml,
                                                           const XlsxStyles& styles, const XlsxTextSink& sink,
                                                           const TextReplacer* sought = nullptr);

/// The first original that a reader still sees in the part, or nullopt when none is left.
std::expected<std::optional<std::string>, std::string> xlsx_remaining_original(std::string_view entry_name,
                                                                              std::string_view xml,
                                                                              const XlsxStyles& styles,
                                                                              const TextReplacer& replacer);

}  // namespace zerav
