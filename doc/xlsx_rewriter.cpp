/*
 * Feeds one XML part through scan_xlsx_part into one of two visitors. PartRewriter turns what the
 * scan reports into edits on byte ranges of the input and splices them in at the end;
 * VisibleReader passes the same kinds of text to a sink, and xlsx_remaining_original uses it to
 * look for originals in a part. Both share the helpers that decide whether a text is a value,
 * matched only as a whole, or a string, matched anywhere. A change to those helpers or to one
 * visitor's cell handling therefore has to be weighed against the other, or the check stops
 * matching the rewrite.
 */
#include "doc/xlsx_rewriter.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "doc/xlsx_reader.h"
#include "doc/xlsx_scan.h"
#include "doc/xlsx_text.h"

namespace zerav {
namespace {

// The replacement for `text` when it is an original as a whole.
std::optional<std::string_view> whole_replacement(std::string_view text, const TextReplacer& replacer) {
  // Exactly one match must cover the text from 0 to its size. A match of 0 to 5 in a text of six
  // characters is refused, as are two matches that fill the text side by side.
  if (text.empty()) return std::nullopt;
  const auto matches = replacer.find_all(text);
  if (matches.size() != 1 || matches[0].begin != 0 || matches[0].end != text.size()) return std::nullopt;
  return matches[0].replacement;
}

// A lone v element outside the cells (a chart's or an external link's cached value)
// that holds a number is a value too.
bool is_cached_number(const XlsxBlock& block) {
  // A v whose text does not parse as a number, such as a chart's cached label, fails this test and
  // is treated as an ordinary string, matched anywhere.
  return block.element == "v" && block.segments.size() == 1 && parse_stored_number(block.segments[0].text);
}

// Numbers, dates, booleans and errors are values, not text: matched only as a whole.
bool holds_value(const XlsxCell& cell) {
  // The types left out hold text or, for "s", an index into the shared strings. A cell without a t
  // attribute must reach this as "n" to be treated as a number.
  return cell.type == "n" || cell.type == "d" || cell.type == "b" || cell.type == "e";
}

// A number is shown with digits, signs, a point, an exponent, or as a date, a time or a
// duration; stored text that is not a number is shown as it is, trimmed. So text of
// these characters only (and XML white space around it) always shows as such text, and
// can show an original only when some original consists of them.
constexpr std::array<bool, 256> kNumberCharacters = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("0123456789+-.:eE ")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The cast matters where char is signed: a byte of a UTF-8 sequence would otherwise be a negative
// index into the table.
bool is_number_character(char c) { return kNumberCharacters[static_cast<unsigned char>(c)]; }

bool number_characters_only(std::string_view s) {
  // Also true for an empty text, so an empty numeric value counts as a plain number and not as
  // text.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_number_character(c) || c == '\t' || c == '\r' || c == '\n'; });
}

// Tab and line breaks are not accepted here, unlike in number_characters_only, because stored
// white space around a number is not part of what is shown. An original such as "2023-03-15"
// passes; one with a letter other than e or E does not.
bool some_original_looks_like_a_number(const TextReplacer& replacer) {
  return std::any_of(replacer.originals().begin(), replacer.originals().end(), [](const std::string& o) {
    return std::all_of(o.begin(), o.end(), is_number_character);
  });
}

// False when the cell's display text cannot be an original: it shows nothing, or it is
// a number while no original looks like one (`numbers_matter` false). Formatting every
// number of a sheet would cost more than the rest of its walk; its characters tell.
bool may_show_an_original(const XlsxCell& cell, bool numbers_matter) {
  // Only type "n" can be skipped by its characters. With no original that looks like a number, a
  // stored 45000 is passed over, while a numeric cell that stores words still goes on to be
  // formatted and compared.
  if (!cell.value) return false;
  return cell.type != "n" || numbers_matter || !number_characters_only(cell.value->text);
}

// The empty last argument stands for the shared strings: callers pass only cells for which
// holds_value is true, and those never index that table. When there is no display text the result
// is empty, which whole_replacement refuses and VisibleReader drops.
std::string value_text(const XlsxCell& cell, const XlsxStyles& styles) {
  if (!cell.value) return {};
  return cell_display_text(cell, styles, {}).value_or(std::string{});
}

// Outer white space in a t element is kept by readers only under xml:space="preserve", so the
// replacement " [S] " needs that attribute and "[S]" does not.
bool has_outer_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  return !s.empty() && (kSpace.find(s.front()) != std::string_view::npos ||
                        kSpace.find(s.back()) != std::string_view::npos);
}

// `<c r=".." s=".." t="inlineStr"><is><t>replacement</t></is></c>`, written with the
// cell's own prefix. The value goes, and so does a formula: it would compute the
// original again. Cell and value metadata (cm, vm) described the number and go too.
std::string inline_string_cell(const XlsxCell& cell, std::string_view replacement) {
  // For a cell named "x:c" the local name is "c", which leaves "x:" to be put before the new is
  // and t elements.
  const std::string_view prefix = cell.name.substr(0, cell.name.size() - local_name(cell.name).size());
  std::string out = fmt::format("<{}", cell.name);
  for (const XmlAttribute& a : cell.attributes) {
    const std::string_view name = a.local;
    // The old t would clash with the one written below, and a repeated attribute makes the XML
    // malformed. The reference and the format stay, so the cell keeps its place and look.
    if (name == "t" || name == "cm" || name == "vm") continue;
    // Attribute values arrive unescaped and have to be escaped again.
    out += fmt::format(" {}=\"{}\"", a.name, escape_xml_attribute(a.value));
  }
  out += fmt::format(" t=\"inlineStr\"><{0}is><{0}t{1}>{2}</{0}t></{0}is></{3}>", prefix,
                     has_outer_space(replacement) ? " xml:space=\"preserve\"" : "",
                     escape_xml_text(replacement), cell.name);
  return out;
}

// Shared by both visitors, so a header or formula is cut into the same pieces when it is rewritten
// and when it is checked.
std::vector<CodedBlock> coded_blocks(const XlsxCodedText& coded) {
  return coded.code == XlsxCodedText::Code::HeaderFooter ? header_sections(coded.segment.text)
                                                         : formula_literals(coded.segment.text);
}

// Collects edits while the scan runs; offsets refer to the original XML, so earlier edits do not
// shift later ones. The replacer, the styles and the counter are held by reference and must
// outlive the object. `replaced` is the caller's running total and is only ever added to.
class PartRewriter : public XlsxPartVisitor {
 public:
  PartRewriter(std::string_view xml, const TextReplacer& replacer, const XlsxStyles& styles, std::size_t& replaced)
      : splicer_(xml),
        replacer_(replacer),
        styles_(styles),
        replaced_(replaced),
        numbers_matter_(some_original_looks_like_a_number(replacer)) {}

