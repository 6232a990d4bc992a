/*
 * Builds small PDF files in memory as plain strings: numbered objects, compressed streams, fonts
 * and cross-reference tables. Object bodies are added to a PdfBuilder, whose numbers later bodies
 * cite through pdf_ref, and its file method lays them out and records byte offsets. A PdfTextFont
 * adds its font objects to the same builder and keeps a map from character to code, which its show
 * method uses to write text operands. Embedded fonts take their glyph numbers and widths from a
 * TrueType program read from disk once. pdf_update then appends a new revision to a finished file
 * without touching the earlier bytes.
 */
#include "tests/support/pdf_fixtures.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace zerav::fixtures {
namespace {

// Read only when an embedded font is first built; the Helvetica and differences kinds return
// before they need it.
constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The buffer starts at zlib's worst-case size, and compress2 overwrites `size` with the length
// really written, so the string must be cut to it afterwards.
std::string deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  out.resize(size);
  return out;
}

// An entry must be exactly 20 bytes, as readers seek to entry N by multiplication; the space
// before the line feed makes up the length. Offset 15 gives "0000000015 00000 n " and the line
// feed.
std::string xref_entry(std::size_t offset) { return fmt::format("{:010} 00000 n \n", offset); }

// Pads with zeros to at least `digits` but never cuts a longer value: 0x41 with 4 digits gives
// "0041".
std::string hex(std::uint32_t value, int digits) { return fmt::format("{:0{}X}", value, digits); }

// ---- a TrueType program, read as far as a font dictionary needs -------------------------

class TrueType {
 public:
  // The static local is built on the first call and shared after that. If the constructor throws,
  // the next call tries again.
  static const TrueType& dejavu_sans() {
    static const TrueType font(kDejaVuSans);
    return font;
  }

  const std::string& bytes() const { return bytes_; }

  /// The glyph of `c` in the Windows Unicode cmap (format 4); 0 when there is none.
  std::uint16_t glyph(char32_t c) const {
    // Format 4 holds 16-bit codes only, so characters above the Basic Multilingual Plane have no
    // entry here.
    if (c > 0xFFFF) return 0;
    // The subtable stores twice the segment count. Four parallel arrays of 16-bit values follow:
    // ends, starts, deltas and range offsets, with two bytes of padding after the ends, hence the
    // extra 2 in `starts`.
    const std::size_t segments = u16(cmap_ + 6) / 2;
    const std::size_t ends = cmap_ + 14, starts = ends + 2 * segments + 2;
    const std::size_t deltas = starts + 2 * segments, ranges = deltas + 2 * segments;
    for (std::size_t i = 0; i < segments; ++i) {
      // Segments are sorted by end code, so the first one ending at or after `c` is the only one
      // that can hold it; if it starts after `c`, the character falls in a gap.
      if (u16(ends + 2 * i) < c) continue;
      const std::uint16_t start = u16(starts + 2 * i);
      if (start > c) return 0;
      const std::uint16_t delta = u16(deltas + 2 * i), range = u16(ranges + 2 * i);
      // The sum wraps modulo 65536, which is how a delta expresses a subtraction: 0x41 with delta
      // 0xFFE3 gives 0x10024, cut to glyph 0x24.
      if (range == 0) return static_cast<std::uint16_t>(c + delta);
      // A nonzero range offset counts bytes from its own slot in the array, so the slot's address
      // is part of the sum.
      const std::uint16_t g = u16(ranges + 2 * i + range + 2 * (c - start));
      // A zero here means no glyph and must not have the delta added, or it would look like a real
      // one.
      return g == 0 ? 0 : static_cast<std::uint16_t>(g + delta);
    }
    return 0;
  }

  /// The advance width of glyph `g` in thousandths of an em.
  int width(std::uint16_t g) const {
    // Each full hmtx record is 4 bytes, an advance and a side bearing. Glyphs past the last record
    // share its advance, so the index is clamped.
    const std::size_t index = std::min<std::size_t>(g, metrics_ - 1);
    return static_cast<int>(u16(hmtx_ + 4 * index) * 1000 / units_per_em_);
  }

