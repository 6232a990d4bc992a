// One walk over any XML part of a spreadsheet package that finds where a reader's text
// lives, with its byte ranges, so that reading, rewriting and checking all agree on what
// counts as text:
// - strings whose runs a reader sees joined: shared strings (si), inline strings (is),
//   comments (text), drawing and chart paragraphs (p), phonetic readings (rPh, kept apart
//   from the string they annotate), and lone text elements (t, v, author) elsewhere;
// - cells (c inside row) with their type, style, value, formula and inline string;
// - coded text: headers and footers, and formulas (whose string literals are text);
// - attribute values that hold text, such as a hyperlink's display text.
// Element and attribute names are compared by local name, so any namespace prefix works.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/xlsx_package.h"
#include "doc/xml_events.h"

namespace zerav {

/// Character data between two tags: its raw bytes in the part and its text.
struct XlsxSegment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

struct XlsxBlock {
  std::string_view element;  // local name of the element that holds it: si, is, rPh, text, p, t, v, author
  std::vector<XlsxSegment> segments;
  std::string joined() const;
};

/// Reported while the walk is on the cell's end tag; its views (name, attributes, type)
/// last for that call only.
struct XlsxCell {
  std::size_t begin = 0;  // the whole c element
  std::size_t end = 0;
  std::string_view name;  // as written, with its prefix
  std::vector<XmlAttribute> attributes;
  CellPosition position;
  std::string_view type = "n";  // the t attribute
  std::optional<std::size_t> style;
  std::optional<XlsxSegment> value;
  std::optional<XlsxSegment> formula;
  std::optional<XlsxBlock> inline_string;  // phonetic runs are reported as their own blocks
};

struct XlsxCodedText {
  enum class Code { HeaderFooter, Formula };
  Code code;
  std::string_view element;  // local name: oddHeader, f, formula1, definedName, ...
  XlsxSegment segment;       // begin == end == just after the start tag when empty
};

/// How an attribute value holding text is treated.
enum class XlsxAttributeUse {
  Rewritten,       // text: replaced where an original occurs in it
  SeenAsText,      // text a reader sees that cannot be changed safely (a sheet's name)
  SeenAsNumber,    // a number a reader sees, matched only whole (a pivot cache number)
};

class XlsxPartVisitor {
 public:
  virtual ~XlsxPartVisitor() = default;
  virtual void on_block(const XlsxBlock&) {}
  virtual void on_cell(const XlsxCell&) {}
  virtual void on_coded_text(const XlsxCodedText&) {}
  virtual void on_text_attribute(std::string_view /*element*/, const XmlAttribute&, XlsxAttributeUse) {}
  /// An element closed while no string, cell or coded text is open: nothing reported from
  /// now on starts before `position`.
  virtual void on_settled(std::size_t /*position*/) {}
};

/// Walks `xml` once, reporting each finished block, cell and coded text as its end tag
/// closes, and text attributes as their start tag opens. Fails on malformed XML and on a
/// cell or row reference that is not one.
std::expected<void, std::string> scan_xlsx_part(std::string_view xml, XlsxPartVisitor& visitor);

}  // namespace zerav
