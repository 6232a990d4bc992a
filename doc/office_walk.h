// The reading model shared by Office extraction, rewriting and verification: inside a
// paragraph (w:p, a:p) the text elements are joined per stream, so that a value split
// over runs is seen whole; a line break (br, cr) reads as a line feed and a tab element
// as a tab there, as a reader sees the lines; every other piece of character data stands
// on its own.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "doc/xml_events.h"

namespace zerav::office {

/// The joined streams of a paragraph: shown text (t), tracked deletions (delText) and
/// field instructions (instrText), each read on its own.
enum class Stream { Shown, Deleted, Instruction };
inline constexpr std::size_t kStreams = 3;

/// One piece of character data inside a text element of a paragraph, or the white space
/// that a break or tab element stands for.
struct Segment {
  std::string_view text;   // unescaped: a view into its stream's joined text
  std::size_t begin;       // raw range in the part (for a separator: its start tag)
  std::size_t end;
  // Where ` xml:space="preserve"` would go in the text element's start tag, or npos
  // when the element has the attribute already or is not a WordprocessingML one.
  std::size_t space_insert;
  // A break or tab element: its text is not in the markup and cannot be rewritten.
  bool separator = false;
};

/// What a paragraph shows in one stream: the text of its segments one after another.
struct StreamText {
  std::string joined;
  std::vector<Segment> segments;
};

/// Reported while the walk is on its end tag, and valid for that call only: the walker
/// reuses paragraphs and their buffers from one to the next.
struct Paragraph {
  std::size_t begin = 0;   // the paragraph's start tag
  std::array<StreamText, kStreams> streams;
};

/// An attribute whose value is an identifier the format defines (namespace
/// declarations, relationship ids, revision ids, markup-compatibility lists, a
/// relationship's Id, Type, TargetMode and internal Target, and the part names and
/// content types of [Content_Types].xml). Such values are never
/// rewritten: a hit inside them is a coincidence of characters, and changing them breaks
/// the package.
bool is_structural_attribute(const XmlStart& element, const XmlAttribute& attribute);

/// An attribute whose value is text a reader is shown (review pane, alt text, tooltips,
/// field codes, document variables, comment authors' names, external targets).
bool is_text_attribute(const XmlStart& element, const XmlAttribute& attribute);

/// An attribute that no reader sees as text: an identifier (is_structural_attribute), or
/// a value that is a number alone (a size, a position, an index, a percentage) outside
/// the text attributes. Such values are neither rewritten nor searched: a whole number
/// that a size happens to equal is not that number shown to a reader, and changing it
/// would move or resize what the markup describes.
bool is_markup_attribute(const XmlStart& element, const XmlAttribute& attribute);

/// Walks a part and reports paragraphs when they close (nested ones first), character
/// data outside paragraph streams, start tags and comments.
class PartWalker : public XmlVisitor {
 public:
  void on_start(const XmlStart& start) final;
  void on_end(const XmlEnd& end) final;
  void on_text(const XmlText& text) final;
  void on_comment(const XmlText&) override {}

 protected:
  virtual void on_tag(const XmlStart&) {}
  virtual void on_paragraph(const Paragraph&) {}
  /// Character data that belongs to no paragraph stream; `in_paragraph` tells whether a
  /// paragraph is open around it (markup such as a drawing's position inside a run).
  virtual void on_loose_text(const XmlText&, bool /*in_paragraph*/) {}
  /// Local name of the innermost open element.
  std::string_view current_element() const { return elements_.empty() ? std::string_view{} : elements_.back().local; }

 private:
  struct Open {
    std::string_view local;
    std::size_t space_insert;
  };
  void open_paragraph(std::size_t begin);
  void close_paragraph();
  void add_separator(const XmlStart& start);

  std::vector<Open> elements_;
  // The open paragraphs are the first open_paragraphs_; the slots past them keep their
  // buffers for the paragraphs to come.
  std::vector<Paragraph> paragraphs_;
  std::size_t open_paragraphs_ = 0;
  std::vector<std::size_t> paragraph_depths_;  // elements_.size() at each paragraph's start
};

}  // namespace zerav::office
