// Fonts as a shown string meets them: which bytes make one code, which text each code
// shows, and which codes show a given text. Pure code over what the PDF adapter reads
// out of a font dictionary, so that a name can be found in a string's bytes and its
// replacement written in codes that show and read back as that replacement.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doc/pdf_cmap.h"

namespace zerav {

/// A Type1, MMType1, TrueType or Type3 font: one byte per code.
struct SimpleFontInfo {
  std::string subtype;        // /Subtype
  std::string base_encoding;  // the /Encoding name or its /BaseEncoding; empty for the font's own
  std::vector<std::pair<int, std::string>> differences;  // code -> glyph name, from /Differences
  std::optional<std::string> to_unicode;                 // the ToUnicode stream, decoded
  bool symbolic = false;                                 // the descriptor's Symbolic flag
  std::string base_font;                                 // /BaseFont; "ABCDEF+Name" for a subset
  /// 256 entries: the codes the embedded program holds; nullopt when unknown, and then
  /// every code is taken as held.
  std::optional<std::vector<bool>> glyph_present;
};

/// A Type0 font: codes of one to four bytes that select CIDs.
struct CompositeFontInfo {
  std::string encoding_name;                 // "Identity-H", "Identity-V"; empty when embedded
  std::optional<std::string> encoding_cmap;  // the embedded CMap stream, decoded
  std::optional<std::string> to_unicode;
  std::string base_font;
  /// The CIDs the embedded program holds; nullopt when unknown (all taken as held).
  std::optional<std::set<std::uint32_t>> cids_present;
};

/// A value for each of the 65,536 two-byte codes, `kEmpty` until set. Kept in blocks of
/// 256 codes made on first use: a font's codes mostly lie in a few blocks, and a whole
/// table, filled when made, would be paged in for every font of every file read.
template <typename T, T kEmpty>
class TwoByteCodeTable {
 public:
  T get(std::uint16_t code) const {
    const auto& block = blocks_[code >> 8];
    return block ? (*block)[code & 0xFF] : kEmpty;
  }
  T& slot(std::uint16_t code) {
    auto& block = blocks_[code >> 8];
    if (!block) {
      block = std::make_unique<std::array<T, 256>>();
      block->fill(kEmpty);
    }
    return (*block)[code & 0xFF];
  }

 private:
  std::array<std::unique_ptr<std::array<T, 256>>, 256> blocks_;
};

class PdfFont {
 public:
  /// One code of a shown string: its bytes [begin, end), the code, the CID it selects
  /// (the code itself in a simple font; 0 when the CMap maps it nowhere) and its text as
  /// UTF-8, empty when the font does not say what the code shows.
  struct Glyph {
    std::size_t begin;
    std::size_t end;
    std::uint32_t code;
    std::uint32_t cid;
    std::string text;
  };

  /// Text comes from ToUnicode where it maps a code, else from the glyph name in
  /// /Differences, else from the base encoding: the one named, or for a font that names
  /// none, WinAnsi (TrueType) or Standard (others); a symbolic font's own encoding is in
  /// its program, so there its codes have no text. Fails when `glyph_present` does not
  /// hold 256 entries.
  static std::expected<PdfFont, std::string> simple(const SimpleFontInfo& info);
  /// Identity-H/V make two-byte codes with CID = code; an embedded CMap splits codes by
  /// its codespaces. Text comes from ToUnicode only. Fails for other CMap names.
  static std::expected<PdfFont, std::string> composite(const CompositeFontInfo& info);

  /// The codes of a shown string's bytes, in order, covering every byte.
  std::vector<Glyph> decode(std::string_view bytes) const;
  /// `visit(begin, end)` for each code of a shown string's bytes, in order.
  template <typename Visit>
  void each_code(std::string_view bytes, Visit&& visit) const {
    if (kind_ == Kind::kSimple) {
      for (std::size_t pos = 0; pos < bytes.size(); ++pos) visit(pos, pos + 1);
      return;
    }
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t n = std::max<std::size_t>(1, code_length(bytes.substr(pos)));
      visit(pos, pos + n);
      pos += n;
    }
  }
  /// The text of one code's bytes, as `decode` gives it; remembered, valid as long as
  /// the font. Not for two threads at once.
  std::string_view glyph_text(std::string_view piece) const;
  /// A simple font's text of each of its 256 codes; null for a composite font.
  const std::array<std::string, 256>* simple_texts() const { return kind_ == Kind::kSimple ? &simple_text_ : nullptr; }
  /// A simple font's codes whose text is one printable ASCII character or a space: that
  /// character; 0 for every other code. Null for a composite font.
  const std::array<char, 256>* simple_chars() const { return kind_ == Kind::kSimple ? &simple_char_ : nullptr; }
  /// Every code of the font is two bytes (Identity-H and -V).
  bool two_byte_codes() const { return kind_ == Kind::kIdentity; }
  /// For such a font, the text of a code when it is one printable ASCII character or a
  /// space; 0 for every other code. Remembered: not for two threads at once.
  char two_byte_char(std::uint16_t code) const {
    const char c = two_byte_char_.get(code);
    return c != kCharUnknown ? c : look_up_two_byte_char(code);
  }
  /// The end of the code that begins at `at` in a shown string's bytes.
  std::size_t code_end(std::string_view bytes, std::size_t at) const {
    return at + std::max<std::size_t>(1, code_length(bytes.substr(at)));
  }
  /// The texts of `decode` joined.
  std::string text(std::string_view bytes) const;
  /// The bytes that show `utf8` and read back as it, using for each character the
  /// lowest code whose text is that character and whose glyph the font holds (in a
  /// simple font, codes that ToUnicode maps before others); nullopt when a character
  /// has none. Remembers what it found, and the answer stays valid as long as the font:
  /// not for two threads at once.
  const std::optional<std::string>& encode(std::string_view utf8) const;