  // Callbacks return nothing, so a splicing error met during the scan is kept and comes out here.
  std::expected<std::string, std::string> finish() {
    if (!error_.empty()) return std::unexpected(error_);
    return splicer_.finish();
  }
  bool changed() const { return changed_; }

  void on_block(const XlsxBlock& block) override {
    if (!is_cached_number(block)) return rewrite_block(block);
    const XlsxSegment& value = block.segments.front();
    if (auto replacement = whole_replacement(value.text, replacer_)) {
      add({value.begin, value.end, escape_xml_text(*replacement)});
      ++replaced_;
    }
  }

  // The value is tried first, because a hit replaces the complete element. The early return is
  // then needed: the inline string and the formula lie inside the replaced range, and edits to
  // them would overlap it.
  void on_cell(const XlsxCell& cell) override {
    if (holds_value(cell) && may_show_an_original(cell, numbers_matter_)) {
      if (auto replacement = whole_replacement(value_text(cell, styles_), replacer_)) {
        // Blocks inside the cell, such as a phonetic reading, can be reported before the cell
        // itself and may already have left edits. They are dropped before the edit that covers
        // them is added.
        splicer_.drop_from(cell.begin);
        add({cell.begin, cell.end, inline_string_cell(cell, *replacement)});
        ++replaced_;
        return;
      }
    }
    if (cell.inline_string) rewrite_block(*cell.inline_string);
    // Only "str" keeps readable text in v. The v of an "s" cell is an index and must stay, even
    // when its digits equal an original.
    if (cell.type == "str" && cell.value) rewrite_segment(*cell.value);
    if (cell.formula) rewrite_coded(XlsxCodedText{XlsxCodedText::Code::Formula, "f", *cell.formula});
  }

  void on_coded_text(const XlsxCodedText& coded) override { rewrite_coded(coded); }