  /// The bounding box, ascender and descender in thousandths of an em.
  std::string descriptor_metrics() const {
    // The divisor is cast to int because dividing a negative value by an unsigned one would turn
    // it into a huge positive number. With 2048 units per em, a descender of -483 becomes -235.
    auto scaled = [&](std::size_t at) { return static_cast<int>(s16(at)) * 1000 / static_cast<int>(units_per_em_); };
    return fmt::format("/FontBBox [{} {} {} {}] /Ascent {} /Descent {}", scaled(head_ + 36), scaled(head_ + 38),
                       scaled(head_ + 40), scaled(head_ + 42), scaled(hhea_ + 4), scaled(hhea_ + 6));
  }

 private:
  explicit TrueType(const char* path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    // A file that can't be opened leaves `bytes_` empty, so this check covers it as well as one
    // shorter than the 12-byte header.
    if (bytes_.size() < 12) throw std::runtime_error(fmt::format("cannot read the font {}", path));
    const std::size_t tables = u16(4);
    for (std::size_t i = 0; i < tables; ++i) {
      // Table records of 16 bytes follow the header; the tag comes first and the table's offset
      // from the start of the file sits 8 bytes in.
      const std::size_t record = 12 + 16 * i;
      const std::string_view tag = std::string_view(bytes_).substr(record, 4);
      const std::size_t offset = u32(record + 8);
      if (tag == "cmap") cmap_ = unicode_cmap(offset);
      if (tag == "head") head_ = offset;
      if (tag == "hhea") hhea_ = offset;
      if (tag == "hmtx") hmtx_ = offset;
    }
    // Offset 0 is the file header and can't be a table, so 0 serves as "not found", also for a
    // cmap without a usable subtable.
    if (cmap_ == 0 || head_ == 0 || hhea_ == 0 || hmtx_ == 0) throw std::runtime_error("unexpected font tables");
    units_per_em_ = u16(head_ + 18);
    metrics_ = u16(hhea_ + 34);
  }

  // Subtable offsets count from the start of the cmap table, not of the file. Platform 3 with
  // encoding 1 is Windows Unicode; a subtable of another format is passed over.
  std::size_t unicode_cmap(std::size_t table) const {
    for (std::size_t i = 0, n = u16(table + 2); i < n; ++i) {
      const std::size_t record = table + 4 + 8 * i;
      const std::size_t subtable = table + u32(record + 4);
      if (u16(record) == 3 && u16(record + 2) == 1 && u16(subtable) == 4) return subtable;
    }
    return 0;
  }

  // Font data is big-endian. The other integer readers go through this one, so its bounds check
  // covers them too.
  std::uint16_t u16(std::size_t at) const {
    if (at + 2 > bytes_.size()) throw std::runtime_error("font read past its end");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_[at]) << 8 |
                                      static_cast<unsigned char>(bytes_[at + 1]));
  }
  std::int16_t s16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2); }

  std::string bytes_;
  std::size_t cmap_ = 0, head_ = 0, hhea_ = 0, hmtx_ = 0;
  std::uint32_t units_per_em_ = 1000;
  std::size_t metrics_ = 1;
};

// Letters are their own glyph names; other characters must be in the table, and one that isn't
// throws rather than yielding a font with a wrong name.
std::string glyph_name(char32_t c) {
  static const std::map<char32_t, std::string> names = {
      {' ', "space"},        {',', "comma"},         {'.', "period"},     {':', "colon"},       {';', "semicolon"},
      {'-', "hyphen"},       {'(', "parenleft"},     {')', "parenright"}, {'[', "bracketleft"}, {']', "bracketright"},
      {'_', "underscore"},   {'@', "at"},            {'\'', "quotesingle"}, {'/', "slash"},     {'&', "ampersand"},
      {'+', "plus"},         {'0', "zero"},          {'1', "one"},        {'2', "two"},         {'3', "three"},
      {'4', "four"},         {'5', "five"},          {'6', "six"},        {'7', "seven"},       {'8', "eight"},
      {'9', "nine"}};
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return std::string(1, static_cast<char>(c));
  auto at = names.find(c);
  if (at == names.end()) throw std::logic_error(fmt::format("no glyph name for U+{:04X}", static_cast<int>(c)));
  return at->second;
}

