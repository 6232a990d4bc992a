/*
 * Loads what applies to the whole workbook: the sheet list with its related parts, the cell
 * formats and the shared strings. load_xlsx_workbook comes first, because load_xlsx_styles takes
 * the styles part name and the date system from its result. Shared strings are parsed from XML the
 * caller passes in. Each parse runs a small collector over the XML and uses what it gathered only
 * once the walk has succeeded; failures come back as error strings.
 */
#include "doc/xlsx_workbook.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "doc/xlsx_scan.h"
#include "doc/xml_events.h"

namespace zerav {
namespace {

constexpr std::string_view kDefaultWorkbook = "xl/workbook.xml";

// Compares local names, so "id" finds "r:id" but not "sheetId". A missing attribute looks the same
// as an empty one, and the view must be copied if it is to outlive the element.
std::string_view attribute(const XmlStart& start, std::string_view local) {
  for (const XmlAttribute& a : start.attributes) {
    if (local_name(a.name) == local) return a.value;
  }
  return {};
}

// The whole text must be one number: "14" gives 14, while "", "-1", " 14" and a value too large
// for unsigned give nullopt. from_chars accepts the front of "14x", so only the check of `end`
// refuses it.
std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class WorkbookCollector : public XmlVisitor {
 public:
  void on_start(const XmlStart& s) override {
    if (s.local == "sheet") {
      // The part name stays empty here; load_xlsx_workbook fills it in later by matching the
      // relationship id.
      sheets.push_back({std::string(attribute(s, "name")), std::string(attribute(s, "id")), {}});
    } else if (s.local == "workbookPr") {
      const std::string_view flag = attribute(s, "date1904");
      date1904 = flag == "1" || flag == "true";
    }
  }
  std::vector<XlsxSheet> sheets;
  bool date1904 = false;
};

// Gathers format ids and custom formats separately and joins them only in kinds(), so the result
// does not depend on which of them comes first in the XML. The flag is needed because xf elements
// also occur under cellStyleXfs, and counting those would shift every cell format index.
class StylesCollector : public XmlVisitor {
 public:
  void on_start(const XmlStart& s) override {
    if (s.local == "cellXfs") in_cell_formats_ = true;
    if (s.local == "numFmt") {
      if (auto id = parse_unsigned(attribute(s, "numFmtId"))) custom_[*id] = number_kind_of_code(attribute(s, "formatCode"));
    } else if (s.local == "xf" && in_cell_formats_) {
      // An xf without a readable id is still stored, as 0: its position is the index that cells
      // use, so skipping it would give later cells the wrong format.
      format_ids_.push_back(parse_unsigned(attribute(s, "numFmtId")).value_or(0));
    }
  }
  void on_end(const XmlEnd& e) override {
    if (e.local == "cellXfs") in_cell_formats_ = false;
  }

  std::vector<NumberKind> kinds() const {
    std::vector<NumberKind> out;
    out.reserve(format_ids_.size());
    for (unsigned id : format_ids_) {
      const auto custom = custom_.find(id);
      // A custom format takes precedence over a built-in one with the same id.
      out.push_back(custom != custom_.end() ? custom->second : builtin_number_kind(id));
    }
    return out;
  }

