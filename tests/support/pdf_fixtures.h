// Small PDF files built in memory for tests: objects numbered by the builder and a
// cross-reference table of their real offsets, content streams plain or deflated, the
// kinds of font documents show text in, and incremental updates appended to a file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zerav::fixtures {

/// "<n> 0 R".
std::string pdf_ref(int number);
/// `text` as a literal string, with parentheses and backslashes escaped.
std::string pdf_literal(std::string_view text);
/// A stream object's body holding `data` as it is.
std::string pdf_stream(std::string_view data, std::string_view dict_extra = "");
/// A stream object's body holding `data` deflated, with /Filter /FlateDecode.
std::string pdf_deflated(std::string_view data, std::string_view dict_extra = "");

/// A document's objects: 1 is the catalog and 2 the page tree, both written by file();
/// everything else is added in order.
class PdfBuilder {
 public:
  /// Adds an object whose body (the text between "obj" and "endobj") is `body`; its number.
  int add(std::string body);
  /// Sets the body of an object added before.
  void set(int number, std::string body);
  /// The number the next add() gives.
  int next() const;
  /// Adds a page showing `content` (a stream object's body) with `resources` (the inside
  /// of its resource dictionary) and `extra` entries; the page's number.
  int page(std::string content, std::string_view resources, std::string_view extra = "");
  /// The file: header, objects by number, cross-reference table, trailer naming the
  /// catalog and `trailer_extra`.
  std::string file(std::string_view catalog_extra = "", std::string_view trailer_extra = "") const;

 private:
  std::map<int, std::string> objects_;
  std::vector<int> pages_;
};

/// `file` followed by an update that writes `objects` (number → body) anew: their
/// bodies, a cross-reference section of their offsets and a trailer whose /Prev is the
/// file's last section. The trailer names catalog 1 and `trailer_extra`.
std::string pdf_update(std::string_view file, const std::map<int, std::string>& objects,
                       std::string_view trailer_extra = "");

enum class PdfFontKind {
  kHelvetica,    ///< standard Type1, WinAnsiEncoding, not embedded
  kDifferences,  ///< Helvetica whose /Differences give the characters used codes 1, 2, ...
  /// Type0, Identity-H, DejaVu Sans embedded whole, ToUnicode for printable ASCII and
  /// the characters used.
  kIdentity,
  kSubset,       ///< as kIdentity, named as a subset, ToUnicode and /CIDSet for the characters used only
  /// DejaVu Sans embedded as a simple TrueType font flagged symbolic, with neither
  /// /Encoding nor ToUnicode: ASCII codes whose text only the program's own cmap gives.
  kSymbolic,
};

/// A font added to a document for pages that show the characters of `used` (UTF-8).
class PdfTextFont {
 public:
  /// The embedded kinds (all but the first two) read /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf and throw
  /// std::runtime_error when it cannot be read.
  PdfTextFont(PdfBuilder& pdf, PdfFontKind kind, std::string_view used);
  /// The font dictionary's reference.
  std::string ref() const { return pdf_ref(number_); }
  /// The string operand that shows `text`; std::logic_error for a character the font
  /// has no code for.
  std::string show(std::string_view text) const;

 private:
  PdfFontKind kind_;
  int number_ = 0;
  std::map<char32_t, std::uint16_t> codes_;  // kDifferences: the code; the embedded kinds: the glyph id
};

/// The characters of UTF-8 `text`; std::logic_error when it is not UTF-8.
std::u32string utf32_of(std::string_view text);

}  // namespace zerav::fixtures
