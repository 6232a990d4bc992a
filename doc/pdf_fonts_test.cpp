/*
 * Exercises PdfFont from both ends: bytes decoded to text, and text encoded to bytes. Tests fill a
 * SimpleFontInfo or CompositeFontInfo through small helpers, change the one field under study, and
 * pass it to make, which yields the font or fails the test. Expected values are literal, so they
 * do not depend on the tables being tested. The last test covers the step before that, where glyph
 * names are read from an embedded font program and combined with the font's encoding.
 */
#include "doc/pdf_fonts.h"

#include <gtest/gtest.h>

#include "doc/pdf_test_files.h"

namespace zerav {
namespace {

// Wraps bfchar and bfrange blocks in the smallest CMap the tests need. The codespace is two bytes
// wide even when a simple font's test maps a one-byte code such as <41>; those tests expect the
// mapping to apply all the same.
std::string to_unicode(std::string_view blocks) {
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
         "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
         std::string(blocks) + "\nendcmap CMapName currentdict /CMap defineresource pop end end";
}

// The base font name has no "ABCDEF+" style prefix, so fonts made from this are not subsets unless
// a test replaces the name.
SimpleFontInfo simple_info(std::string subtype, std::string encoding) {
  SimpleFontInfo info;
  info.subtype = std::move(subtype);
  info.base_encoding = std::move(encoding);
  info.base_font = "Helvetica";
  return info;
}

// value() throws when the description is refused, which fails the calling test. Tests that expect
// a refusal call PdfFont::simple or PdfFont::composite themselves and look at the result.
PdfFont make(const SimpleFontInfo& info) { return PdfFont::simple(info).value(); }
PdfFont make(const CompositeFontInfo& info) { return PdfFont::composite(info).value(); }

// Japanese-style codes: one byte up to 0x80, two bytes from 0x8140.
const char kMixedCMap[] = R"(/CIDInit /ProcSet findresource begin 12 dict begin begincmap
2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange
1 begincidrange <20> <7E> 1 endcidrange
1 begincidrange <8140> <817F> 633 endcidrange
endcmap end end)";

// A font with an embedded CMap whose CIDs differ from its codes, so mixing up the two shows. 'H'
// is code 0x48 and CID 1 + (0x48 - 0x20) = 41, and 0x8140 is CID 633.
CompositeFontInfo mixed_info() {
  CompositeFontInfo info;
  info.encoding_cmap = kMixedCMap;
  // The second range gives three codes: 0x8140 is あ (U+3042), 0x8141 is ぃ and 0x8142 is い.
  info.to_unicode = to_unicode("2 beginbfrange <20> <7E> <0020> <8140> <8142> <3042> endbfrange");
  return info;
}

// Codes 0x24 to 0x26 read as J, K, L and 0x10 to 0x13 as a, b, c, d. Code 0x50 reads as the two
// letters "fi", and 0x51 as one character written as a surrogate pair, U+1F600. The prefix in the
// base font name is what makes subset() true.
CompositeFontInfo identity_info() {
  CompositeFontInfo info;
  info.encoding_name = "Identity-H";
  info.base_font = "ABCDEF+Calibri";
  info.to_unicode = to_unicode(
      "2 beginbfrange <0024> <0026> <004A> <0010> <0013> <0061> endbfrange\n"
      "2 beginbfchar <0050> <00660069> <0051> <D83DDE00> endbfchar");
  return info;
}

TEST(PdfFontsTest, SimpleFontsReadThroughTheirEncodings) {
  SimpleFontInfo differences = simple_info("Type1", "WinAnsiEncoding");
  // Covers the kinds of name an entry can hold: a plain name, a uniXXXX name, a name joined by an
  // underscore, and one that stands for no character. Code 300 does not fit in a byte and must do
  // no harm. "ABCabcd" then reads B, C, C, A, "fi", nothing, d: the unknown name at 99 yields no
  // text rather than falling back to WinAnsi's c.
  differences.differences = {{65, "B"}, {66, "C"}, {97, "uni0041"}, {98, "f_i"}, {99, "g7"}, {300, "x"}};
  SimpleFontInfo symbolic = simple_info("TrueType", "");
  symbolic.symbolic = true;
  // Being symbolic with no named encoding, the font has no text for B, so "AB" reads as the Greek
  // Alpha alone.
  symbolic.differences = {{65, "Alpha"}};
  SimpleFontInfo mapped = simple_info("TrueType", "WinAnsiEncoding");
  // Code 0x41 is remapped to Z while B has no entry, which shows that lookup falls back to the
  // encoding code by code.
  mapped.to_unicode = to_unicode("1 beginbfchar <41> <005A> endbfchar");
  struct Case {
    const char* what;
    SimpleFontInfo info;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"WinAnsi", simple_info("TrueType", "WinAnsiEncoding"), "\x80 \x93Hi\x94 \xE9\x8A", "€ “Hi” éŠ"},
      {"TrueType's default", simple_info("TrueType", ""), "\x80\x9F", "€Ÿ"},
      {"Type1's default", simple_info("Type1", ""), "It\x27s \xAE" "ne", "It’s ﬁne"},
      {"MacRoman", simple_info("Type1", "MacRomanEncoding"), "\x8E\xA5\xD5", "é•’"},
      {"unknown name", simple_info("Type1", "NoSuchEncoding"), "a\x27", "a’"},
      {"Differences", differences, "ABCabcd", "BCCAfid"},
      {"symbolic", symbolic, "AB", "Α"},
      {"ToUnicode first", mapped, "AB", "ZB"},
  };
  for (const Case& c : cases) EXPECT_EQ(make(c.info).text(c.bytes), c.text) << c.what;
  EXPECT_FALSE(make(simple_info("TrueType", "")).subset());
}

