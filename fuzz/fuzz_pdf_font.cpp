// A font as the PDF adapter describes it, then shown strings decoded through it and texts
// encoded in it. Input: one byte of flags, then three pieces each ended by a NUL (the
// ToUnicode CMap; the embedded encoding CMap of a composite font or the /Differences
// array of a simple one; a text to encode), then the shown string's bytes.
//   bit 0     composite font
//   bit 1     no ToUnicode
//   bits 2-3  simple: base encoding (the font's own, WinAnsi, MacRoman, Standard);
//             composite: Identity-H, Identity-V, the embedded CMap, an unknown name
//   bit 4     simple: TrueType, else Type1
//   bit 5     simple: symbolic
//   bit 6     the program holds only the glyphs the shown string uses
//   bit 7     a subset's /BaseFont
#include <cctype>

#include "doc/pdf_fonts.h"
#include "fuzz/fuzz_support.h"
#include "shared/utf8.h"

using namespace zerav;

namespace {

// "[32 /space /a 65 /B]" -> (32, space), (33, a), (65, B): a number sets the next code.
std::vector<std::pair<int, std::string>> differences(std::string_view text) {
  std::vector<std::pair<int, std::string>> out;
  int code = 0;
  for (std::size_t pos = 0; pos < text.size() && out.size() < 512;) {
    const char c = text[pos];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      std::size_t end = pos + 1;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && end - pos < 6) ++end;
      code = std::atoi(std::string(text.substr(pos, end - pos)).c_str());
      pos = end;
    } else if (c == '/') {
      std::size_t end = pos + 1;
      while (end < text.size() && std::string_view("/[] \n\r\t").find(text[end]) == std::string_view::npos) ++end;
      out.emplace_back(code++, std::string(text.substr(pos + 1, end - pos - 1)));
      pos = end;
    } else {
      ++pos;
    }
  }
  return out;
}

std::expected<PdfFont, std::string> make_font(unsigned flags, std::string_view to_unicode, std::string_view second,
                                              std::string_view shown) {
  const auto cmap = flags & 2 ? std::nullopt : std::optional<std::string>(to_unicode);
  const std::string base_font = flags & 128 ? "ABCDEF+Fuzz" : "Fuzz";
  const unsigned choice = (flags >> 2) & 3;
  if (flags & 1) {
    static constexpr const char* kNames[] = {"Identity-H", "Identity-V", "", "UniGB-UCS2-H"};
    CompositeFontInfo info{kNames[choice], std::string(second), cmap, base_font, std::nullopt};
    if (choice != 2) info.encoding_cmap.reset();
    auto font = PdfFont::composite(info);
    if (!font || !(flags & 64)) return font;
    std::set<std::uint32_t> used;
    for (const PdfFont::Glyph& g : font->decode(shown)) used.insert(g.cid);
    info.cids_present = std::move(used);
    return PdfFont::composite(info);
  }
  static constexpr const char* kEncodings[] = {"", "WinAnsiEncoding", "MacRomanEncoding", "StandardEncoding"};
  SimpleFontInfo info{flags & 16 ? "TrueType" : "Type1", kEncodings[choice], differences(second), cmap,
                      (flags & 32) != 0, base_font, std::nullopt};
  if (flags & 64) {
    info.glyph_present = std::vector<bool>(256);
    for (const char b : shown) (*info.glyph_present)[static_cast<unsigned char>(b)] = true;
  }
  return PdfFont::simple(info);
}

void check_encoding(const PdfFont& font, std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return;
  if (const auto bytes = font.encode(utf8)) fuzz::check(font.text(*bytes) == utf8, "encoded text reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::bytes(data, size);
  if (input.empty()) return 0;
  const unsigned flags = static_cast<unsigned char>(input[0]);
  std::string_view pieces[3];
  input.remove_prefix(1);
  for (std::string_view& piece : pieces) {
    const auto split = fuzz::split_nul(input);
    if (!split) return 0;
    piece = split->first;
    input = split->second;
  }
  const std::string_view shown = input;
  const auto font = make_font(flags, pieces[0], pieces[1], shown);
  if (!font) return 0;

  const std::vector<PdfFont::Glyph> glyphs = font->decode(shown);
  std::size_t end = 0;
  std::string joined;
  for (const PdfFont::Glyph& g : glyphs) {
    fuzz::check(g.begin == end && g.end > g.begin && g.end <= shown.size(), "decoded codes do not tile the string");
    end = g.end;
    joined += g.text;
  }
  fuzz::check(end == shown.size(), "decoded codes do not cover the string");
  // The ways the rebuild walks a string read it as decode does.
  const auto* simple = font->simple_texts();
  std::size_t at = 0;
  font->each_code(shown, [&](std::size_t begin, std::size_t stop) {
    const std::string_view piece = shown.substr(begin, stop - begin);
    fuzz::check(at < glyphs.size() && glyphs[at].begin == begin && glyphs[at].end == stop &&
                    font->code_end(shown, begin) == stop && font->glyph_text(piece) == glyphs[at].text &&
                    (simple == nullptr || (*simple)[static_cast<unsigned char>(piece[0])] == glyphs[at].text),
                "each_code, code_end, glyph_text and decode disagree");
    ++at;
  });
  fuzz::check(at == glyphs.size(), "each_code and decode disagree on the number of codes");
  fuzz::check(font->text(shown) == joined, "text is not the decoded texts joined");
  font->readable();
  check_encoding(*font, pieces[2]);
  check_encoding(*font, joined);
  return 0;
}
