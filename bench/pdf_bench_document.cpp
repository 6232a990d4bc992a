/*
 * Builds the benchmark's PDF in memory, together with the replacement pairs that match its text. A
 * TrueType reader maps characters to glyph ids and widths, a seeded text source fills sentence
 * templates, and a content writer turns the sentences into PDF text operators while collecting the
 * embedded glyphs it uses. Pages are written before the font objects, because the width array and
 * the ToUnicode map come from those collected glyphs. PDF objects refer to one another by their
 * position in one vector, so its order matters. Pages and pairs draw on the same name tables and
 * number functions, which is what makes the originals occur in the text.
 */
#include "bench/pdf_bench_document.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "doc/pdf_test_files.h"
#include "doc/pdf_unicode.h"

namespace zerav::bench {
namespace {

// With 13 points of leading from y = 730, the fortieth line sits at 730 - 39 * 13 = 223, well
// above the page number at y = 40.
constexpr std::size_t kLines = 40;

// WinAnsi-encodable, for the Helvetica pages.
constexpr std::array<std::string_view, 40> kNames = {
    "Anna Schmidt",    "José Álvarez",     "Jürgen Weiß",     "Zoë Martin",      "Renée Dubois",
    "Søren Kjær",      "Mark Thompson",    "Laura Bianchi",   "Tomás Ortega",    "Emily Carter",
    "Victor Hugel",    "Yusuf Demir",      "Walter Brandt",   "Olivia Nguyen",   "François Lefèvre",
    "Ingrid Nilsson",  "Peter O'Neill",    "Chloé Moreau",    "Daniel Kowalski", "Sophie Wagner",
    "Thomas Becker",   "Marta Ruiz",       "Henrik Larsen",   "Ana Souza",       "Björn Eriksson",
    "Grace Liu",       "Paolo Conti",      "Nina Hoffmann",   "Oscar Lindqvist", "Fatima Haddad",
    "Lucas Meyer",     "Elena Popescu",    "Kevin O'Brien",   "Hélène Girard",   "Marco Rossi",
    "Sarah Klein",     "Jonas Vogel",      "Amélie Roux",     "David Fischer",   "Rita Almeida"};

// Only the embedded font has these letters.
constexpr std::array<std::string_view, 10> kWideNames = {
    "Łukasz Wróbel", "Dragoș Ionescu", "Ivan Petrović", "Tomáš Dvořák", "Agnieszka Świątek",
    "Mehmet Yılmaz", "Jiří Novák",     "Žaneta Kovač",  "Ștefan Radu",  "Gergő Szőke"};

// Combined with kFakeLast this gives 40 distinct names, enough for the 35 that bench_pairs()
// takes.
constexpr std::array<std::string_view, 10> kFakeFirst = {"Kara", "Noel", "Ines", "Bram", "Lina",
                                                         "Otto", "Mila", "Ravi", "Tess", "Umar"};
constexpr std::array<std::string_view, 4> kFakeLast = {"Lindgren", "Okafor", "Vance", "Morrow"};

// A field is exactly three characters, a letter in braces, because sentence() replaces three at a
// time. The last four templates have no field, so some lines hold nothing to replace.
constexpr std::array<std::string_view, 12> kTemplates = {
    "On {D}, {N} approved the transfer from account {I}.",
    "{N} called from {P} about file {C}; notes went to {M}.",
    "Payment of {A} EUR from {N} was booked on {D} under reference {C}.",
    "The meeting with {N} and {M} covered the budget and the open invoices.",
    "File {C} stays open until {N} returns the signed form to our office.",
    "Please direct any questions to {N} at {P} or by letter.",
    "Account {I} belongs to {N}; statements go out quarterly.",
    "Expenses of {A} EUR were approved by {M} for the visit of {N}.",
    "The committee reviewed the quarterly figures and agreed to revisit the schedule in spring.",
    "Wages, rent and travel were within the forecast; only the IT costs ran over by a small margin.",
    "Today's report follows the usual structure: summary, open items, and the next steps.",
    "Your attention to the attached documents is appreciated; they are valid for twelve months."};

// Kerning a typesetter writes between these letters, in thousandths of an em.
constexpr std::array<std::pair<std::string_view, int>, 10> kKerning = {
    {{"To", 40}, {"Tr", 30}, {"Ty", 40}, {"Wa", 30}, {"We", 30}, {"Yo", 50}, {"Va", 40}, {"r.", 20}, {"y.", 30},
     {"av", 15}}};

// The n-th number of each kind.
std::string iban(std::size_t n) {
  // Counting from 1 keeps the products from being zero for n = 0: iban(0) is "DE47 8919 4271 6007
  // 3313 17".
  const std::size_t i = n + 1;
  return fmt::format("DE{:02} {:04} {:04} {:04} {:04} {:02}", 10 + i * 37 % 40, 1000 + i * 7919 % 9000,
                     i * 4271 % 10000, i * 6007 % 10000, i * 3313 % 10000, i * 17 % 100);
}
std::string phone(std::size_t n) { return fmt::format("+44 20 7946 {:04}", (n + 1) * 1237 % 10000); }
std::string case_id(std::size_t n) {
  // The first part stays within 1000 to 4999, so the width is fixed; case_id(0) is "CF-1811-097".
  return fmt::format("CF-{:04}-{:03}", 1000 + (n + 1) * 811 % 4000, (n + 1) * 97 % 1000);
}

// The same shape with other digits; never the shape of an original.
std::string other_digits(std::string_view number) {
  // Adding 5 modulo 10 changes every digit and leaves letters, spaces and signs alone: "1237"
  // becomes "6782".
  std::string out(number);
  for (char& c : out) {
    if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 5) % 10);
  }
  return out;
}

