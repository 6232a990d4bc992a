/*
 * Pins down how TextReplacer matches, in two ways: tables of hand-made cases that fix the rules,
 * and random input compared with a slow, simple search. The tables cover the text from apply, the
 * ranges from find_all and the white space rules of find_all_spaced. The random test expects apply
 * to agree with reference_apply, so a change to the matching rules has to be made in both.
 */
#include "doc/text_replacer.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

namespace zerav {
namespace {

TEST(TextReplacer, ReplacesLeftmostLongestWithoutRescanning) {
  struct Case {
    const char* what;
    ReplacementMap map;
    std::string_view in;
    std::string_view out;
  };
  // In the leftmost case, abc matches at byte 0 and the search goes on at byte 3, so bcde, which
  // began at byte 1, is passed over and de stays.
  const Case cases[] = {
      {"plain", {{"Ann", "X"}}, "Ann met Ann.", "X met X."},
      {"longest at a position wins", {{"Ann", "X"}, {"Ann Lee", "Y"}}, "Ann Lee and Ann", "Y and X"},
      {"leftmost wins over a longer later one", {{"abc", "1"}, {"bcde", "2"}}, "abcde", "1de"},
      {"a replacement is not searched again", {{"a", "b"}, {"b", "c"}}, "ab", "bc"},
      {"one-byte originals beside longer ones", {{"x", "y"}, {"xz", "Q"}}, "xzxx", "Qyy"},
      {"a match at the last byte", {{"ab", "1"}, {"a", "2"}}, "ba", "b2"},
      {"empty originals are ignored", {{"", "E"}, {"q", "r"}}, "qq", "rr"},
      {"replacement may be empty or longer", {{"secret", ""}, {"s", "SSS"}}, "a secret s", "a  SSS"},
      {"UTF-8", {{"J\xC3\xB6rg", "P1"}, {"\xC3\xB6", "o"}}, "J\xC3\xB6rg \xC3\xB6!", "P1 o!"},
      {"no match", {{"zz", "y"}}, "z z", "z z"},
      {"empty text", {{"a", "b"}}, "", ""},
  };
  for (const auto& c : cases) {
    const TextReplacer r(c.map);
    EXPECT_EQ(r.apply(c.in), c.out) << c.what;
    // A changed text stands for a match here, so a case whose replacement equals its original
    // would fail this line.
    EXPECT_EQ(r.contains_any(c.in), c.in != c.out) << c.what;
  }
}

TEST(TextReplacer, ReportsMatchRangesAndOriginalsLongestFirst) {
  const TextReplacer r({{"bb", "2"}, {"a", "1"}, {"ccc", "3"}, {"", "x"}});
  const auto matches = r.find_all("abbxccc");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].begin, 0u);
  EXPECT_EQ(matches[0].end, 1u);
  EXPECT_EQ(matches[1].begin, 1u);
  EXPECT_EQ(matches[1].end, 3u);
  EXPECT_EQ(matches[2].begin, 4u);
  EXPECT_EQ(matches[2].replacement, "3");
  // The empty original is dropped, not listed last; a map with nothing else counts as empty below.
  EXPECT_EQ(r.originals(), (std::vector<std::string>{"ccc", "bb", "a"}));
  EXPECT_FALSE(r.empty());
  EXPECT_TRUE(TextReplacer(ReplacementMap{{"", "x"}}).empty());
}

TEST(TextReplacer, SpacedMatchingTakesAnyRunOfWhiteSpaceForAnyOther) {
  struct Expected {
    std::size_t begin;
    std::size_t end;
    std::string_view replacement;
  };
  struct Case {
    const char* what;
    ReplacementMap map;
    std::string_view text;
    std::vector<Expected> matches;
  };
  // Offsets count bytes of the text as given: in the second case Jane takes 4 bytes and the white
  // space 3, so the match ends at 7. In the fourth, the tab equals neither original's white space,
  // so A, listed first, wins.
  const Case cases[] = {
      {"a line break for a space", {{"Jane Doe", "P"}}, "a Jane\nDoe", {{2, 10, "P"}}},
      {"a run at a match's end is taken whole", {{"Jane ", "P"}}, "Jane \t\nDoe", {{0, 7, "P"}}},
      {"an original's own run matches one space", {{"Jane \n Doe", "P"}}, "Jane Doe", {{0, 8, "P"}}},
      {"of originals differing in white space, the equal one wins, else the first",
       {{"Jane  Doe", "A"}, {"Jane Doe", "B"}},
       "Jane Doe/Jane  Doe/Jane\tDoe",
       {{0, 8, "B"}, {9, 18, "A"}, {19, 27, "A"}}},
      {"white space does not stand for nothing", {{"JaneDoe", "P"}}, "Jane\nDoe", {}},
  };
  for (const auto& c : cases) {
    const TextReplacer replacer(c.map);
    const auto found = replacer.find_all_spaced(c.text);
    ASSERT_EQ(found.size(), c.matches.size()) << c.what;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].begin, c.matches[i].begin) << c.what;
      EXPECT_EQ(found[i].end, c.matches[i].end) << c.what;
      EXPECT_EQ(found[i].replacement, c.matches[i].replacement) << c.what;
    }
  }
}

// The plain definition: at each position try every original, keep the longest.
std::string reference_apply(const ReplacementMap& map, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& pair : map) {
      // An empty original would match everywhere and leave pos where it is, so the loop would not
      // end.
      if (!pair.first.empty() && text.substr(pos).starts_with(pair.first) &&
          (best == nullptr || pair.first.size() > best->first.size())) {
        best = &pair;
      }
    }
    if (best == nullptr) {
      out += text[pos++];
    } else {
      out += best->second;
      pos += best->first.size();
    }
  }
  return out;
}

TEST(TextReplacer, AgreesWithThePlainDefinitionOnRandomInput) {
  std::mt19937 rng(7);
  auto word = [&](std::size_t min, std::size_t max) {
    std::string s(std::uniform_int_distribution<std::size_t>(min, max)(rng), ' ');
    // Four possible bytes make matches and overlaps frequent, and a lone 0xC3 is not valid UTF-8,
    // so matching has to work on bytes.
    for (char& c : s) c = "abc\xC3"[rng() % 4];
    return s;
  };
  // Where every original has four bytes or more, the search skips ahead and looks at the
  // first four bytes of a place before the originals.
  for (const std::size_t shortest : {0, 4}) {
    for (int round = 0; round < 300; ++round) {
      ReplacementMap map;
      // A word drawn twice overwrites the earlier entry, so a map may hold fewer than six; the
      // number in the replacement shows which original won.
      for (int i = 0; i < 6; ++i) map[word(shortest, shortest + 4)] = fmt::format("<{}>", i);
      const std::string text = word(0, 60);
      EXPECT_EQ(TextReplacer(map).apply(text), reference_apply(map, text)) << text;
    }
  }
}

}  // namespace
}  // namespace zerav