// Characters from U+10000 up become a surrogate pair: for U+1F600, v is 0xF600, its top bits give
// D83D and its low ten bits DE00, so the result is "D83DDE00".
std::string utf16be_hex(char32_t c) {
  if (c < 0x10000) return hex(c, 4);
  const char32_t v = c - 0x10000;
  return hex(0xD800 + (v >> 10), 4) + hex(0xDC00 + (v & 0x3FF), 4);
}

// A ToUnicode CMap of one two-byte code per glyph.
std::string to_unicode_cmap(const std::map<char32_t, std::uint16_t>& glyphs) {
  // The lines are collected first because each block must state its entry count before its
  // entries: 250 lines become blocks of 100, 100 and 50.
  std::vector<std::string> lines;
  for (const auto& [c, g] : glyphs) lines.push_back(fmt::format("<{}> <{}>\n", hex(g, 4), utf16be_hex(c)));
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (std::size_t i = 0; i < lines.size(); i += 100) {  // at most 100 entries a block
    const std::size_t n = std::min<std::size_t>(100, lines.size() - i);
    out += fmt::format("{} beginbfchar\n", n);
    for (std::size_t k = i; k < i + n; ++k) out += lines[k];
    out += "endbfchar\n";
  }
  return out + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

// One bit per CID, CID 0 the high bit of the first byte.
std::string cid_set(const std::set<std::uint16_t>& cids) {
  // The set must not be empty, since its largest member fixes the length. CIDs 3 and 36 take 36 /
  // 8 + 1 = 5 bytes, with 0x10 in the first and 0x08 in the last.
  std::string bits(*cids.rbegin() / 8 + 1, '\0');
  for (std::uint16_t cid : cids) bits[cid / 8] = static_cast<char>(bits[cid / 8] | 0x80 >> (cid % 8));
  return bits;
}

}  // namespace

std::u32string utf32_of(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. A continuation byte in lead position gives 0 and
    // throws, as does a sequence that runs past the end.
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) throw std::logic_error("not UTF-8");
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // C3 A9 gives 3, then 3 << 6 | 0x29 = U+00E9.
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += c;
    i += n;
  }
  return out;
}

std::string pdf_ref(int number) { return fmt::format("{} 0 R", number); }

// Parentheses and backslashes are escaped so that they can't end or alter the string: a(b) becomes
// (a\(b\)).
std::string pdf_literal(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// /Length counts `data` alone; the line break before endstream is outside it.
std::string pdf_stream(std::string_view data, std::string_view dict_extra) {
  return fmt::format("<< /Length {} {} >>\nstream\n{}\nendstream", data.size(), dict_extra, data);
}

// /Length comes out as the compressed size, because pdf_stream measures what deflate returned.
std::string pdf_deflated(std::string_view data, std::string_view dict_extra) {
  return pdf_stream(deflate(data), fmt::format("/Filter /FlateDecode {}", dict_extra));
}

// ---- the builder ------------------------------------------------------------------------

int PdfBuilder::add(std::string body) {
  const int number = next();
  objects_[number] = std::move(body);
  return number;
}

// Replaces the body of an object already added; an unknown number makes `at` throw
// std::out_of_range.
void PdfBuilder::set(int number, std::string body) { objects_.at(number) = std::move(body); }

// Numbers 1 and 2 are kept for the catalog and page tree that `file` writes, so the first added
// object is 3.
int PdfBuilder::next() const { return objects_.empty() ? 3 : objects_.rbegin()->first + 1; }

// `content` becomes the body of an object as it stands, so it must already be a whole stream
// object, such as pdf_stream returns.
int PdfBuilder::page(std::string content, std::string_view resources, std::string_view extra) {
  // An empty body reserves the number, so the page comes before its content stream; the real body
  // is set once the stream's number is known.
  const int number = add("");
  const int stream = add(std::move(content));
  set(number, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << {} >> /Contents {} {} >>",
                          resources, pdf_ref(stream), extra));
  pages_.push_back(number);
  return number;
}

