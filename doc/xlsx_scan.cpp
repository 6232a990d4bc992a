/*
 * Turns the start, end and text events of one XML part into reports of strings, cells, coded text
 * and text attributes to a visitor. On each start tag the scanner picks a role from the element's
 * local name, its parent and the part's root, and pushes it on a stack. Text goes to whatever is
 * open, and the matching end tag pops the role and reports what is finished. The first bad row
 * number or cell reference is kept in a shared error that silences later events and is returned
 * after the walk.
 */
#include "doc/xlsx_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace zerav {
namespace {

struct AttributeRule {
  std::string_view element;
  std::string_view attribute;
  XlsxAttributeUse use;
};

// Attribute values that a reader sees as text. A sheet's name is also what formulas,
// defined names and charts refer to, so renaming it here alone would break them.
constexpr std::array kAttributeRules{
    AttributeRule{"hyperlink", "display", XlsxAttributeUse::Rewritten},
    AttributeRule{"hyperlink", "tooltip", XlsxAttributeUse::Rewritten},
    AttributeRule{"dataValidation", "promptTitle", XlsxAttributeUse::Rewritten},
    AttributeRule{"dataValidation", "prompt", XlsxAttributeUse::Rewritten},
    AttributeRule{"dataValidation", "errorTitle", XlsxAttributeUse::Rewritten},
    AttributeRule{"dataValidation", "error", XlsxAttributeUse::Rewritten},
    AttributeRule{"tableColumn", "name", XlsxAttributeUse::Rewritten},  // mirrors the header cell
    AttributeRule{"tableColumn", "totalsRowLabel", XlsxAttributeUse::Rewritten},
    AttributeRule{"cacheField", "name", XlsxAttributeUse::Rewritten},  // mirrors the source header
    AttributeRule{"s", "v", XlsxAttributeUse::Rewritten},              // pivot cache string
    AttributeRule{"item", "n", XlsxAttributeUse::Rewritten},           // pivot item caption
    AttributeRule{"pivotField", "name", XlsxAttributeUse::Rewritten},
    AttributeRule{"dataField", "name", XlsxAttributeUse::Rewritten},
    AttributeRule{"person", "displayName", XlsxAttributeUse::Rewritten},
    AttributeRule{"sheet", "name", XlsxAttributeUse::SeenAsText},
    AttributeRule{"n", "v", XlsxAttributeUse::SeenAsNumber},  // pivot cache number
};

constexpr std::array<std::string_view, 6> kHeaderFooters{"oddHeader",   "oddFooter",  "evenHeader",
                                                         "evenFooter",  "firstHeader", "firstFooter"};
// Inside a cell, f is taken as the cell's own formula before this list is looked at, so these
// names matter elsewhere, such as a chart's f or a data validation's formula1.
constexpr std::array<std::string_view, 7> kFormulas{"f",           "formula",
                                                    "formula1",    "formula2",
                                                    "definedName", "calculatedColumnFormula",
                                                    "totalsRowFormula"};

// Most elements have no text attributes: this spares them a look at each rule.
bool has_attribute_rule(std::string_view element) {
  return std::any_of(kAttributeRules.begin(), kAttributeRules.end(),
                     [&](const AttributeRule& rule) { return rule.element == element; });
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns an empty view both for a missing attribute and for an empty one; has_attribute tells the
// two apart.
std::string_view attribute(const XmlStart& start, std::string_view local) {
  for (const XmlAttribute& a : start.attributes) {
    if (a.local == local) return a.value;
  }
  return {};
}

bool has_attribute(const XmlStart& start, std::string_view local) {
  return std::any_of(start.attributes.begin(), start.attributes.end(),
                     [&](const XmlAttribute& a) { return a.local == local; });
}

// Text may arrive in several pieces. The first moves begin from just after the start tag to where
// the text starts, and later ones only extend end: from 20..20, pieces at 20..25 and 30..33 give
// 20..33, with both texts joined.
void append(XlsxSegment& segment, const XmlText& text) {
  if (segment.text.empty() && segment.begin == segment.end) segment.begin = text.begin;
  segment.end = text.end;
  segment.text += text.text;
}

// What the start tag opened, and so what the end tag must close. Holder is pushed only when the
// element opened a block of its own; a run inside a string gets None.
enum class Role { None, Block, Holder, Cell, CellValue, CellFormula, CellInline, Coded };

class Scanner : public XmlVisitor {
 public:
  explicit Scanner(XlsxPartVisitor& out) : out_(out) {}

  void on_start(const XmlStart& s) override;
  void on_end(const XmlEnd& e) override;
  void on_text(const XmlText& t) override;

  std::string error;

 private:
  Role role_of(const XmlStart& s, std::string_view parent) const;
  void report_text_attributes(const XmlStart& s);
  void start_row(const XmlStart& s);
  void start_cell(const XmlStart& s);
  void open_block(std::string_view element) { blocks_.push_back(XlsxBlock{element, {}}); }
  // Needs an open block. That holds because only the roles that opened one on the start tag call
  // this on the end tag.
  XlsxBlock close_block() {
    XlsxBlock b = std::move(blocks_.back());
    blocks_.pop_back();
    return b;
  }

  XlsxPartVisitor& out_;
  std::string_view root_;
  std::vector<Role> stack_;
  std::vector<std::string_view> names_;
  // Innermost block last: a phonetic rPh inside an si takes its own text, and the si goes on
  // receiving text once the rPh closes.
  std::vector<XlsxBlock> blocks_;
  // The open cell, if any; one object serves every cell, so that its buffers are reused.
  XlsxCell cell_;
  bool in_cell_ = false;
  std::optional<XlsxCodedText> coded_;
  std::int64_t row_ = -1;     // current row, counted from 0
  std::int64_t column_ = -1;  // last cell's column in it
};

Role Scanner::role_of(const XmlStart& s, std::string_view parent) const {
  const std::string_view name = s.local;
  // Direct children of an open cell come first, because v, f and is are handled differently
  // outside one.
  if (in_cell_ && parent == "c") {
    if (name == "v") return Role::CellValue;
    if (name == "f") return Role::CellFormula;
    if (name == "is") return Role::CellInline;
    return Role::None;
  }
  if (name == "c" && parent == "row" && !in_cell_) return Role::Cell;
  // A threaded comment's text element holds its text directly; a note's holds runs.
  if (name == "text" && root_ == "ThreadedComments") return Role::Holder;
  if (name == "si" || name == "is" || name == "rPh" || name == "text" || name == "p") return Role::Block;
  if (name == "t" || name == "v" || name == "author") return Role::Holder;
  if (!coded_ && (one_of(kHeaderFooters, name) || one_of(kFormulas, name))) return Role::Coded;
  return Role::None;
}

void Scanner::report_text_attributes(const XmlStart& s) {
  for (const XmlAttribute& a : s.attributes) {
    for (const AttributeRule& rule : kAttributeRules) {
      if (rule.element == s.local && rule.attribute == a.local) out_.on_text_attribute(s.local, a, rule.use);
    }
  }
}

void Scanner::start_row(const XmlStart& s) {
  const std::string_view r = attribute(s, "r");
  if (r.empty()) {
    // A row without a number follows the one before it: after row index 4 comes 5, and the first
    // is 0 because row_ starts at -1.
    ++row_;
  } else if (auto row = parse_row_number(r)) {
    row_ = *row;
  } else {
    error = fmt::format("invalid row number '{}'", r);
  }
  column_ = -1;
}

void Scanner::start_cell(const XmlStart& s) {
  // The object still holds the previous cell, so every field is set or cleared here; a leftover
  // formula or style would be reported with this cell.
  XlsxCell& cell = cell_;
  cell.begin = s.begin;
  cell.end = s.end;
  cell.name = s.name;
  // The values stay valid until the cell's end tag, where the cell is reported.
  cell.attributes.assign(s.attributes.begin(), s.attributes.end());
  cell.type = "n";
  cell.style.reset();
  cell.value.reset();
  cell.formula.reset();
  cell.inline_string.reset();
  const std::string_view r = attribute(s, "r");
  if (!r.empty()) {
    const auto position = parse_cell_reference(r);
    if (!position) {
      error = fmt::format("invalid cell reference '{}'", r);
      return;
    }
    cell.position = *position;
  } else {
    // A cell can come before any row was counted, when its row is not under sheetData; it then
    // goes to row 0.
    if (row_ < 0) row_ = 0;
    // Counts on from the last cell: after one at column 2, the next without a reference is at
    // column 3.
    cell.position = {static_cast<std::uint32_t>(row_), static_cast<std::uint32_t>(column_ + 1)};
  }
  column_ = cell.position.column;
  // Asks for presence first, so that a missing t keeps the default n instead of becoming empty.
  if (has_attribute(s, "t")) cell.type = attribute(s, "t");
  const std::string_view style = attribute(s, "s");
  std::size_t index = 0;
  // A style that does not start with a number leaves the cell without one instead of failing the
  // scan.
  if (!style.empty() && std::from_chars(style.data(), style.data() + style.size(), index).ec == std::errc()) {
    cell.style = index;
  }
  in_cell_ = true;
}

void Scanner::on_start(const XmlStart& s) {
  if (!error.empty()) return;
  if (root_.empty()) root_ = s.local;
  if (!s.attributes.empty() && has_attribute_rule(s.local)) report_text_attributes(s);
  const std::string_view parent = names_.empty() ? std::string_view{} : names_.back();
  Role role = role_of(s, parent);
  switch (role) {
    case Role::Cell: start_cell(s); break;
    // An empty range just after the start tag, so that an empty v still has a place in the part.
    case Role::CellValue: cell_.value = XlsxSegment{s.end, s.end, {}}; break;
    case Role::CellFormula: cell_.formula = XlsxSegment{s.end, s.end, {}}; break;
    case Role::CellInline: open_block(s.local); break;
    case Role::Block: open_block(s.local); break;
    case Role::Holder:
      if (blocks_.empty()) open_block(s.local);  // a lone text element is a string of its own
      else role = Role::None;                    // a run of the enclosing string: text only
      break;
    case Role::Coded:
      coded_ = XlsxCodedText{one_of(kHeaderFooters, s.local) ? XlsxCodedText::Code::HeaderFooter
                                                             : XlsxCodedText::Code::Formula,
                             s.local, XlsxSegment{s.end, s.end, {}}};
      break;
    case Role::None:
      if (s.local == "row" && parent == "sheetData") start_row(s);
      break;
  }
  stack_.push_back(role);
  names_.push_back(s.local);
}

void Scanner::on_text(const XmlText& t) {
  if (!error.empty() || names_.empty()) return;
  const std::string_view element = names_.back();
  if (in_cell_ && stack_.back() == Role::CellValue) return append(*cell_.value, t);
  if (in_cell_ && stack_.back() == Role::CellFormula) return append(*cell_.formula, t);
  if (coded_ && stack_.back() == Role::Coded) return append(coded_->segment, t);
  // The name is tested, not the role, because a run inside a string was given None. Text outside
  // these elements, such as whitespace between runs, is left out.
  const bool holder = element == "t" || element == "v" || element == "author" ||
                      (element == "text" && root_ == "ThreadedComments");
  if (holder && !blocks_.empty()) blocks_.back().segments.push_back({t.begin, t.end, std::string(t.text)});
}

void Scanner::on_end(const XmlEnd& e) {
  if (!error.empty() || stack_.empty()) return;
  const Role role = stack_.back();
  stack_.pop_back();
  names_.pop_back();
  switch (role) {
    case Role::Block:
    case Role::Holder: out_.on_block(close_block()); break;
    case Role::CellInline: {
      XlsxBlock block = close_block();
      // Travels with the cell, so this string does not reach on_block.
      if (in_cell_) cell_.inline_string = std::move(block);
      break;
    }
    case Role::Cell:
      if (!in_cell_) break;
      cell_.end = std::max(cell_.end, e.end);
      out_.on_cell(cell_);
      in_cell_ = false;
      break;
    case Role::Coded:
      out_.on_coded_text(*coded_);
      coded_.reset();
      break;
    case Role::CellValue:
    case Role::CellFormula:
    case Role::None: break;
  }
  // Even an element without a role settles its end, as long as nothing around it is still open.
  if (blocks_.empty() && !in_cell_ && !coded_) out_.on_settled(e.end);
}

}  // namespace

std::string XlsxBlock::joined() const {
  std::string out;
  for (const XlsxSegment& s : segments) out += s.text;
  return out;
}

std::expected<void, std::string> scan_xlsx_part(std::string_view xml, XlsxPartVisitor& visitor) {
  Scanner scanner(visitor);
  // Malformed XML is returned ahead of a bad reference. In both cases the visitor may already have
  // received reports from before the failure.
  if (auto walked = walk_xml(xml, scanner); !walked) return std::unexpected(walked.error());
  if (!scanner.error.empty()) return std::unexpected(scanner.error);
  return {};
}

}  // namespace zerav