std::string deflate(std::string_view bytes) {
  // compressBound() is the worst case, so one call is enough. `size` goes in as the capacity and
  // comes back as the bytes written, to which the string is then cut.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(),
            Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

std::string flate_stream(std::string_view data, std::string_view dict_extra = "") {
  // Compression comes first because /Length counts the packed bytes; the newline before endstream
  // is not part of them.
  const std::string packed = deflate(data);
  return fmt::format("<< /Length {} /Filter /FlateDecode {} >>\nstream\n{}\nendstream", packed.size(), dict_extra,
                     packed);
}

// ---- the TrueType font ---------------------------------------------------------------

// The tables of a TrueType file this writer needs: the Unicode cmap (format 4), the
// advance widths and the numbers of the font descriptor.
class TrueType {
 public:
  static std::optional<TrueType> read(std::string_view file) {
    TrueType font{file};
    if (file.size() < 12) return std::nullopt;
    // The table directory starts at byte 12 with 16-byte records: tag, checksum, offset, length.
    // With 20 tables it ends at byte 332.
    for (std::size_t i = 0, n = font.u16(4); i < n; ++i) {
      const std::size_t record = 12 + 16 * i;
      if (record + 16 > file.size()) return std::nullopt;
      const std::uint32_t offset = font.u32(record + 8);
      if (offset + font.u32(record + 12) > file.size()) return std::nullopt;
      font.tables_.emplace(file.substr(record, 4), offset);
    }
    // glyph(), width() and descriptor_numbers() rely on these tables without asking again, so a
    // font lacking one is refused here.
    for (const char* tag : {"cmap", "head", "hhea", "hmtx"}) {
      if (!font.tables_.contains(tag)) return std::nullopt;
    }
    const std::size_t cmap = font.tables_.at("cmap");
    for (std::size_t i = 0, n = font.u16(cmap + 2); i < n; ++i) {
      const std::size_t record = cmap + 4 + 8 * i;
      const std::size_t sub = cmap + font.u32(record + 4);
      // Platform 3 with encoding 1 is the Windows Unicode map, and format 4 is the layout glyph()
      // can read. If several match, the last one is kept; zero in cmap4_ means none was found.
      if (font.u16(record) == 3 && font.u16(record + 2) == 1 && font.u16(sub) == 4) font.cmap4_ = sub;
    }
    if (font.cmap4_ == 0) return std::nullopt;
    return font;
  }

  // Looks the character up in the format 4 segments, which are sorted by their end code: the first
  // segment ending at or after `c` is the one that can hold it. Returns 0, the missing glyph, when
  // none does or when the character needs more than 16 bits; make_text_pdf() turns a 0 into an
  // error.
  std::uint16_t glyph(char32_t c) const {
    if (c > 0xFFFF) return 0;
    const std::size_t segments = u16(cmap4_ + 6) / 2;
    // Four parallel arrays follow the 14-byte header, with two bytes of padding after the first.
    // For 100 segments they start at 14, 216, 416 and 616 from the subtable.
    const std::size_t ends = cmap4_ + 14, starts = ends + 2 * segments + 2;
    const std::size_t deltas = starts + 2 * segments, range_offsets = deltas + 2 * segments;
    for (std::size_t s = 0; s < segments; ++s) {
      if (u16(ends + 2 * s) < c) continue;
      if (u16(starts + 2 * s) > c) return 0;
      const std::uint16_t delta = u16(deltas + 2 * s);
      const std::size_t at = range_offsets + 2 * s;
      // The sum wraps modulo 65536, which is how a negative delta works: 'A' (65) with delta
      // 0xFFE3 gives glyph 36.
      if (u16(at) == 0) return static_cast<std::uint16_t>(c + delta);
      // A non-zero range offset counts from the place where it is itself stored, hence `at` in the
      // sum. The delta still applies to the glyph found, except to 0, which stays "missing".
      const std::uint16_t g = u16(at + u16(at) + 2 * (c - u16(starts + 2 * s)));
      return g == 0 ? 0 : static_cast<std::uint16_t>(g + delta);
    }
    return 0;
  }

  // In thousandths of an em, as the W array of a CIDFont wants them.
  int width(std::uint16_t glyph) const {
    // hhea says how many four-byte entries hmtx has. Glyphs beyond the last entry share its
    // advance, hence the min(). An advance of 1139 in a font of 2048 units per em gives 556.
    const std::size_t metrics = u16(tables_.at("hhea") + 34);
    const std::size_t entry = std::min<std::size_t>(glyph, metrics - 1);
    return u16(tables_.at("hmtx") + 4 * entry) * 1000 / units_per_em();
  }

  std::string descriptor_numbers() const {
    const std::size_t head = tables_.at("head"), hhea = tables_.at("hhea");
    // PDF wants these numbers in thousandths of an em too, and they can be negative, so they are
    // read as signed.
    const auto em = [&](std::size_t at) { return s16(at) * 1000 / units_per_em(); };
    // CapHeight is estimated as three quarters of the ascent, which saves reading another table:
    // an ascent of 928 gives 696.
    return fmt::format("/FontBBox [{} {} {} {}] /Ascent {} /Descent {} /CapHeight {}", em(head + 36), em(head + 38),
                       em(head + 40), em(head + 42), em(hhea + 4), em(hhea + 6), em(hhea + 4) * 3 / 4);
  }

 private:
  explicit TrueType(std::string_view file) : file_(file) {}
  int units_per_em() const { return u16(tables_.at("head") + 18); }
  // Font files are big-endian. A read past the end yields 0, so a bad offset inside a table ends
  // as a zero value and not as an access outside the buffer.
  std::uint16_t u16(std::size_t at) const {
    if (at + 2 > file_.size()) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(file_[at]) << 8 | static_cast<unsigned char>(file_[at + 1]));
  }
  int s16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::uint32_t u32(std::size_t at) const { return std::uint32_t{u16(at)} << 16 | u16(at + 2); }

  // A view of the caller's bytes, which must outlive this object.
  std::string_view file_;
  std::map<std::string, std::size_t, std::less<>> tables_;
  std::size_t cmap4_ = 0;
};