// The same TrueType font without the symbolic flag is readable, because it gets a default
// encoding. The flag removes that default, and nothing else here says what the codes mean.
TEST(PdfFontsTest, SymbolicFontWithoutMapsIsUnreadable) {
  SimpleFontInfo info = simple_info("TrueType", "");
  info.symbolic = true;
  EXPECT_FALSE(make(info).readable());
  EXPECT_TRUE(make(simple_info("TrueType", "")).readable());
}

TEST(PdfFontsTest, IdentityFontsReadTwoByteCodesThroughToUnicode) {
  const PdfFont font = make(identity_info());
  EXPECT_TRUE(font.subset());
  EXPECT_TRUE(font.readable());
  // The length is given because the bytes contain zeros, at which a plain literal would end.
  // Eleven bytes make five whole codes and one byte left over.
  const auto glyphs = font.decode(std::string("\x00\x24\x00\x25\x00\x50\x00\x51\x00\x99\x01", 11));
  // Must stop the test on a mismatch, since the loop below indexes texts by glyph number.
  ASSERT_EQ(glyphs.size(), 6u);
  const std::vector<std::string> texts{"J", "K", "fi", "😀", "", ""};
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    EXPECT_EQ(glyphs[i].begin, 2 * i);
    EXPECT_EQ(glyphs[i].text, texts[i]) << i;
  }
  EXPECT_EQ(glyphs[0].code, 0x24u);
  EXPECT_EQ(glyphs[0].cid, 0x24u);
  EXPECT_EQ(glyphs[5].end, 11u);  // a lone last byte is a code cut short, with no text

  CompositeFontInfo bare = identity_info();
  // Without ToUnicode the codes can still be split, but they are bare glyph numbers, so the text
  // is empty and the font counts as unreadable.
  bare.to_unicode.reset();
  EXPECT_FALSE(make(bare).readable());
  EXPECT_EQ(make(bare).text(std::string("\x00\x24", 2)), "");
}

