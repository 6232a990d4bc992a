// Replacing text in a PDF content stream. The PDF adapter parses the stream and hands
// over its text-showing operators (Tj, TJ, ' and ") with the font in effect; this code
// decodes their strings through that font, finds the originals in the text they show
// together, and writes the operators anew: the matched glyphs removed, the replacement
// in the same font where it has every character, else in a standard font added under a
// fresh name. Every byte outside the changed operators is kept.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/pdf_fonts.h"
#include "doc/text_replacer.h"

namespace zerav {

/// `text` with every run of ASCII white space made one space, and none at either end:
/// how page text is compared, since a reader breaks lines where the page does.
std::string collapse_white_space(std::string_view text);

/// The originals of a map with their white space collapsed, each to its replacement.
ReplacementMap collapsed_map(const ReplacementMap& map);

/// How a search spells a text: as it is, as UTF-16 in either byte order, or with its
/// white space collapsed as a page's text shows it.
enum class Spelling { kUtf8, kUtf16Le, kUtf16Be, kCollapsed };

/// The originals of `map` (its replacements, with `replacements`) spelled so, each to
/// the original it stands for, so that what a search finds counts once whichever
/// spelling found it. A text whose spelling is empty is left out.
ReplacementMap spelled_keys(const ReplacementMap& map, Spelling spelling, bool replacements = false);

/// One text-showing operator and its operands. Its strings' bytes and its TJ elements
/// live in the `PdfShows` that holds it; what it keeps as written points into the content.
struct PdfShow {
  enum class Kind { kTj, kTJ, kQuote, kDoubleQuote };
  struct Element {
    bool is_string = true;
    std::uint32_t begin = 0;  // a string: its bytes in PdfShows::bytes; a number: as written in the content
    std::uint32_t end = 0;
    double adjustment = 0;  // a number of a TJ array, in thousandths of a text space unit
  };

  Kind kind = Kind::kTj;
  std::size_t begin = 0;  // first operand to the end of the operator, in the content
  std::size_t end = 0;
  std::uint32_t first_element = 0;  // in PdfShows::elements: one string, or a TJ array's strings and numbers
  std::uint32_t element_count = 0;
  std::string_view word_spacing;  // the first two operands of ", as written
  std::string_view char_spacing;
  const PdfFont* font = nullptr;  // the font in effect; null when unknown
  std::string_view font_name;     // the operands of the Tf in effect, as written
  std::string_view font_size;
  std::string_view horizontal_scaling = "100";  // the operand of the Tz in effect, as written
  bool moved = false;  // a text object began or the position was set since the last show
};

/// The shows of one content, in content order, not overlapping; their strings and
/// elements kept together, so that reading a page costs a few allocations, not a few per
/// show.
struct PdfShows {
  /// A string inside the property list of a marked-content operator (BDC, DP): its
  /// /ActualText, /Alt or /E, text that readers and screen readers give instead of the
  /// glyphs or for a figure.
  struct Property {
    std::size_t begin = 0;  // the string as written, in the content
    std::size_t end = 0;
    std::uint32_t value_begin = 0;  // its bytes, in `bytes`
    std::uint32_t value_end = 0;
  };

  std::vector<PdfShow> shows;
  std::vector<PdfShow::Element> elements;
  std::vector<Property> properties;  // in content order, outside the shows
  std::string bytes;

  std::string_view string_of(const PdfShow::Element& element) const {
    return std::string_view(bytes).substr(element.begin, element.end - element.begin);
  }
};

/// Bytes of the content that take the place of [begin, end), outside the shows.
struct PdfContentEdit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string bytes;
};

/// `bytes` as a PDF literal string, parentheses, backslashes and carriage returns escaped.
std::string pdf_literal_string(std::string_view bytes);

/// Eight bytes at a time: every byte `c` as a word of eight (`kEveryByte * c`), and the
/// high bit of each zero byte of `v`. Bits may also be set above a zero byte, never
/// below the first one, so the lowest set bit marks the first zero byte.
inline constexpr std::uint64_t kEveryByte = 0x0101010101010101;
inline constexpr std::uint64_t zero_byte_flags(std::uint64_t v) {
  return (v - kEveryByte) & ~v & (kEveryByte << 7);
}

/// The end of the run of bytes from `pos` that a literal string holds as they are,
/// reading or writing it: the first '(', ')', '\\' or carriage return, or the end.
/// Eight bytes are looked at in a step: the lowest byte flagged by any stop's zero-byte
/// test is the first stop.
inline std::size_t literal_run_end(std::string_view bytes, std::size_t pos) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; pos + 8 <= bytes.size(); pos += 8) {
      std::uint64_t v;
      std::memcpy(&v, bytes.data() + pos, 8);
      const std::uint64_t stops =
          zero_byte_flags(v ^ (kEveryByte * '(')) | zero_byte_flags(v ^ (kEveryByte * ')')) |
          zero_byte_flags(v ^ (kEveryByte * '\\')) | zero_byte_flags(v ^ (kEveryByte * '\r'));
      if (stops != 0) return pos + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    }
  }
  for (; pos < bytes.size(); ++pos) {
    const char c = bytes[pos];
    if (c == '(' || c == ')' || c == '\\' || c == '\r') break;
  }
  return pos;
}

struct PdfContentRewrite {
  std::string content;
  std::size_t replaced = 0;    // matches replaced
  bool uses_fallback = false;  // the content now selects `fallback_font`
};

/// The standard font a replacement is written in when the font in effect lacks one of its
/// characters, as PDF source: Helvetica in WinAnsiEncoding. Characters it has no code for
/// are written as "?": no font at hand shows them, and a mark keeps the gap visible.
inline constexpr std::string_view kFallbackPdfFont =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
/// `utf8` in the codes of that font.
std::string fallback_pdf_bytes(std::string_view utf8);
/// The advance of those codes in that font, in thousandths of a text space unit; codes
/// between 0x80 and 0xBF count as wide as the widest of them.
double fallback_width(std::string_view bytes);

/// Finds the originals of a collapsed map in the text the shows draw, in order: within a
/// TJ array, across consecutive shows and across lines, with or without a space where the
/// position jumps. A replacement wider than its match's glyphs on the match's first line
/// is squeezed towards their width with Tz (down to 60%, past which readers lose glyphs),
/// and the Tz in effect restored after it, so that it stays near where the original
/// stood. `edits`, in content order, are made too. Null when nothing matched and there
/// are no edits.
std::optional<PdfContentRewrite> rewrite_pdf_shows(std::string_view content, const PdfShows& shows,
                                                    const TextReplacer& collapsed, std::string_view fallback_font,
                                                    const std::vector<PdfContentEdit>& edits = {});

}  // namespace zerav