// ---- page content --------------------------------------------------------------------

enum class Font { Regular, Bold, Embedded };

struct Segment {
  Font font;
  std::string text;  // UTF-8
};

// One writer serves all pages: take() hands over the text of a page, while the glyph map keeps
// growing across pages, since they share one embedded font.
class ContentWriter {
 public:
  explicit ContentWriter(const TrueType& ttf) : ttf_(ttf) {}

  // One line of body text at 9 points, then to the next line.
  void line(const std::vector<Segment>& segments) {
    for (const Segment& segment : segments) {
      if (segment.font != font_) {
        // The enum order fixes the resource names: Regular is /F1, Bold /F2 and Embedded /F3, as
        // in the /Font dictionaries of make_text_pdf().
        out_ += fmt::format("/F{} 9 Tf ", static_cast<int>(segment.font) + 1);
        font_ = segment.font;
      }
      show(segment);
    }
    out_ += "T*\n";
  }

  void begin_body() {
    out_ += "BT\n13 TL 56 730 Td\n";
    // Each page is a content stream of its own and the heading sets its font through raw(), so the
    // first segment of a body has to select its font afresh.
    font_.reset();
  }
  void raw(std::string_view text) { out_ += text; }
  std::string take() { return std::move(out_); }
  const std::map<std::uint16_t, char32_t>& glyphs() const { return glyphs_; }

