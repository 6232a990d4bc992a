// The one adapter over expat: a streaming walk of one XML part that reports start tags,
// end tags and text with their byte ranges in the input, so that a rewriter can copy
// every byte it does not change. DTDs are refused outright (no entity declarations, no
// external entities); nesting is capped.
//
// Events hold views, not copies, so that a walk allocates nothing per event. Names and
// ranges view the input. A text or attribute value views the input too when its raw
// bytes needed no resolving, and otherwise the walker's storage: a text lasts for the
// call that reports it, an attribute value until the end of its element has been
// reported. A start tag's list of attributes lasts for the call that reports it.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zerav {

/// Deepest element nesting accepted in one part.
inline constexpr std::size_t kMaxXmlDepth = 256;

/// "w:t" -> "t"; "t" -> "t".
std::string_view local_name(std::string_view qualified);

struct XmlAttribute {
  std::string_view name;     // qualified, as written
  std::string_view local;
  std::string_view value;    // with references resolved
  std::size_t value_begin;   // raw value's bytes in the input, between the quotes
  std::size_t value_end;
};

struct XmlStart {
  std::string_view name;     // qualified, as written
  std::string_view local;
  std::span<const XmlAttribute> attributes;
  std::size_t begin;         // the whole tag, "<" to ">"
  std::size_t end;
  bool self_closing;         // "<x/>": an XmlEnd with an empty range follows at once
};

struct XmlEnd {
  std::string_view name;
  std::string_view local;
  std::size_t begin;         // "</x>"; begin == end == the start tag's end when self-closing
  std::size_t end;
};

/// Character data between two tags, merged: references resolved, CDATA included.
struct XmlText {
  std::string_view text;
  std::size_t begin;         // raw bytes in the input
  std::size_t end;
};

class XmlVisitor {
 public:
  virtual ~XmlVisitor() = default;
  virtual void on_start(const XmlStart&) {}
  virtual void on_end(const XmlEnd&) {}
  virtual void on_text(const XmlText&) {}
  /// A comment: `text` is what stands between "<!--" and "-->", the range those bytes.
  virtual void on_comment(const XmlText&) {}
};

/// Walks `text` (UTF-8) from start to end. Fails with the parser's message and position,
/// or with a refusal: a DOCTYPE, nesting deeper than kMaxXmlDepth.
std::expected<void, std::string> walk_xml(std::string_view text, XmlVisitor& visitor);

}  // namespace zerav