// The tables that read the common glyphs in one step must say what the glyphs' texts say:
// a character only for a text of one printable character or a space (a tab, a control
// character, a ligature or a text of two characters is read the long way).
TEST(PdfFontsTest, OneCharacterTablesAgreeWithTheGlyphTexts) {
  // The rule written out independently of the tables, with '\0' meaning "read it the long way".
  // Text is UTF-8, so é is two bytes and gives '\0' as well.
  const auto one_char = [](std::string_view text) {
    return text.size() == 1 && text[0] >= ' ' && text[0] < 0x7F ? text[0] : '\0';
  };
  SimpleFontInfo mapped = simple_info("TrueType", "WinAnsiEncoding");
  // The four codes read as a tab, a control character, two letters and a space; just the last may
  // appear in the table.
  mapped.to_unicode = to_unicode("4 beginbfchar <41> <0009> <42> <0001> <43> <00660069> <44> <0020> endbfchar");
  SimpleFontInfo differences = simple_info("Type1", "");
  // Here "fi" is the single ligature character U+FB01, which takes three bytes in UTF-8, so the
  // size test turns it away.
  differences.differences = {{65, "fi"}, {66, "space"}, {67, "uni0007"}};
  for (const SimpleFontInfo& info : {simple_info("Type1", ""), mapped, differences}) {
    const PdfFont font = make(info);
    ASSERT_NE(font.simple_chars(), nullptr);
    for (int code = 0; code < 256; ++code) {
      const char byte = static_cast<char>(code);
      EXPECT_EQ((*font.simple_chars())[code], one_char(font.glyph_text(std::string_view(&byte, 1)))) << code;
    }
  }
  CompositeFontInfo identity = identity_info();
  identity.to_unicode = to_unicode(
      "2 beginbfrange <0003> <0005> <0020> <0024> <0026> <004A> endbfrange\n"
      "3 beginbfchar <0050> <00660069> <0051> <0009> <0052> <00E9> endbfchar");
  const PdfFont font = make(identity);
  ASSERT_TRUE(font.two_byte_codes());
  // The counter is wider than 16 bits on purpose: a std::uint16_t would wrap to 0 after 0xFFFF and
  // the loop would not end.
  for (std::uint32_t code = 0; code < 0x10000; ++code) {
    const char piece[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    const char expected = one_char(font.glyph_text(std::string_view(piece, 2)));
    // ASSERT rather than EXPECT, so that a broken table reports one code and not thousands.
    ASSERT_EQ(font.two_byte_char(static_cast<std::uint16_t>(code)), expected) << code;
  }
  // One-byte and two-byte codes are mixed in this font, so the table indexed by 16-bit codes does
  // not apply.
  EXPECT_FALSE(make(mixed_info()).two_byte_codes());
}

TEST(PdfFontsTest, EmbeddedCMapSplitsOneAndTwoByteCodes) {
  // The tail holds the hard cases. In 0x8130 the second byte is below the range's 0x40, yet both
  // bytes are consumed as one code with CID 0 and no text, and the last 0x81 lacks its second
  // byte.
  const auto glyphs = make(mixed_info()).decode("Hi\x81\x41!\x81\x30\x81");
  struct Expected {
    std::size_t begin, end;
    std::uint32_t code, cid;
    const char* text;
  };
  const Expected expected[] = {
      {0, 1, 'H', 'H' - 0x1F, "H"}, {1, 2, 'i', 'i' - 0x1F, "i"}, {2, 4, 0x8141, 634, "ぃ"},
      {4, 5, '!', 2, "!"},          {5, 7, 0x8130, 0, ""},         {7, 8, 0x81, 0, ""},
  };
  ASSERT_EQ(glyphs.size(), std::size(expected));
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(glyphs[i].begin, expected[i].begin);
    EXPECT_EQ(glyphs[i].end, expected[i].end);
    EXPECT_EQ(glyphs[i].code, expected[i].code);
    EXPECT_EQ(glyphs[i].cid, expected[i].cid);
    EXPECT_EQ(glyphs[i].text, expected[i].text);
  }
}

// Construction reports a refusal instead of making a font that misreads. The error gives the
// CMap's name, a description with no CMap is refused, and so is a glyph_present list of 10
// entries, where a later test's 256 are accepted.
TEST(PdfFontsTest, CompositeFontsNeedACMapTheyCanRead) {
  CompositeFontInfo named;
  named.encoding_name = "90ms-RKSJ-H";
  EXPECT_EQ(PdfFont::composite(named).error(), "unsupported CMap 90ms-RKSJ-H");
  EXPECT_FALSE(PdfFont::composite(CompositeFontInfo{}).has_value());
  SimpleFontInfo short_list = simple_info("Type1", "");
  short_list.glyph_present = std::vector<bool>(10, true);
  EXPECT_FALSE(PdfFont::simple(short_list).has_value());
}

TEST(PdfFontsTest, HugeToUnicodeRangeStillReads) {
  CompositeFontInfo info = identity_info();
  // A table with an entry per code would need over four billion of them, so the range has to be
  // handled without expanding it in full. Code 0x19 reads as 0x41 + 0x19 = 0x5A, which is Z.
  info.to_unicode = to_unicode("1 beginbfrange <0000> <FFFFFFFF> <0041> endbfrange");
  EXPECT_EQ(make(info).text(std::string("\x00\x01\x00\x19", 4)), "BZ");
}