 private:
  // Tj, or TJ with the kerning between the letters that have some.
  void show(const Segment& segment) {
    // Text is cut wherever a kerning pair meets, so there is always one piece more than there are
    // kerns. "Tomás" becomes [(T) 40 (omás)] TJ, which means that a reader finds names split over
    // several strings.
    const std::u32string text = utf8_to_u32(segment.text);
    std::vector<std::string> pieces(1);
    std::vector<int> kerns;
    for (std::size_t i = 0; i < text.size(); ++i) {
      pieces.back() += encode(segment.font, text[i]);
      if (i + 1 == text.size()) break;
      for (const auto& [pair, kern] : kKerning) {
        if (text[i] == static_cast<char32_t>(pair[0]) && text[i + 1] == static_cast<char32_t>(pair[1])) {
          pieces.emplace_back();
          kerns.push_back(kern);
        }
      }
    }
    // Two-byte glyph ids are written as hex strings; the Helvetica fonts get literal strings,
    // whose special characters encode() has escaped.
    const bool hex = segment.font == Font::Embedded;
    const auto quoted = [&](const std::string& piece) {
      std::string out(1, hex ? '<' : '(');
      out += piece;
      out += hex ? '>' : ')';
      return out;
    };
    if (kerns.empty()) {
      out_ += quoted(pieces[0]) + " Tj ";
      return;
    }
    out_ += '[';
    out_ += quoted(pieces[0]);
    for (std::size_t i = 0; i < kerns.size(); ++i) out_ += fmt::format(" {} {}", kerns[i], quoted(pieces[i + 1]));
    out_ += "] TJ ";
  }

  std::string encode(Font font, char32_t c) {
    if (font == Font::Embedded) {
      const std::uint16_t glyph = ttf_.glyph(c);
      // The first character seen for a glyph is kept if two share it. Glyph 0 is recorded as well,
      // so that make_text_pdf() can report the character the font lacks.
      glyphs_.emplace(glyph, c);
      return fmt::format("{:04X}", glyph);
    }
    switch (c) {
      case '(': return "\\(";
      case ')': return "\\)";
      case '\\': return "\\\\";
      case U'€': return "\x80";
      case U'’': return "\x92";
      case U'–': return "\x96";
    }
    // The cast keeps the low byte alone: Ł (U+0141) would come out as A. That is why wide names
    // are drawn just for pages in the embedded font.
    return std::string(1, static_cast<char>(c));  // ASCII and Latin-1 are WinAnsi as they are
  }