  void on_text_attribute(std::string_view, const XmlAttribute& a, XlsxAttributeUse use) override {
    // Other uses are left alone because something refers to the text, as with sheet names, or
    // because it is only to be seen by VisibleReader.
    if (use != XlsxAttributeUse::Rewritten) return;
    const auto matches = replacer_.find_all(a.value);
    if (matches.empty()) return;
    replaced_ += matches.size();
    add({a.value_begin, a.value_end, escape_xml_attribute(replacer_.apply(a.value))});
  }

  void on_settled(std::size_t) override {
    // Keeps the first error; later calls do nothing, so it is not overwritten.
    if (!error_.empty()) return;
    if (auto settled = splicer_.settle(); !settled) error_ = settled.error();
  }

 private:
  // Edits go through here so that changed_ is set with each one; rewrite_xlsx_part relies on it to
  // hand back the input when there are none.
  void add(TextEdit edit) {
    changed_ = true;
    splicer_.add(std::move(edit));
  }

  // A match may span segments, so all texts are given to replace_across together, and changed[i]
  // is the new text of segment i. "Jane" and " Doe" become "[NAME_1]" and an empty text. Only
  // segments that differ are edited, which keeps the entities and CDATA of the others as they were
  // written.
  void rewrite_block(const XlsxBlock& block) {
    if (block.segments.size() == 1) return rewrite_segment(block.segments.front());
    std::vector<std::string_view> texts;
    for (const XlsxSegment& s : block.segments) texts.push_back(s.text);
    const auto changed = replace_across(texts, replacer_, replaced_);
    for (std::size_t i = 0; i < block.segments.size(); ++i) {
      const XlsxSegment& s = block.segments[i];
      if (changed[i] != s.text) add({s.begin, s.end, escape_xml_text(changed[i])});
    }
  }

  // One piece on its own: the common case of a string, and one without the joining.
  void rewrite_segment(const XlsxSegment& segment) {
    const auto matches = replacer_.find_all(segment.text);
    if (matches.empty()) return;
    replaced_ += matches.size();
    const std::string changed = TextReplacer::apply(segment.text, matches);
    // A replacement equal to its original is counted but makes no edit.
    if (changed != segment.text) add({segment.begin, segment.end, escape_xml_text(changed)});
  }

  // Two escapes apply in turn: the inner one fits the replacement to header or formula syntax, the
  // outer one makes the complete text valid XML. Swapping them would let the inner syntax see XML
  // entities.
  void rewrite_coded(const XlsxCodedText& coded) {
    const auto escape = coded.code == XlsxCodedText::Code::HeaderFooter ? escape_header_text : escape_formula_literal;
    std::string changed =
        replace_in_coded_text(coded.segment.text, coded_blocks(coded), escape, replacer_, replaced_);
    if (changed != coded.segment.text) {
      add({coded.segment.begin, coded.segment.end, escape_xml_text(changed)});
    }
  }

  TextSplicer splicer_;
  const TextReplacer& replacer_;
  const XlsxStyles& styles_;
  std::size_t& replaced_;
  const bool numbers_matter_;
  bool changed_ = false;
  std::string error_;
};

// Sends each text to the sink as the scan reports it. The flag sent along is true for values,
// where an original counts only if it is the complete text. The sink is held by reference, so the
// object must not outlive the call that made it.
class VisibleReader : public XlsxPartVisitor {
 public:
  VisibleReader(const XlsxStyles& styles, const XlsxTextSink& sink, bool all_numbers)
      : styles_(styles), sink_(sink), all_numbers_(all_numbers) {}

  void on_block(const XlsxBlock& block) override {
    const bool whole = is_cached_number(block);
    if (block.segments.size() == 1) return add(block.segments.front().text, whole);
    add(block.joined(), whole);
  }

  // A shared-string cell adds nothing for its value, as v is only an index, but its formula is
  // still reported.
  void on_cell(const XlsxCell& cell) override {
    if (holds_value(cell)) {
      // An inline string in a cell typed otherwise is still shown; see cell_display_text.
      if (cell.inline_string && !cell.value) add(cell.inline_string->joined(), false);
      if (may_show_an_original(cell, all_numbers_)) add(value_text(cell, styles_), true);
    } else if (cell.type != "s") {
      if (cell.inline_string) add(cell.inline_string->joined(), false);
      if (cell.value) add(cell.value->text, false);
    }
    if (cell.formula) on_coded_text(XlsxCodedText{XlsxCodedText::Code::Formula, "f", *cell.formula});
  }