  /// Widths in thousandths of a text space unit, for measuring what is written: of each
  /// of the 256 codes of a simple font, or of the CIDs of a composite one (those listed,
  /// `others` for the rest). A font given none has no known widths.
  void set_code_widths(std::vector<double> widths);
  void set_cid_widths(std::map<std::uint32_t, double> widths, double others);
  /// The advance of a string's codes, in thousandths of a text space unit; nullopt when
  /// the font's widths are unknown.
  std::optional<double> width(std::string_view bytes) const;

  /// False when no code has a known text: the font's strings cannot be searched.
  bool readable() const;
  /// The font program holds only the glyphs the document used.
  bool subset() const { return subset_; }

 private:
  enum class Kind { kSimple, kIdentity, kEmbedded };

  static constexpr char kCharUnknown = '\x01';  // not looked up yet: no result is a control character
  char look_up_two_byte_char(std::uint16_t code) const;
  std::size_t code_length(std::string_view bytes) const;
  std::optional<std::string> encode_uncached(std::string_view utf8) const;
  bool whole_code(std::string_view piece) const;
  std::uint32_t cid_of(std::uint32_t code) const;
  std::optional<std::string> code_bytes(std::uint32_t code) const;
  bool usable(std::uint32_t code) const;
  std::optional<std::uint8_t> simple_code(char32_t c) const;
  void find_composite_codes(const std::u32string& chars) const;

  Kind kind_ = Kind::kSimple;
  bool subset_ = false;
  std::array<std::string, 256> simple_text_;
  std::array<char, 256> simple_char_{};
  bool readable_ = false;  // a simple font: some code has a text
  // A simple font's code that writes each text: the first in the order written that the
  // font holds a glyph for.
  std::map<std::string, std::uint8_t, std::less<>> simple_codes_;
  std::vector<bool> glyph_present_;  // empty: all held
  std::shared_ptr<const PdfCMap> encoding_;
  std::shared_ptr<const PdfCMap> to_unicode_;  // composite fonts; a simple one keeps its texts
  bool identity_base_ = false;  // the embedded CMap builds on Identity-H/V
  std::optional<std::set<std::uint32_t>> cids_present_;
  std::vector<double> code_widths_;  // simple fonts; empty: unknown
  std::optional<std::unordered_map<std::uint32_t, double>> cid_widths_;
  double other_cid_width_ = 1000;
  mutable std::map<char32_t, std::optional<std::uint32_t>> code_cache_;
  mutable std::unordered_map<std::uint32_t, std::string> composite_text_;
  // Two-byte codes: the place of each one's text in composite_texts_ plus one, 0 when not
  // looked up yet; a deque, so that a text stays where it is.
  mutable TwoByteCodeTable<std::uint32_t, 0> two_byte_text_;
  mutable std::deque<std::string> composite_texts_;
  // Of each two-byte code, as two_byte_char gives it.
  mutable TwoByteCodeTable<char, kCharUnknown> two_byte_char_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> encoded_;
};

/// What an embedded Type1 or CFF font program says of its glyphs.
struct FontProgramGlyphs {
  /// The program's own encoding: the glyph name of each code, empty where it has none.
  std::array<std::string, 256> encoding;
  /// The names of the glyphs it holds; nullopt when they could not be read.
  std::optional<std::set<std::string, std::less<>>> names;
};

/// A Type1 program (/FontFile, decoded): the encoding of its clear-text part and the
/// glyph names of its /CharStrings, from the encrypted part. Nullopt when it is no Type1
/// program this can read.
std::optional<FontProgramGlyphs> read_type1_program(std::string_view program);
/// A bare CFF program (/FontFile3 of subtype Type1C): its charset and encoding. Nullopt
/// for a CID-keyed or unreadable one.
std::optional<FontProgramGlyphs> read_cff_program(std::string_view program);

/// The glyph name each code of a simple Type1 font selects: the /Differences name, else
/// the name the base encoding gives, else the program's own (`builtin`), else for a
/// non-symbolic font without an /Encoding the standard one. Empty where none says.
std::array<std::string, 256> simple_glyph_names(const SimpleFontInfo& info,
                                                const std::array<std::string, 256>* builtin);

/// The glyph names of a font descriptor's /CharSet string ("/A/B/comma").
std::set<std::string, std::less<>> char_set_names(std::string_view char_set);

}  // namespace zerav
