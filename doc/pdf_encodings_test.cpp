#include "doc/pdf_encodings.h"

#include <gtest/gtest.h>

#include "doc/pdf_unicode.h"

namespace zerav {
namespace {

std::string char_at(PdfBaseEncoding encoding, std::uint8_t code) {
  const char32_t c = pdf_encoding_char(encoding, code);
  return c == 0 ? "" : to_utf8(std::u32string(1, c));
}

TEST(PdfEncodingsTest, BaseEncodingsMapBytesToCharacters) {
  using enum PdfBaseEncoding;
  struct Case {
    PdfBaseEncoding encoding;
    std::uint8_t code;
    const char* text;  // "" where the encoding leaves the code undefined
  };
  const Case cases[] = {
      {kWinAnsi, 'A', "A"},        {kWinAnsi, 0x80, "€"},      {kWinAnsi, 0x8A, "Š"},
      {kWinAnsi, 0x93, "“"},       {kWinAnsi, 0x97, "—"},      {kWinAnsi, 0x9F, "Ÿ"},
      {kWinAnsi, 0x81, "•"},       {kWinAnsi, 0xA0, " "},      {kWinAnsi, 0xE9, "é"},
      {kWinAnsi, 0x1F, ""},        {kMacRoman, 0x8E, "é"},     {kMacRoman, 0xA5, "•"},
      {kMacRoman, 0xCA, " "},      {kMacRoman, 0xDE, "ﬁ"},     {kMacRoman, 0xF0, ""},
      {kStandard, 0x27, "’"},      {kStandard, 0x60, "‘"},     {kStandard, 0xE1, "Æ"},
      {kStandard, 0xAE, "ﬁ"},      {kStandard, 0x80, ""},      {kStandard, 0xE9, "Ø"},
      {kPdfDoc, 0x18, "˘"},        {kPdfDoc, 0x80, "•"},       {kPdfDoc, 0xA0, "€"},
      {kPdfDoc, 0x9F, ""},         {kPdfDoc, 0xAD, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(char_at(c.encoding, c.code), c.text) << static_cast<int>(c.code);
}

TEST(PdfEncodingsTest, EncodingNames) {
  EXPECT_EQ(pdf_base_encoding("WinAnsiEncoding"), PdfBaseEncoding::kWinAnsi);
  EXPECT_EQ(pdf_base_encoding("MacRomanEncoding"), PdfBaseEncoding::kMacRoman);
  EXPECT_EQ(pdf_base_encoding("StandardEncoding"), PdfBaseEncoding::kStandard);
  EXPECT_EQ(pdf_base_encoding("MacExpertEncoding"), std::nullopt);
  EXPECT_EQ(pdf_base_encoding(""), std::nullopt);
}

TEST(PdfEncodingsTest, GlyphNamesStandForTheirText) {
  struct Case {
    const char* name;
    const char* text;  // "" when the name says nothing
  };
  const Case cases[] = {
      {"A", "A"},           {"Aacute", "Á"},       {"zero", "0"},          {"space", " "},
      {"Euro", "€"},        {"quoteright", "’"},   {"fi", "ﬁ"},            {"Lslash", "Ł"},
      {"omega", "ω"},       {"uni0041", "A"},      {"uni00410042", "AB"},  {"uni00e9", "é"},
      {"u1F600", "😀"},     {"u00E9", "é"},        {"f_i", "fi"},          {"a.sc", "a"},
      {"uni0041.alt", "A"}, {"f_f_i.liga", "ffi"}, {"g42", ""},            {".notdef", ""},
      {"", ""},             {"uniD800", ""},       {"uni004", ""},         {"u110000", ""},
      {"uni00G1", ""},      {"f_g42", ""},         {"u12", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_utf8(pdf_glyph_name_text(c.name)), c.text) << c.name;
}

TEST(PdfEncodingsTest, TextStringsReadAllThreeForms) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"Jane Doe", "Jane Doe"},
      {"caf\xE9 \x80\x93\x8D", "café •ﬁ“"},
      {"\xA0 5", "€ 5"},
      {std::string("\xFE\xFF\x00J\x00\xE9\x20\xAC", 8), "Jé€"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "😀"},
      {std::string("\xFE\xFF\x00\x1B" "en\x00\x1B\x00H\x00i", 12), "Hi"},  // language tag dropped
      {"\xEF\xBB\xBFJos\xC3\xA9", "José"},
      {"\xEF\xBB\xBF\xC3", "\xEF\xBF\xBD"},                        // broken UTF-8
      {std::string("\xFE\xFF\xD8\x3D\x00" "A", 6), "\xEF\xBF\xBD" "A"},  // lone surrogate
      {std::string("\xFE\xFF\x00" "A\x00", 5), "A\xEF\xBF\xBD"},         // odd length
      {"a\x7F", "a\xEF\xBF\xBD"},
      {"\xFE\xFF", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pdf_text_string_to_utf8(c.bytes), c.text) << c.bytes;
}

TEST(PdfEncodingsTest, TextStringsWriteTheSmallestFormThatReadsBack) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"Jane Doe", "Jane Doe"},
      {"café €5 ﬁ", "caf\xE9 \xA0" "5 \x93"},
      {"", ""},
      {"Zoë Ω", std::string("\xFE\xFF\x00Z\x00o\x00\xEB\x00 \x03\xA9", 12)},
      {"😀", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6)},
      // In PDFDocEncoding these would start with a byte order mark.
      {"þÿAB", std::string("\xFE\xFF\x00\xFE\x00\xFF\x00" "A\x00" "B", 10)},
      {"ï»¿", std::string("\xFE\xFF\x00\xEF\x00\xBB\x00\xBF", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_pdf_text_string(c.text), c.bytes) << c.text;
    EXPECT_EQ(pdf_text_string_to_utf8(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace zerav