std::string PdfBuilder::file(std::string_view catalog_extra, std::string_view trailer_extra) const {
  // Works on a copy, so the builder stays unchanged and can produce several files with different
  // extras.
  std::map<int, std::string> all = objects_;
  std::string kids;
  for (int page : pages_) kids += pdf_ref(page) + " ";
  all[1] = fmt::format("<< /Type /Catalog /Pages 2 0 R {} >>", catalog_extra);
  all[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages_.size());
  // The comment of four bytes above 127 marks the file as binary for programs that guess from its
  // first bytes.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  // /Size is the highest object number plus one, as entry 0 counts too; it also lets `offsets` be
  // indexed by object number.
  const int size = all.rbegin()->first + 1;
  std::vector<std::size_t> offsets(size, 0);
  for (const auto& [number, body] : all) {
    offsets[number] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", number, body);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", size);
  // An entry's position is its object number, so a number without a body still needs a line,
  // marked free, to keep the later ones in place.
  for (int number = 1; number < size; ++number) {
    out += all.contains(number) ? xref_entry(offsets[number]) : "0000000000 65535 f \n";
  }
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R {} >>\nstartxref\n{}\n%%EOF\n", size, trailer_extra, xref);
  return out;
}

std::string pdf_update(std::string_view file, const std::map<int, std::string>& objects,
                       std::string_view trailer_extra) {
  // Searching from the end finds the newest revision's values, so updates can be stacked on one
  // another.
  const auto startxref = file.rfind("startxref");
  const auto size_at = file.rfind("/Size ");
  if (startxref == std::string_view::npos || size_at == std::string_view::npos || objects.empty()) {
    throw std::logic_error("not a file to update");
  }
  // Skips the 9 characters of the keyword; stol passes over the line break and stops after the
  // digits. The result becomes /Prev, which links the new table to the previous one.
  const long prev = std::stol(std::string(file.substr(startxref + 9, 24)));
  // The size never shrinks and grows for new objects: an old size of 10 with a new object 12 gives
  // 13.
  const int size = std::max(std::stoi(std::string(file.substr(size_at + 6, 12))), objects.rbegin()->first + 1);
  std::string out(file);
  std::string xref = "xref\n";
  for (const auto& [number, body] : objects) {
    // Each object gets a subsection of its own, so the numbers need not be consecutive. The offset
    // is taken before the body is appended, while `out` ends where the object will start.
    xref += fmt::format("{} 1\n{}", number, xref_entry(out.size()));
    out += fmt::format("{} 0 obj\n{}\nendobj\n", number, body);
  }
  const std::size_t at = out.size();
  out += xref;
  // The catalog is taken to be object 1, as `file` writes it.
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Prev {} {} >>\nstartxref\n{}\n%%EOF\n", size, prev,
                     trailer_extra, at);
  return out;
}

// ---- fonts ------------------------------------------------------------------------------