TEST(PdfFontsTest, EncodeWritesCodesThatReadBack) {
  SimpleFontInfo differences = simple_info("Type1", "WinAnsiEncoding");
  differences.differences = {{65, "B"}, {66, "C"}};
  SimpleFontInfo mapped = simple_info("TrueType", "WinAnsiEncoding");
  mapped.to_unicode = to_unicode("1 beginbfchar <E0> <005A> endbfchar");
  struct Case {
    const char* what;
    PdfFont font;
    const char* text;
    // nullopt means the text cannot be written with this font, which is different from the empty
    // string that empty text gives.
    std::optional<std::string> bytes;
  };
  // In the first case the literal is split after \x80 because the 5 that follows would be taken as
  // another hex digit. "A" fails under Differences since code 65 now shows B. "fi" fails because
  // encoding does not use a glyph that stands for two characters.
  const Case cases[] = {
      {"WinAnsi", make(simple_info("TrueType", "WinAnsiEncoding")), "Zoë €5 “x”", "Zo\xEB \x80" "5 \x93x\x94"},
      {"MacRoman", make(simple_info("Type1", "MacRomanEncoding")), "é•", "\x8E\xA5"},
      {"Differences", make(differences), "BC", "AB"},
      {"a code Differences took", make(differences), "A", std::nullopt},
      {"not in WinAnsi", make(simple_info("TrueType", "WinAnsiEncoding")), "Ω", std::nullopt},
      {"ToUnicode's codes first", make(mapped), "Zz", "\xE0z"},
      {"empty", make(simple_info("Type1", "")), "", ""},
      {"Identity", make(identity_info()), "Jacd", std::string("\x00\x24\x00\x10\x00\x12\x00\x13", 8)},
      {"Identity, ligature not used", make(identity_info()), "fi", std::nullopt},
      {"Identity, astral", make(identity_info()), "😀", std::string("\x00\x51", 2)},
      {"Identity, missing", make(identity_info()), "Jax", std::nullopt},
      {"mixed codespaces", make(mixed_info()), "Hi あい", "Hi \x81\x40\x81\x42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = c.font.encode(c.text);
    EXPECT_EQ(bytes, c.bytes);
    // The round trip applies just where encoding succeeded, and confirms that the chosen codes
    // show the wanted text.
    if (bytes) {
      EXPECT_EQ(c.font.text(*bytes), c.text);
    }
  }
}

TEST(PdfFontsTest, SubsetFontsWriteOnlyTheGlyphsTheyHold) {
  SimpleFontInfo info = simple_info("TrueType", "WinAnsiEncoding");
  info.base_font = "QWERTY+Arial";
  info.glyph_present = std::vector<bool>(256, false);
  // glyph_present is indexed by code. One missing glyph refuses the whole text: "Jane" fails for
  // its e.
  for (unsigned char c : std::string("Jan D")) (*info.glyph_present)[c] = true;
  const PdfFont simple = make(info);
  EXPECT_TRUE(simple.subset());
  EXPECT_EQ(simple.encode("Jan"), "Jan");
  EXPECT_EQ(simple.encode("Jane"), std::nullopt);

  CompositeFontInfo identity = identity_info();
  // Presence goes by CID here. With Identity-H these equal the codes, so J (0x24) and a (0x10) can
  // be written and b (0x11) cannot.
  identity.cids_present = std::set<std::uint32_t>{0x24, 0x10};
  const PdfFont composite = make(identity);
  EXPECT_EQ(composite.encode("Ja"), std::string("\x00\x24\x00\x10", 4));
  EXPECT_EQ(composite.encode("Jab"), std::nullopt);
  EXPECT_EQ(composite.encode("aJ"), std::string("\x00\x10\x00\x24", 4));  // found before, same answer

  CompositeFontInfo mixed = mixed_info();
  // CID 633 is code 0x8140, so this case fails if codes are compared with cids_present. い would
  // need CID 635.
  mixed.cids_present = std::set<std::uint32_t>{633, 'H' - 0x1F};
  EXPECT_EQ(make(mixed).encode("Hあ"), "H\x81\x40");
  EXPECT_EQ(make(mixed).encode("い"), std::nullopt);
}

// What a subset can write with is read from its program's glyph names, through the
// encoding in effect: the program's own, /Differences over it, or a named one.
TEST(PdfFontsTest, EmbeddedProgramsNameTheirGlyphs) {
  const auto program = read_type1_program(testing::type1_program({".notdef", "J", "a", "fi"}, {{74, "J"}, {12, "fi"}}));
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->names);
  EXPECT_EQ(*program->names, (std::set<std::string, std::less<>>{".notdef", "J", "a", "fi"}));
  EXPECT_EQ(program->encoding[74], "J");
  EXPECT_EQ(program->encoding[12], "fi");
  // The program holds a glyph named "a" but gives it no code, so the names and the encoding have
  // to be consulted separately.
  EXPECT_EQ(program->encoding[97], "");
  EXPECT_FALSE(read_type1_program("not a font"));
  EXPECT_FALSE(read_cff_program(std::string("\x01\x00\x04\x01\x00\x05", 6)));

  SimpleFontInfo symbolic = simple_info("Type1", "");
  symbolic.symbolic = true;
  symbolic.differences = {{97, "a"}};
  // Three sources show in the result: 74 comes from the program's encoding, 97 from Differences
  // laid over it, and 98 has neither and stays empty.
  const auto names = simple_glyph_names(symbolic, &program->encoding);
  EXPECT_EQ(names[74], "J");
  EXPECT_EQ(names[97], "a");
  EXPECT_EQ(names[98], "");
  // A named encoding replaces the program's own, and with no program and no name the Type1 default
  // applies.
  EXPECT_EQ(simple_glyph_names(simple_info("Type1", "WinAnsiEncoding"), &program->encoding)[0xE9], "eacute");
  EXPECT_EQ(simple_glyph_names(simple_info("Type1", ""), nullptr)[0xAE], "fi");
  EXPECT_EQ(char_set_names("/J/a/fi /space"), (std::set<std::string, std::less<>>{"J", "a", "fi", "space"}));
}

}  // namespace
}  // namespace zerav