  // A formula is reported complete and then once per literal, so `"x"&A1` gives itself and `x`:
  // the first shows names outside the literals, the second the text without its quoting. A header
  // gives only its sections, with the pieces around format codes joined, so a name split by a bold
  // code is seen as one.
  void on_coded_text(const XlsxCodedText& coded) override {
    if (coded.code == XlsxCodedText::Code::Formula) add(coded.segment.text, false);
    for (const CodedBlock& block : coded_blocks(coded)) {
      std::string joined;
      for (const CodedPiece& piece : block) joined += piece.text;
      add(joined, false);
    }
  }

  // Attributes that PartRewriter leaves alone are reported too, so an original in a sheet name is
  // still found.
  void on_text_attribute(std::string_view, const XmlAttribute& a, XlsxAttributeUse use) override {
    add(a.value, use == XlsxAttributeUse::SeenAsNumber);
  }

 private:
  void add(std::string_view text, bool whole) {
    if (!text.empty()) sink_(text, whole);
  }

  const XlsxStyles& styles_;
  const XlsxTextSink& sink_;
  const bool all_numbers_;
};

}  // namespace

std::expected<XlsxStyles, std::string> load_xlsx_styles(const PartReader& read) {
  auto workbook = load_xlsx_workbook(read);
  if (!workbook) return std::unexpected(workbook.error());
  return load_xlsx_styles(read, *workbook);
}

std::expected<std::string, std::string> rewrite_xlsx_part(std::string_view entry_name, std::string_view xml,
                                                          const TextReplacer& replacer,
                                                          const XlsxStyles& styles, std::size_t& replaced) {
  // Without originals the part is not even parsed, so input that is not XML comes back unchanged
  // instead of failing.
  if (replacer.empty()) return std::string(xml);
  PartRewriter rewriter(xml, replacer, styles, replaced);
  // Matches are counted during the scan, so `replaced` may already have grown when this fails.
  if (auto scanned = scan_xlsx_part(xml, rewriter); !scanned) {
    return std::unexpected(fmt::format("{}: {}", entry_name, scanned.error()));
  }
  if (!rewriter.changed()) return std::string(xml);
  auto out = rewriter.finish();
  if (!out) return std::unexpected(fmt::format("{}: {}", entry_name, out.error()));
  return out;
}

std::expected<void, std::string> read_xlsx_visible_strings(std::string_view entry_name, std::string_view xml,
                                                           const XlsxStyles& styles, const XlsxTextSink& sink,
                                                           const TextReplacer* sought) {
  // Without `sought` every number is formatted. With it, plain numbers are formatted only if some
  // original could look like one.
  VisibleReader reader(styles, sink, sought == nullptr || some_original_looks_like_a_number(*sought));
  if (auto scanned = scan_xlsx_part(xml, reader); !scanned) {
    return std::unexpected(fmt::format("{}: {}", entry_name, scanned.error()));
  }
  return {};
}

std::expected<std::vector<XlsxVisibleText>, std::string> xlsx_visible_strings(std::string_view entry_name,
                                                                              std::string_view xml,
                                                                              const XlsxStyles& styles) {
  std::vector<XlsxVisibleText> texts;
  // The view lasts only for the call, so the text is copied.
  const auto keep = [&](std::string_view text, bool whole) { texts.push_back({std::string(text), whole}); };
  if (auto read = read_xlsx_visible_strings(entry_name, xml, styles, keep); !read) {
    return std::unexpected(read.error());
  }
  return texts;
}

std::expected<std::optional<std::string>, std::string> xlsx_remaining_original(std::string_view entry_name,
                                                                              std::string_view xml,
                                                                              const XlsxStyles& styles,
                                                                              const TextReplacer& replacer) {
  std::optional<std::string> first;
  // The sink cannot stop the scan, so texts after the first find are ignored and a malformed
  // remainder is still an error. For a value the complete text is returned, for a string only the
  // matched piece.
  const auto look = [&](std::string_view text, bool whole) {
    if (first) return;
    if (whole) {
      if (whole_replacement(text, replacer)) first = std::string(text);
      return;
    }
    const auto matches = replacer.find_all(text);
    if (!matches.empty()) first = std::string(text.substr(matches[0].begin, matches[0].end - matches[0].begin));
  };
  if (auto read = read_xlsx_visible_strings(entry_name, xml, styles, look, &replacer); !read) {
    return std::unexpected(read.error());
  }
  return first;
}

}  // namespace zerav
