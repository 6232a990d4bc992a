#include "doc/pdf_encodings.h"

#include <array>

#include "doc/pdf_unicode.h"

namespace zerav {
namespace {

using Table = std::array<char16_t, 256>;

// Codes 0x20-0x7E are ASCII in every table below except where a table says otherwise.
constexpr Table ascii_table() {
  Table t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = static_cast<char16_t>(c);
  return t;
}

// Standard: the upper half is sparse; 0 leaves a code undefined.
constexpr char16_t kStandardHigh[0x60] = {
    0,      0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7,  // A0
    0x00A4, 0x0027, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02,  // A8
    0,      0x2013, 0x2020, 0x2021, 0x00B7, 0,      0x00B6, 0x2022,  // B0
    0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0,      0x00BF,  // B8
    0,      0x0060, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9,  // C0
    0x00A8, 0,      0x02DA, 0x00B8, 0,      0x02DD, 0x02DB, 0x02C7,  // C8
    0x2014, 0,      0,      0,      0,      0,      0,      0,       // D0
    0,      0,      0,      0,      0,      0,      0,      0,       // D8
    0,      0x00C6, 0,      0x00AA, 0,      0,      0,      0,       // E0
    0x0141, 0x00D8, 0x0152, 0x00BA, 0,      0,      0,      0,       // E8
    0,      0x00E6, 0,      0,      0,      0x0131, 0,      0,       // F0
    0x0142, 0x00F8, 0x0153, 0x00DF, 0,      0,      0,      0,       // F8
};

// WinAnsi 0x80-0x9F; the codes Windows leaves unused show a bullet.
constexpr char16_t kWinAnsi80[0x20] = {
    0x20AC, 0x2022, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x2022, 0x017D, 0x2022,  // 88
    0x2022, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x2022, 0x017E, 0x0178,  // 98
};

constexpr char16_t kMacRomanHigh[0x80] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x0020, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x00A4, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0,      0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

constexpr char16_t kPdfDoc18[0x08] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char16_t kPdfDoc80[0x21] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,  // 80
    0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,  // 88
    0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,  // 90
    0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0,       // 98
    0x20AC,                                                          // A0
};

constexpr Table standard_table() {
  Table t = ascii_table();
  t[0x27] = 0x2019;  // the typographic quotes, not the ASCII ones
  t[0x60] = 0x2018;
  for (int c = 0xA0; c < 0x100; ++c) t[c] = kStandardHigh[c - 0xA0];
  return t;
}

constexpr Table win_ansi_table() {
  Table t = ascii_table();
  t[0x7F] = 0x2022;
  for (int c = 0x80; c < 0xA0; ++c) t[c] = kWinAnsi80[c - 0x80];
  for (int c = 0xA0; c < 0x100; ++c) t[c] = static_cast<char16_t>(c);
  t[0xA0] = 0x0020;  // the glyphs named there are "space" and "hyphen"
  t[0xAD] = 0x002D;
  return t;
}

constexpr Table mac_roman_table() {
  Table t = ascii_table();
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMacRomanHigh[c - 0x80];
  return t;
}

constexpr Table pdf_doc_table() {
  Table t = ascii_table();
  t[0x09] = 0x09, t[0x0A] = 0x0A, t[0x0D] = 0x0D;
  for (int c = 0x18; c < 0x20; ++c) t[c] = kPdfDoc18[c - 0x18];
  for (int c = 0x80; c <= 0xA0; ++c) t[c] = kPdfDoc80[c - 0x80];
  for (int c = 0xA1; c < 0x100; ++c) t[c] = static_cast<char16_t>(c);
  t[0xAD] = 0;
  return t;
}

constexpr Table kStandard = standard_table();
constexpr Table kWinAnsi = win_ansi_table();
constexpr Table kMacRoman = mac_roman_table();
constexpr Table kPdfDoc = pdf_doc_table();

const Table& table_of(PdfBaseEncoding encoding) {
  switch (encoding) {
    case PdfBaseEncoding::kStandard: return kStandard;
    case PdfBaseEncoding::kWinAnsi: return kWinAnsi;
    case PdfBaseEncoding::kMacRoman: return kMacRoman;
    case PdfBaseEncoding::kPdfDoc: return kPdfDoc;
  }
  return kStandard;
}

// The PDFDocEncoding byte of `c`, or -1.
int pdf_doc_byte(char32_t c) {
  if (c == 0) return -1;
  for (int b = 0; b < 0x100; ++b)
    if (kPdfDoc[b] == c) return b;
  return -1;
}

std::string utf16be_to_utf8(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                   static_cast<unsigned char>(bytes[i + 1]));
  }
  // A language tag sits between two ESC units ("\x1B" "en" "\x1B") and is not text.
  std::u16string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] != 0x1B) {
      text += units[i];
      continue;
    }
    const std::size_t close = units.find(char16_t{0x1B}, i + 1);
    if (close == std::u16string::npos) break;
    i = close;
  }
  std::string out = utf16_to_utf8(text);
  if (bytes.size() % 2 != 0) append_utf8(out, kReplacementChar);
  return out;
}

}  // namespace

std::optional<PdfBaseEncoding> pdf_base_encoding(std::string_view name) {
  if (name == "StandardEncoding") return PdfBaseEncoding::kStandard;
  if (name == "WinAnsiEncoding") return PdfBaseEncoding::kWinAnsi;
  if (name == "MacRomanEncoding") return PdfBaseEncoding::kMacRoman;
  if (name == "PDFDocEncoding") return PdfBaseEncoding::kPdfDoc;
  return std::nullopt;
}

char32_t pdf_encoding_char(PdfBaseEncoding encoding, std::uint8_t code) { return table_of(encoding)[code]; }

std::string pdf_text_string_to_utf8(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return utf16be_to_utf8(bytes.substr(2));
  if (bytes.starts_with("\xEF\xBB\xBF")) return to_utf8(utf8_to_u32(bytes.substr(3)));
  std::string out;
  for (unsigned char b : bytes) append_utf8(out, kPdfDoc[b] != 0 ? char32_t{kPdfDoc[b]} : kReplacementChar);
  return out;
}

std::string utf8_to_pdf_text_string(std::string_view utf8) {
  const std::u32string text = utf8_to_u32(utf8);
  std::string doc;
  for (char32_t c : text) {
    const int b = pdf_doc_byte(c);
    if (b < 0) {
      doc.clear();
      break;
    }
    doc += static_cast<char>(b);
  }
  const bool fits = doc.size() == text.size();
  if (fits && !doc.starts_with("\xFE\xFF") && !doc.starts_with("\xEF\xBB\xBF")) return doc;
  std::u16string units;
  for (char32_t c : text) append_utf16(units, c);
  std::string out = "\xFE\xFF";
  for (char16_t u : units) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  }
  return out;
}

}  // namespace zerav
