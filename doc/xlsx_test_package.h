// Small spreadsheet packages for tests: parts as XML strings in a map, read through a
// PartReader, so each test shows the markup that matters to it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "doc/xlsx_package.h"

namespace zerav::xlsx_test {

using Parts = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

/// Reads from `parts`, which must outlive the reader.
inline PartReader reader_over(const Parts& parts) {
  return [&parts](std::string_view name) -> std::expected<std::optional<std::string>, std::string> {
    const auto it = parts.find(name);
    // A part that is not there is an empty result, not an error.
    if (it == parts.end()) return std::nullopt;
    return it->second;
  };
}

// Both arguments go in as ready markup, unescaped. after_data lands behind sheetData, where
// elements such as mergeCells and hyperlinks belong.
inline std::string worksheet(std::string_view rows, std::string_view after_data = {}) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                     R"(<worksheet xmlns="{}" xmlns:r="{}"><sheetData>{}</sheetData>{}</worksheet>)",
                     kMain, kRel, rows, after_data);
}

inline std::string shared_strings(std::string_view items) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{}">{}</sst>)", kMain, items);
}

/// cellXfs index 0 General, 1 built-in date (14), 2 custom date and time, 3 custom text.
inline std::string date_styles() {
  // The lone xf under cellStyleXfs has a date format and is not part of the cellXfs numbering: a
  // reader that counted it would take style 0 for a date. In format 165 the letters d and y stand
  // inside quotes, so they are literal text, not date codes.
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="{}"><numFmts count="2">)"
      R"(<numFmt numFmtId="164" formatCode="yyyy\-mm\-dd\ hh:mm"/><numFmt numFmtId="165" formatCode="&quot;day &quot;0"/>)"
      R"(</numFmts><cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs><cellXfs count="4"><xf numFmtId="0"/>)"
      R"(<xf numFmtId="14" applyNumberFormat="1"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)",
      kMain);
}

// Each type is the last step of the relationship type, put behind kRel, and ids follow list order
// from rId1.
inline std::string relationships(const std::vector<std::pair<std::string, std::string>>& type_and_target) {
  std::string items;
  for (std::size_t i = 0; i < type_and_target.size(); ++i) {
    items += fmt::format(R"(<Relationship Id="rId{}" Type="{}/{}" Target="{}"/>)", i + 1, kRel,
                         type_and_target[i].first, type_and_target[i].second);
  }
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{}">{}</Relationships>)",
                     kPkgRel, items);
}

// Both go into the package as given, so a name with an ampersand must come already escaped, and
// xml is a whole part, such as worksheet returns.
struct Sheet {
  std::string name;
  std::string xml;
};

/// A package with `sheets` at xl/worksheets/sheetN.xml in workbook order, and shared
/// strings and styles when given.
inline Parts package(const std::vector<Sheet>& sheets, std::string_view strings = {},
                     std::string_view styles = {}, std::string_view workbook_properties = {}) {
  Parts parts;
  parts["_rels/.rels"] = relationships({{"officeDocument", "xl/workbook.xml"}});
  std::string list;
  std::vector<std::pair<std::string, std::string>> rels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Sheet ids count from rId1 and must match those that relationships gives by position. That
    // holds because the sheets enter rels before strings and styles: with two sheets they take
    // rId1 and rId2, and shared strings rId3.
    list += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].name, i + 1, i + 1);
    rels.emplace_back("worksheet", fmt::format("worksheets/sheet{}.xml", i + 1));
    parts[fmt::format("xl/worksheets/sheet{}.xml", i + 1)] = sheets[i].xml;
  }
  if (!strings.empty()) {
    rels.emplace_back("sharedStrings", "sharedStrings.xml");
    parts["xl/sharedStrings.xml"] = std::string(strings);
  }
  if (!styles.empty()) {
    // Starts with a slash, so it is resolved from the package root, while the other targets in
    // rels are relative to xl.
    rels.emplace_back("styles", "/xl/styles.xml");
    parts["xl/styles.xml"] = std::string(styles);
  }
  parts["xl/workbook.xml"] =
      fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="{}" xmlns:r="{}">{}<sheets>{}</sheets></workbook>)",
                  kMain, kRel, workbook_properties, list);
  // Comes last, once rels is complete.
  parts["xl/_rels/workbook.xml.rels"] = relationships(rels);
  return parts;
}

}  // namespace zerav::xlsx_test