 private:
  bool in_cell_formats_ = false;
  std::map<unsigned, NumberKind> custom_;
  std::vector<unsigned> format_ids_;
};

class SharedStringCollector : public XlsxPartVisitor {
 public:
  void on_block(const XlsxBlock& block) override {
    if (block.element != "si" || too_many) return;
    // Tested before the push, so a table of exactly kMaxXlsxSharedStrings entries passes and the
    // next one sets too_many. The scan still runs on, but later blocks are ignored.
    if (strings.size() == kMaxXlsxSharedStrings) {
      too_many = true;
      strings = {};
      return;
    }
    strings.push_back(block.joined());
  }
  std::vector<std::string> strings;
  bool too_many = false;
};

std::expected<std::string, std::string> find_workbook_part(const PartReader& read) {
  auto relationships = read_relationships(read, "");
  if (!relationships) return std::unexpected(relationships.error());
  for (const Relationship& r : *relationships) {
    if (r.is("officeDocument") && !r.external) return r.target;
  }
  // Reached only when the relationships were read and none fits; a failure to read them has
  // already been returned.
  return std::string(kDefaultWorkbook);
}

}  // namespace

std::expected<XlsxWorkbook, std::string> load_xlsx_workbook(const PartReader& read) {
  XlsxWorkbook workbook;
  auto part = find_workbook_part(read);
  if (!part) return std::unexpected(part.error());
  workbook.part = std::move(*part);
  auto xml = read_required_part(read, workbook.part);
  if (!xml) return std::unexpected(xml.error());
  WorkbookCollector collector;
  if (auto walked = walk_xml(*xml, collector); !walked) {
    return std::unexpected(fmt::format("{}: {}", workbook.part, walked.error()));
  }
  workbook.sheets = std::move(collector.sheets);
  workbook.date1904 = collector.date1904;

  auto relationships = read_relationships(read, workbook.part);
  if (!relationships) return std::unexpected(relationships.error());
  // Joins sheets to their parts by relationship id. A sheet whose id is not found, or whose target
  // is external, keeps an empty part and does not fail the load. If a type such as "styles" occurs
  // twice, the last one wins.
  for (const Relationship& r : *relationships) {
    if (r.external) continue;
    if (r.is("sharedStrings")) workbook.shared_strings_part = r.target;
    if (r.is("styles")) workbook.styles_part = r.target;
    for (XlsxSheet& sheet : workbook.sheets) {
      if (sheet.relationship_id == r.id) sheet.part = r.target;
    }
  }
  return workbook;
}

NumberKind XlsxStyles::kind_of(std::optional<std::size_t> style) const {
  // The index comes from the cell, not from the styles part, so it can lie past the end: with two
  // formats, index 2 gives General.
  if (!style || *style >= cell_formats.size()) return NumberKind::General;
  return cell_formats[*style];
}

std::expected<XlsxStyles, std::string> parse_xlsx_styles(std::string_view xml, bool date1904) {
  StylesCollector collector;
  if (auto walked = walk_xml(xml, collector); !walked) return std::unexpected(walked.error());
  return XlsxStyles{collector.kinds(), date1904};
}

std::expected<XlsxStyles, std::string> load_xlsx_styles(const PartReader& read, const XlsxWorkbook& workbook) {
  if (workbook.styles_part.empty()) return XlsxStyles{{}, workbook.date1904};
  // The result has two layers: an error ends the load, while a successful read that holds nothing
  // counts as having no styles. Both must be tested before the text is reached through `**xml`.
  auto xml = read(workbook.styles_part);
  if (!xml) return std::unexpected(fmt::format("{}: {}", workbook.styles_part, xml.error()));
  if (!*xml) return XlsxStyles{{}, workbook.date1904};  // a reader shows plain numbers then
  auto styles = parse_xlsx_styles(**xml, workbook.date1904);
  if (!styles) return std::unexpected(fmt::format("{}: {}", workbook.styles_part, styles.error()));
  return styles;
}

std::expected<std::vector<std::string>, std::string> parse_shared_strings(std::string_view xml) {
  SharedStringCollector collector;
  if (auto scanned = scan_xlsx_part(xml, collector); !scanned) return std::unexpected(scanned.error());
  // on_block returns nothing and so cannot stop the scan, which therefore succeeds even past the
  // limit. Without this check an oversized table would come back as an empty list.
  if (collector.too_many) return std::unexpected(fmt::format("more than {} shared strings", kMaxXlsxSharedStrings));
  // The move has to be written out, since returning a member of a local object would otherwise
  // copy the whole table.
  return std::move(collector.strings);
}

}  // namespace zerav