PdfTextFont::PdfTextFont(PdfBuilder& pdf, PdfFontKind kind, std::string_view used) : kind_(kind) {
  // Decoded for each kind, so malformed UTF-8 in `used` throws even where the characters
  // themselves are not needed.
  const std::u32string chars = utf32_of(used);
  if (kind == PdfFontKind::kHelvetica) {
    number_ = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    return;
  }
  if (kind == PdfFontKind::kDifferences) {
    std::string differences;
    for (char32_t c : chars) {
      // Codes run from 1 in order of first appearance and repeats are skipped: "abba" gives a = 1,
      // b = 2 and the array [1 /a /b ]. Each name's place in the array must match its code.
      if (codes_.contains(c)) continue;
      const auto code = static_cast<std::uint16_t>(codes_.size() + 1);
      codes_[c] = code;
      differences += fmt::format("/{} ", glyph_name(c));
    }
    number_ = pdf.add(fmt::format(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding /Differences [1 {}] >> >>",
        differences));
    return;
  }
  const TrueType& font = TrueType::dejavu_sans();
  // /Length1 is the size of the font program before compression, unlike the stream's own /Length.
  const int program = pdf.add(pdf_deflated(font.bytes(), fmt::format("/Length1 {}", font.bytes().size())));
  if (kind == PdfFontKind::kSymbolic) {
    std::string widths;
    // Covers the 95 codes 32 to 126 whatever `used` holds; the widths must agree in number and
    // order with /FirstChar and /LastChar below.
    for (char32_t c = 0x20; c < 0x7F; ++c) {
      codes_[c] = static_cast<std::uint16_t>(c);
      widths += fmt::format("{} ", font.width(font.glyph(c)));
    }
    const int descriptor = pdf.add(fmt::format(
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 {} /ItalicAngle 0 /CapHeight 729 /StemV 80 "
        "/FontFile2 {} >>",
        font.descriptor_metrics(), pdf_ref(program)));
    number_ = pdf.add(fmt::format(
        "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 126 /Widths [{}] "
        "/FontDescriptor {} >>",
        widths, pdf_ref(descriptor)));
    return;
  }
  // Both remaining kinds embed the same complete font program. A subset differs in its name, its
  // /CIDSet and in having codes only for the characters in `used`.
  const bool subset = kind == PdfFontKind::kSubset;
  if (subset && chars.empty()) throw std::logic_error("a subset of no characters");
  std::u32string mapped = chars;
  // The full font can show printable ASCII besides the characters in `used`; duplicates do no
  // harm, as `codes_` is a map.
  if (!subset) {
    for (char32_t c = 0x20; c < 0x7F; ++c) mapped += c;
  }
  for (char32_t c : mapped) {
    const std::uint16_t g = font.glyph(c);
    if (g == 0) throw std::logic_error(fmt::format("DejaVu Sans has no glyph for U+{:04X}", static_cast<int>(c)));
    // The code is the glyph number itself. That holds because Identity-H passes two-byte codes
    // through as CIDs and the identity CIDToGIDMap passes CIDs through as glyphs.
    codes_[c] = g;
  }
  // Keyed by glyph rather than character, so characters that share a glyph yield one CID and one
  // width, in ascending order.
  std::set<std::uint16_t> cids;
  std::map<std::uint16_t, int> widths;
  for (const auto& [c, g] : codes_) {
    cids.insert(g);
    widths[g] = font.width(g);
  }
  std::string w;
  // Each entry is a CID followed by an array of one width, such as "36 [684]"; CIDs not listed
  // fall back to /DW.
  for (const auto& [g, width] : widths) w += fmt::format("{} [{}] ", g, width);
  const std::string name = subset ? "ABCDEF+DejaVuSans" : "DejaVuSans";
  // The objects are added from the inside out, as each dictionary needs the numbers of those it
  // refers to.
  const std::string cid_set_entry = subset ? "/CIDSet " + pdf_ref(pdf.add(pdf_stream(cid_set(cids)))) : "";
  const int descriptor = pdf.add(fmt::format(
      "<< /Type /FontDescriptor /FontName /{} /Flags 32 {} /ItalicAngle 0 /CapHeight 729 /StemV 80 /FontFile2 {} {} >>",
      name, font.descriptor_metrics(), pdf_ref(program), cid_set_entry));
  const int descendant = pdf.add(fmt::format(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
      "/Supplement 0 >> /FontDescriptor {} /CIDToGIDMap /Identity /DW 1000 /W [{}] >>",
      name, pdf_ref(descriptor), w));
  const int to_unicode = pdf.add(pdf_stream(to_unicode_cmap(codes_)));
  number_ = pdf.add(fmt::format(
      "<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H /DescendantFonts [{}] /ToUnicode {} >>", name,
      pdf_ref(descendant), pdf_ref(to_unicode)));
}

std::string PdfTextFont::show(std::string_view text) const {
  // These two fonts use the character's own ASCII value as its code, so the text can be written as
  // a literal and `codes_` isn't consulted.
  if (kind_ == PdfFontKind::kHelvetica || kind_ == PdfFontKind::kSymbolic) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        throw std::logic_error("only printable ASCII is shown in this font");
      }
    }
    return pdf_literal(text);
  }
  std::string out = "<";
  for (char32_t c : utf32_of(text)) {
    auto at = codes_.find(c);
    // Only characters given a code in the constructor can be shown; another one throws instead of
    // being dropped from the page.
    if (at == codes_.end()) throw std::logic_error(fmt::format("no code for U+{:04X}", static_cast<int>(c)));
    // The differences font has one-byte codes and the composite fonts two-byte ones, so code 1 is
    // written "01" in the first and glyph 36 "0024" in the others.
    out += hex(at->second, kind_ == PdfFontKind::kDifferences ? 2 : 4);
  }
  return out + ">";
}

}  // namespace zerav::fixtures
