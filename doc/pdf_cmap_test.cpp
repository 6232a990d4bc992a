/*
 * Tests PdfCMap by parsing short CMap texts and querying the result. Well-formed inputs are
 * wrapped in the usual frame by a helper, and code-to-text expectations go through a shared table
 * check, where an absent text means the code is unmapped. The cases range from plain lookups and
 * overlaps to size bounds, damaged input and the search from characters back to codes.
 */
#include "doc/pdf_cmap.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "shared/utf8.h"

namespace zerav {
namespace {

// The wrapping every CMap stream carries, around its blocks.
std::string cmap(std::string_view blocks) {
  return "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
         "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n" +
         std::string(blocks) + "\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

struct TextCase {
  std::uint32_t code;
  std::optional<std::string> text;
};

void expect_texts(const PdfCMap& map, const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(map.text(c.code), c.text) << std::hex << c.code;
}

TEST(PdfCMapTest, ToUnicodeCharsAndBothFormsOfRanges) {
  const PdfCMap map = PdfCMap::parse(cmap(R"(
1 begincodespacerange <00> <FF> endcodespacerange
4 beginbfchar
<01> <0041>
<02> <D83DDE00>
<03> <00660069>
<0004> /eacute
endbfchar
4 beginbfrange
<10> <12> <0061>
<20> <22> [<0058> <00590059> <005A>]
<30> <31> <00FF>
<40> <41> <FFFF>
endbfrange)"));
  // The step form raises a whole 16-bit unit: 00FF plus 1 is 0100, the Ā at 0x31. FFFF plus 1
  // carries out of its only unit, so 0x41 has no text.
  expect_texts(map, {{0x01, "A"},
                     {0x02, "😀"},  // a surrogate pair
                     {0x03, "fi"},  // one code, two characters
                     {0x04, "é"},
                     {0x10, "a"},
                     {0x12, "c"},
                     {0x13, std::nullopt},
                     {0x20, "X"},
                     {0x21, "YY"},
                     {0x22, "Z"},
                     {0x30, "ÿ"},
                     {0x31, "Ā"},
                     {0x40, "\xEF\xBF\xBF"},
                     {0x41, std::nullopt},  // counted past the last character there is
                     {0x05, std::nullopt}});
  EXPECT_FALSE(map.capped());
}

TEST(PdfCMapTest, LaterDefinitionsWinWhereRangesOverlap) {
  // The ranges end up as 00-04, 05, 06-07, 08-0B, 0C-0D and 0E-20. Each piece counts from the
  // start of its own range: 0x06 is A plus 6, G, and 0x0E is a plus 6, g.
  const PdfCMap map = PdfCMap::parse(cmap(R"(
1 beginbfrange <00> <0F> <0041> endbfrange
1 beginbfchar <05> <0078> endbfchar
2 beginbfrange <08> <20> <0061> <0C> <0D> [<0031> <0032>] endbfrange)"));
  expect_texts(map, {{0x04, "E"}, {0x05, "x"}, {0x06, "G"}, {0x07, "H"}, {0x08, "a"}, {0x0B, "d"},
                     {0x0C, "1"}, {0x0D, "2"}, {0x0E, "g"}, {0x20, "y"}, {0x21, std::nullopt}});
}

TEST(PdfCMapTest, EncodingCMapSplitsCodesByMixedCodespaces) {
  const PdfCMap map = PdfCMap::parse(cmap(R"(
/Adobe-Japan1-UCS2 usecmap
2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange
2 begincidrange <00> <7F> 1 <8140> <817F> 633 endcidrange
1 begincidchar <8150> 999 endcidchar)"));
  EXPECT_EQ(map.base_cmap(), "Adobe-Japan1-UCS2");
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  // The literal for 9F FC is split because the hex escape would take the following A as another
  // digit.
  const Case lengths[] = {
      {"A\x81", 1},      {"\x81\x40", 2}, {"\x9F\xFC" "A", 2},
      {"\x81\x30", 2},  // the first byte opens a two-byte codespace: one bad code, not two
      {"\x81", 1},      // cut short by the end
      {"\xF0\x41", 1},  // no codespace starts so: the shortest
  };
  for (const Case& c : lengths) EXPECT_EQ(map.code_length(c.bytes), c.length) << c.bytes;
  EXPECT_EQ(map.cid(0x41), 66u);
  EXPECT_EQ(map.cid(0x8141), 634u);
  // The range alone would give 633 + 0x10 = 649; the later single definition wins.
  EXPECT_EQ(map.cid(0x8150), 999u);
  EXPECT_EQ(map.cid(0x8180), std::nullopt);
  EXPECT_EQ(map.code_bytes(0x41), "A");
  EXPECT_EQ(map.code_bytes(0x8140), "\x81\x40");
  // One byte 90 is above 80, and as two bytes 00 90 starts below 81, so no codespace can write it.
  EXPECT_EQ(map.code_bytes(0x90), std::nullopt);
}

TEST(PdfCMapTest, HugeRangesAreCappedWithoutAllocatingPerCode) {
  const auto start = std::chrono::steady_clock::now();
  const PdfCMap one = PdfCMap::parse(cmap("1 beginbfrange <0000> <FFFFFFFF> <0041> endbfrange"));
  EXPECT_TRUE(one.capped());
  // The range is cut to 65,536 codes, 0000 to FFFF, so 0x10000 is the first one dropped.
  expect_texts(one, {{0x0000, "A"}, {0x0001, "B"}, {0x10000, std::nullopt}});

  // Twenty ranges of 65,536 codes: the total stops partway through the sixteenth.
  std::string blocks = "20 beginbfrange\n";
  // The decimal digits of r are read back as hex, so the first range starts at 0x100000 and the
  // sixteenth, r = 25, at 0x250000.
  for (int r = 10; r < 30; ++r) blocks += fmt::format("<{0}0000> <{0}FFFF> <0041>\n", r);
  const PdfCMap many = PdfCMap::parse(cmap(blocks + "endbfrange"));
  EXPECT_TRUE(many.capped());
  // 1,000,000 - 15 * 65,536 leaves 16,960 codes for the sixteenth range; the ranges after it get
  // nothing.
  const std::uint32_t kept_of_last = PdfCMap::kMaxMappings - 15 * PdfCMap::kMaxRangeCodes;
  EXPECT_TRUE(many.text(0x250000 + kept_of_last - 1));
  EXPECT_FALSE(many.text(0x250000 + kept_of_last));
  EXPECT_FALSE(many.text(0x260000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(PdfCMapTest, MalformedInputKeepsWhatCanBeRead) {
  struct Case {
    const char* text;
    std::vector<TextCase> expected;
  };
  // An unclosed hex string runs to the next >, so <01 <0041> is the single code 010041. A keyword
  // inside a block ends it and is then read in its own right, so a following block survives. An
  // unreadable array entry such as (b) keeps its place, so later entries do not shift to other
  // codes.
  const Case cases[] = {
      {"", {{0x01, std::nullopt}}},
      {"<01> <0041>", {{0x01, std::nullopt}}},  // outside any block
      {"beginbfchar", {{0x01, std::nullopt}}},
      {"beginbfchar <01> endbfchar", {{0x01, std::nullopt}}},
      {"beginbfchar <01> <0041> beginbfrange <02> <03> <0042> endbfrange", {{0x01, "A"}, {0x03, "C"}}},
      {"beginbfchar <01 <0041> endbfchar <02> <0042>", {{0x01, std::nullopt}, {0x02, std::nullopt}}},
      {"beginbfchar <0102030405> <0041> <> <0041> <06> <> endbfchar", {{0x06, std::nullopt}}},
      {"beginbfchar <07> <41> <08> 42 <09> (x) <0A> <0043> endbfchar", {{0x07, "A"}, {0x08, std::nullopt}, {0x0A, "C"}}},
      {"beginbfrange <05> <01> <0041> endbfrange", {{0x01, std::nullopt}, {0x05, std::nullopt}}},
      {"beginbfrange <01> <03> [<0041> endbfrange", {{0x01, "A"}, {0x02, std::nullopt}}},
      {"beginbfrange <01> <02> [<0041> <0042> <0043>] <03> <03> <0044> endbfrange", {{0x02, "B"}, {0x03, "D"}}},
      {"beginbfrange <01> <02> [/A (b) <0043>] endbfrange", {{0x01, "A"}, {0x02, std::nullopt}}},
      {"beginbfchar (a) ) <01> <0041> % <02> <0042>\n endbfchar", {{0x01, "A"}, {0x02, std::nullopt}}},
      {"beginbfchar <0 1> <00 4 1> endbfchar", {{0x01, "A"}}},
      {"beginbfchar <01> <0041", {{0x01, "A"}}},
      {"(unterminated beginbfchar <01> <0041> endbfchar", {{0x01, std::nullopt}}},
      {"beginbfchar <01> <D800> <02> <00410042> endbfchar", {{0x01, "\xEF\xBF\xBD"}, {0x02, "AB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_texts(PdfCMap::parse(c.text), c.expected);
  }
}

TEST(PdfCMapTest, DamagedCMapsNeverBreakTheReader) {
  const std::string good = cmap(R"(
2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange
2 beginbfchar <01> <0041> <8141> <D83DDE00> endbfchar
2 beginbfrange <10> <12> <0061> <20> <22> [<0058> <0059> <005A>] endbfrange
1 begincidrange <8140> <817F> 633 endcidrange)");
  for (std::size_t i = 0; i < good.size(); ++i) {
    // These characters open or close tokens, start a comment or, for NUL, count as blank, so one
    // replacement can change how all that follows is read.
    for (const char damage : {'\0', '<', '>', '[', ']', '(', '%', '/'}) {
      std::string bad = good;
      bad[i] = damage;
      for (const std::string& text : {bad, good.substr(0, i)}) {
        const PdfCMap map = PdfCMap::parse(text);
        // One code from each kind of text entry: a single, a stepped range, a list and a two-byte
        // single. Damage may change or unmap them, so only the validity of the text is checked.
        for (std::uint32_t code : {0x01u, 0x11u, 0x21u, 0x8141u})
          if (const auto t = map.text(code)) {
            EXPECT_TRUE(is_valid_utf8(*t)) << i;
          }
        // code_length needs a codespace, which damage or an early cut may have removed.
        if (!map.codespaces().empty()) map.code_length("\x81\x41");
      }
    }
  }
}

TEST(PdfCMapTest, CodesForCharactersAreTheLowestUsable) {
  const PdfCMap map = PdfCMap::parse(cmap(R"(
2 beginbfchar <05> <0041> <02> <00660069> endbfchar
3 beginbfrange <40> <5A> <0041> <0100> <0101> [<0042> <D83DDE00>] <0200> <0202> <D83DDE00> endbfrange)"));
  // A is at 05 and 40, B at 41 and 100, 😀 at 101 and 200, and the lowest wins. f appears only
  // within fi, and Ω nowhere, so both are left out.
  const auto all = map.codes_for({U'A', U'B', U'C', U'😀', U'😁', U'f', U'Ω'}, [](std::uint32_t) { return true; });
  const std::map<char32_t, std::uint32_t> expected_all{{U'A', 0x05}, {U'B', 0x41}, {U'C', 0x42},
                                                       {U'😀', 0x101}, {U'😁', 0x201}};
  EXPECT_EQ(all, expected_all);
  // Accepts even codes other than 0x100. A moves from 05 to 40 and 😀 from 101 to 200, while B has
  // just 41 and 100, both refused, and drops out.
  const auto odd = map.codes_for({U'A', U'B', U'😀'}, [](std::uint32_t code) { return code % 2 == 0 && code != 0x100; });
  const std::map<char32_t, std::uint32_t> expected_odd{{U'A', 0x40}, {U'😀', 0x200}};
  EXPECT_EQ(odd, expected_odd);
}

}  // namespace
}  // namespace zerav
