/*
 * Builds the text units of a workbook from its parts. xlsx_units loads the workbook, then the
 * shared strings and styles it points to, and reads the sheets in order. For each sheet,
 * SheetReader collects cells and headers during the scan and emits them afterwards, because cell
 * ids depend on the whole range; BlockReader then adds comments and drawing paragraphs. One cell
 * counter runs through all the sheets, and the first failure ends the extraction with no partial
 * result.
 */
#include "doc/xlsx_reader.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "doc/xlsx_text.h"

namespace zerav {
namespace {

std::string_view trim_xml_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Blank input must leave here, as the length computed below needs a character to be found.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::expected<std::string, std::string> shared_string(std::string_view stored,
                                                      const std::vector<std::string>& strings) {
  const std::string_view index_text = trim_xml_space(stored);
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
  // An index too large for size_t is still well-formed digits, so it is let through to the "out of
  // range" message; "12x" stops short of the end and is "invalid".
  if (index_text.empty() || end != index_text.data() + index_text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(fmt::format("invalid shared string index '{}'", index_text));
  }
  // On overflow from_chars leaves `index` at 0, so `ec` has to be tested as well, or the first
  // string would be returned.
  if (ec == std::errc::result_out_of_range || index >= strings.size()) {
    return std::unexpected(fmt::format("shared string index {} out of range", index_text));
  }
  return strings[index];
}

// A value outside the four known spellings is shown trimmed instead of failing the sheet.
std::string boolean_text(std::string_view stored) {
  const std::string_view v = trim_xml_space(stored);
  if (v == "1" || v == "true") return "TRUE";
  if (v == "0" || v == "false") return "FALSE";
  return std::string(v);
}

struct CellText {
  CellPosition position;
  std::string text;  // trimmed; may be empty when the value was only white space
};

// Headers and footers as a reader shows them: each section's literal text, codes left out.
std::string header_footer_text(std::string_view coded) {
  std::string out;
  for (const CodedBlock& section : header_sections(coded)) {
    std::string joined;
    // The pieces are joined before trimming, so spaces between two runs of a section survive.
    for (const CodedPiece& piece : section) joined += piece.text;
    const std::string_view text = trim_white_space(joined);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

// Used in a fixed order: scan the sheet with it, check `error`, then call append_units once, which
// moves the headers and footers out. The part name, styles, strings and counter are borrowed and
// must outlive the reader.
class SheetReader : public XlsxPartVisitor {
 public:
  SheetReader(std::string_view part, const XlsxStyles& styles, const std::vector<std::string>& strings,
              std::size_t& cells_read)
      : part_(part), styles_(styles), strings_(strings), cells_read_(cells_read) {}

  void on_cell(const XlsxCell& cell) override {
    // The scan goes on after a failure, so later cells are passed over and the first error is
    // kept.
    if (!error.empty()) return;
    auto shown = cell_display_text(cell, styles_, strings_);
    if (!shown) {
      error = fmt::format("cell {}: {}", cell_name(cell.position), shown.error());
      return;
    }
    // Only truly empty text is dropped here. A cell of white space goes on, counts towards the
    // limit and is stored with empty text, so it can still set the top-left corner: with a blank
    // A1 and text in B2, B2 gets R1_C1.
    if (shown->empty()) return;
    // The counter is shared by all sheets, so the limit holds for the workbook; exactly
    // kMaxXlsxCells cells still pass.
    if (++cells_read_ > kMaxXlsxCells) {
      error = fmt::format("more than {} cells with values", kMaxXlsxCells);
      return;
    }
    cells_.push_back({cell.position, std::string(trim_white_space(*shown))});
  }

  void on_coded_text(const XlsxCodedText& coded) override {
    if (coded.code != XlsxCodedText::Code::HeaderFooter) return;
    std::string text = header_footer_text(coded.segment.text);
    if (!text.empty()) extras_.push_back({fmt::format("{}#{}", part_, coded.element), std::move(text)});
  }

  /// Cells with values from the top-left of their range, then headers and footers.
  void append_units(std::string_view sheet, std::vector<TextUnit>& units) {
    // Stability matters: cells with the same reference stay in document order, so the last one
    // written ends its run and can be picked below.
    std::stable_sort(cells_.begin(), cells_.end(), [](const CellText& a, const CellText& b) {
      return std::pair(a.position.row, a.position.column) < std::pair(b.position.row, b.position.column);
    });
    if (!cells_.empty()) {
      const std::uint32_t top = cells_.front().position.row;
      std::uint32_t left = cells_.front().position.column;
      // Sorting by row puts the top row first, but the leftmost column may be in any row. Cells C2
      // and B3 give top 1 and left 1, so C2 becomes R0_C1 and B3 becomes R1_C0.
      for (const CellText& c : cells_) left = std::min(left, c.position.column);
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        const CellText& c = cells_[i];
        const bool overwritten = i + 1 < cells_.size() && cells_[i + 1].position.row == c.position.row &&
                                 cells_[i + 1].position.column == c.position.column;
        if (overwritten || c.text.empty()) continue;  // a repeated reference: the last one holds
        units.push_back({fmt::format("{}_R{}_C{}", sheet, c.position.row - top, c.position.column - left), c.text});
      }
    }
    for (TextUnit& u : extras_) units.push_back(std::move(u));
  }

  std::string error;

 private:
  static std::string cell_name(CellPosition p) {
    std::string letters;
    // The inverse of the letters in parse_cell_reference. Column 27 starts as n = 28: 27 % 26
    // gives B, then n = 1 gives A in front, so "AB". The 64-bit arithmetic keeps the added one
    // from wrapping.
    for (std::uint64_t n = std::uint64_t{p.column} + 1; n > 0; n = (n - 1) / 26) {
      letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    }
    return fmt::format("{}{}", letters, std::uint64_t{p.row} + 1);
  }

  std::string_view part_;
  const XlsxStyles& styles_;
  const std::vector<std::string>& strings_;
  std::size_t& cells_read_;
  std::vector<CellText> cells_;
  std::vector<TextUnit> extras_;
};

// Comments (notes and threaded comments) and text-box paragraphs: one unit per comment
// or paragraph, numbered in the part.
class BlockReader : public XlsxPartVisitor {
 public:
  BlockReader(std::string_view part, std::string_view element, std::vector<TextUnit>& units)
      : part_(part), element_(element), units_(units) {}

  void on_block(const XlsxBlock& block) override {
    // A comment's author is shown beside it, in the review pane.
    if (element_ == "text" && block.element == "author") {
      const std::string joined = block.joined();
      const std::string_view text = trim_white_space(joined);
      if (!text.empty()) units_.push_back({fmt::format("{}#author{}", part_, authors_), std::string(text)});
      // Counts empty authors too, so the number is the author's place in the part. Authors have
      // their own counter and do not shift the comment numbers.
      ++authors_;
      return;
    }
    if (block.element != element_) return;
    const std::string joined = block.joined();
    const std::string_view text = trim_white_space(joined);
    if (!text.empty()) units_.push_back({fmt::format("{}#{}", part_, count_), std::string(text)});
    // Advances for blank blocks as well: if the second of three paragraphs is blank, the ids are
    // #0 and #2.
    ++count_;
  }

 private:
  std::string_view part_;
  std::string_view element_;
  std::vector<TextUnit>& units_;
  std::size_t count_ = 0;
  std::size_t authors_ = 0;
};

std::expected<void, std::string> read_related_blocks(const PartReader& read, std::string_view sheet_part,
                                                     std::vector<TextUnit>& units) {
  auto relationships = read_relationships(read, sheet_part);
  if (!relationships) return std::unexpected(relationships.error());
  for (const Relationship& r : *relationships) {
    std::string_view element;
    if (r.is("comments") || r.is("threadedComment")) element = "text";
    if (r.is("drawing")) element = "p";
    // Other kinds of relationship leave `element` empty, and external targets are not entries of
    // the package.
    if (element.empty() || r.external) continue;
    auto xml = read(r.target);
    if (!xml) return std::unexpected(fmt::format("{}: {}", r.target, xml.error()));
    if (!*xml) continue;  // a dangling relationship hides nothing
    // A new reader for each part restarts the numbering at 0; the part name in the id keeps units
    // of different parts apart.
    BlockReader reader(r.target, element, units);
    if (auto scanned = scan_xlsx_part(**xml, reader); !scanned) {
      return std::unexpected(fmt::format("{}: {}", r.target, scanned.error()));
    }
  }
  return {};
}

std::expected<void, std::string> read_sheet(const PartReader& read, const XlsxSheet& sheet,
                                            const XlsxStyles& styles, const std::vector<std::string>& strings,
                                            std::size_t& cells_read, std::vector<TextUnit>& units) {
  if (sheet.part.empty()) return std::unexpected(fmt::format("no relationship '{}'", sheet.relationship_id));
  auto xml = read_required_part(read, sheet.part);
  if (!xml) return std::unexpected(xml.error());
  SheetReader reader(sheet.part, styles, strings, cells_read);
  if (auto scanned = scan_xlsx_part(*xml, reader); !scanned) {
    return std::unexpected(fmt::format("{}: {}", sheet.part, scanned.error()));
  }
  // A scan can succeed while a cell failed, because the visitor only records its error; this check
  // must come before the units are appended.
  if (!reader.error.empty()) return std::unexpected(fmt::format("{}: {}", sheet.part, reader.error));
  reader.append_units(sheet.name, units);
  return read_related_blocks(read, sheet.part, units);
}

std::expected<std::vector<std::string>, std::string> load_shared_strings(const PartReader& read,
                                                                        const XlsxWorkbook& workbook) {
  // A workbook without shared strings is valid and gets an empty table.
  if (workbook.shared_strings_part.empty()) return std::vector<std::string>{};
  auto xml = read(workbook.shared_strings_part);
  if (!xml) return std::unexpected(fmt::format("{}: {}", workbook.shared_strings_part, xml.error()));
  if (!*xml) return std::vector<std::string>{};  // cells that use it fail on their index
  auto strings = parse_shared_strings(**xml);
  if (!strings) return std::unexpected(fmt::format("{}: {}", workbook.shared_strings_part, strings.error()));
  return strings;
}

}  // namespace

std::expected<std::string, std::string> cell_display_text(const XlsxCell& cell, const XlsxStyles& styles,
                                                          const std::vector<std::string>& shared_strings) {
  const std::string_view stored = cell.value ? std::string_view(cell.value->text) : std::string_view{};
  if (cell.type == "s") {
    // A shared-string cell without a value shows nothing; looking up its empty text would be an
    // error.
    if (!cell.value) return std::string{};
    return shared_string(stored, shared_strings);
  }
  // An inline string is also used under another type when there is no stored value, but type "s"
  // has already been handled above.
  if (cell.type == "inlineStr" || (cell.inline_string && !cell.value)) {
    return cell.inline_string ? cell.inline_string->joined() : std::string{};
  }
  if (cell.type == "b") return boolean_text(stored);
  // Only this branch uses the cell's style and the workbook's date system: "45000" may be a plain
  // number or 2023-03-15.
  if (cell.type == "n") return number_display_text(stored, styles.kind_of(cell.style), styles.date1904);
  return std::string(stored);  // str (a formula's text), e (an error), d (an ISO date)
}

std::expected<std::vector<TextUnit>, std::string> xlsx_units(const PartReader& read) {
  auto workbook = load_xlsx_workbook(read);
  if (!workbook) return std::unexpected(workbook.error());
  auto strings = load_shared_strings(read, *workbook);
  if (!strings) return std::unexpected(strings.error());
  auto styles = load_xlsx_styles(read, *workbook);
  if (!styles) return std::unexpected(styles.error());
  std::vector<TextUnit> units;
  // Lives outside the loop so that the cell limit covers the sheets together.
  std::size_t cells_read = 0;
  for (const XlsxSheet& sheet : workbook->sheets) {
    if (auto done = read_sheet(read, sheet, *styles, *strings, cells_read, units); !done) {
      return std::unexpected(fmt::format("failed to read sheet '{}': {}", sheet.name, done.error()));
    }
  }
  return units;
}

}  // namespace zerav