  const TrueType& ttf_;
  std::string out_;
  std::optional<Font> font_;
  std::map<std::uint16_t, char32_t> glyphs_;
};

// Seeded with the page number, so a page has the same text from run to run.
class PageText {
 public:
  explicit PageText(std::uint32_t seed) : rng_(seed) {}

  std::string sentence(bool wide) {
    std::string out(kTemplates[rng_() % kTemplates.size()]);
    // The loop ends because no filled-in value contains a brace and an unknown letter is replaced
    // by nothing.
    for (std::size_t at; (at = out.find('{')) != std::string::npos;) {
      out.replace(at, 3, fill(out[at + 1], wide));
    }
    return out;
  }

  std::string name(bool wide) {
    // One index runs over both tables: with `wide`, 43 means kWideNames[3].
    const std::size_t n = kNames.size() + (wide ? kWideNames.size() : 0);
    const std::size_t i = rng_() % n;
    return std::string(i < kNames.size() ? kNames[i] : kWideNames[i - kNames.size()]);
  }
  std::string case_number() { return case_id(rng_() % 9); }

 private:
  std::string fill(char field, bool wide) {
    switch (field) {
      case 'N':
      case 'M': return name(wide);
      // Pages draw from eight accounts, eight phone numbers and nine case numbers, but
      // bench_pairs() covers the first five of each, so some numbers in the text have no
      // replacement.
      case 'I': return iban(rng_() % 8);
      case 'P': return phone(rng_() % 8);
      case 'C': return case_number();
      case 'A': return fmt::format("{}.{:02}", rng_() % 9000 + 100, rng_() % 100);
      // Days stop at 28, so that the date exists in every month.
      case 'D': return fmt::format("{:02}.{:02}.2024", rng_() % 28 + 1, rng_() % 12 + 1);
    }
    return {};
  }
  std::mt19937 rng_;
};

std::string page_content(std::size_t page, std::size_t pages, ContentWriter& writer) {
  PageText text(static_cast<std::uint32_t>(page));
  // Pages 3, 7, 11 and so on, counted from 0. make_text_pdf() repeats this test to decide which
  // pages list /F3, and the two must agree.
  const bool embedded = page % 4 == 3;
  const Font body = embedded ? Font::Embedded : Font::Regular;
  // raw() bypasses encode(), so the dash is given as its WinAnsi byte and the inserted text must
  // not need escaping.
  writer.raw(fmt::format("BT\n/F2 14 Tf 56 770 Td (Case file {} \x96 statement of account) Tj\nET\n",
                         text.case_number()));
  writer.begin_body();
  for (std::size_t line = 0; line < kLines; ++line) {
    // The middle line mixes fonts, so on Helvetica pages a name stands in a different font from
    // the words around it.
    if (line == kLines / 2) {
      const Font bold = embedded ? Font::Embedded : Font::Bold;
      writer.line({{body, "Prepared by "}, {bold, text.name(embedded)}, {body, ", customer services, Hamburg office."}});
    } else {
      writer.line({{body, text.sentence(embedded)}});
    }
  }
  // The first ET closes the text object that begin_body() opened; a new one starts from the page
  // origin again, so 280 40 is an absolute position.
  writer.raw(fmt::format("ET\nBT\n/F1 9 Tf 280 40 Td (Page {} of {}) Tj\nET\n", page + 1, pages));
  return writer.take();
}

// ---- the file ------------------------------------------------------------------------

std::string to_unicode(const std::map<std::uint16_t, char32_t>& glyphs) {
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<std::pair<std::uint16_t, char32_t>> all(glyphs.begin(), glyphs.end());
  // The CMap format allows at most 100 entries in a bfchar block, so 230 glyphs become blocks of
  // 100, 100 and 30.
  for (std::size_t from = 0; from < all.size(); from += 100) {
    const std::size_t to = std::min(all.size(), from + 100);
    out += fmt::format("{} beginbfchar\n", to - from);
    for (std::size_t i = from; i < to; ++i) {
      std::u16string units;
      append_utf16(units, all[i].second);
      out += fmt::format("<{:04X}> <", all[i].first);
      for (char16_t unit : units) out += fmt::format("{:04X}", static_cast<unsigned>(unit));
      out += ">\n";
    }
    out += "endbfchar\n";
  }
  return out + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

}  // namespace

std::expected<std::string, std::string> make_text_pdf(std::size_t pages, std::string_view ttf_file) {
  const std::optional<TrueType> ttf = TrueType::read(ttf_file);
  if (!ttf) return std::unexpected("not a TrueType font with a Unicode cmap");
  ContentWriter writer(*ttf);
  std::vector<std::string> contents;
  // With fewer than four pages no body uses the embedded font: the glyph map stays empty, and the
  // font is still written, with an empty /W array.
  for (std::size_t p = 0; p < pages; ++p) contents.push_back(page_content(p, pages, writer));
  for (const auto& [glyph, c] : writer.glyphs()) {
    if (glyph == 0) return std::unexpected(fmt::format("the font has no glyph for U+{:04X}", static_cast<unsigned>(c)));
  }

  std::string widths;
  // Each glyph gets an entry of its own, the id followed by its width in brackets; /DW covers the
  // rest.
  for (const auto& [glyph, c] : writer.glyphs()) widths += fmt::format("{} [{}] ", glyph, ttf->width(glyph));
  std::string kids;
  for (std::size_t p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 11 + 2 * p);

  // An object's number is its position here plus one. The references 2 to 10 in these strings and
  // the first page number, 11, depend on that, so adding an object means renumbering them.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H /DescendantFonts [6 0 R] "
      "/ToUnicode 9 0 R >>",
      fmt::format("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans "
                  "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                  "/FontDescriptor 7 0 R /DW 1000 /W [{}] /CIDToGIDMap /Identity >>",
                  widths),
      fmt::format("<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 {} /ItalicAngle 0 /StemV 80 "
                  "/FontFile2 8 0 R >>",
                  ttf->descriptor_numbers()),
      flate_stream(ttf_file, fmt::format("/Length1 {}", ttf_file.size())),
      flate_stream(to_unicode(writer.glyphs())),
      "<< /Title (Statements of account) /Author (Anna Schmidt) /Producer (zerav_pdf_bench) >>"};
  // Pages and contents alternate, matching the /Kids numbers above: page index 3 is object 17 and
  // its contents are object 18.
  for (std::size_t p = 0; p < pages; ++p) {
    const std::string fonts = p % 4 == 3 ? "/F1 3 0 R /F2 4 0 R /F3 5 0 R" : "/F1 3 0 R /F2 4 0 R";
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                                  "/Resources << /Font << {} >> /ProcSet [/PDF /Text] >> /Contents {} 0 R >>",
                                  fonts, 12 + 2 * p));
    objects.push_back(flate_stream(contents[p]));
  }
  return testing::pdf_file(objects, "/Info 10 0 R");
}

ReplacementMap bench_pairs() {
  ReplacementMap map;
  for (std::size_t i = 0; i < 35; ++i) {
    // Takes the first 30 Helvetica names and the first five wide ones; the others stay in the text
    // unreplaced. For i = 34, "Agnieszka Świątek" becomes "Lina Morrow".
    const std::string_view name = i < 30 ? kNames[i] : kWideNames[i - 30];
    map.emplace(name, fmt::format("{} {}", kFakeFirst[i % 10], kFakeLast[i / 10]));
  }
  for (std::size_t i = 0; i < 5; ++i) map.emplace(iban(i), other_digits(iban(i)));
  for (std::size_t i = 0; i < 5; ++i) map.emplace(phone(i), other_digits(phone(i)));
  for (std::size_t i = 0; i < 5; ++i) map.emplace(case_id(i), other_digits(case_id(i)));
  return map;
}

}  // namespace zerav::bench
