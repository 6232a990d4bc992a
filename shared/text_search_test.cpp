#include "shared/text_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zerav {
namespace {

TEST(Contains, FindsNeedlesOnTheLibraryAndTheLinearPath) {
  const std::string long_text = std::string(5000, 'a') + "needle" + std::string(5000, 'a');
  const std::string long_needle = std::string(40, 'a') + "needle";
  struct Case {
    std::string haystack, needle;
    bool found;
  };
  const Case cases[] = {
      {"a short text", "short", true},
      {"a short text", "long", false},
      {"anything", "", true},
      // Long enough on both sides for the linear search.
      {long_text, long_needle, true},
      {long_text, long_needle + "x", false},
      {long_text.substr(0, 5005), long_needle, false},  // ends one byte short of the match
  };
  for (const Case& c : cases) EXPECT_EQ(contains(c.haystack, c.needle), c.found) << c.needle.substr(0, 40);
}

// ---- the shared search against a plain search per pattern ----------------------------

std::vector<std::uint64_t> reference_search(std::string_view text, std::string_view pattern) {
  std::vector<std::uint64_t> found;
  if (pattern.empty()) return found;
  for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + pattern.size())) {
    found.push_back(at);
  }
  return found;
}

void expect_same_as_reference(std::string_view text, const std::vector<std::string>& patterns) {
  const std::vector<std::string_view> views(patterns.begin(), patterns.end());
  const auto found = find_non_overlapping(text, views);
  ASSERT_EQ(found.size(), patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    EXPECT_EQ(found[i], reference_search(text, patterns[i])) << "pattern " << patterns[i].substr(0, 40);
  }
}

TEST(FindNonOverlapping, MatchesPerPatternSearchOnRandomText) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    const std::string alphabet = round % 3 == 0 ? "ab" : round % 3 == 1 ? "abc-" : "aAb \xc3\xa9";
    auto random_string = [&](std::size_t size) {
      std::string s;
      for (std::size_t i = 0; i < size; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    const std::string text = random_string(rng() % 400);
    std::vector<std::string> patterns;
    const int count = 1 + rng() % 40;
    for (int k = 0; k < count; ++k) {
      const std::size_t size = 1 + rng() % (k % 4 == 0 ? 80 : 9);
      if (rng() % 2 == 0 && text.size() >= size) {
        patterns.push_back(text.substr(rng() % (text.size() - size + 1), size));  // occurs at least once
      } else {
        patterns.push_back(random_string(size));
      }
    }
    patterns.push_back("");
    patterns.push_back(patterns.front());  // the same pattern twice
    SCOPED_TRACE(round);
    expect_same_as_reference(text, patterns);
  }
}

// Repetitive text makes anchored comparisons fail late at almost every position; the
// result must not change when the search gives up on them and scans linearly.
TEST(FindNonOverlapping, RepetitiveTextAndLongPatterns) {
  const std::string text = std::string(20000, 'a') + "b" + std::string(3000, 'a');
  expect_same_as_reference(text, {std::string(500, 'a') + "b", std::string(300, 'a'), "aa", "aaaa", "a", "ab",
                                  "ba", std::string(2999, 'a') + "b", std::string(3001, 'a'), text, text + "a"});
  const std::string abab = [] {
    std::string s;
    for (int i = 0; i < 6000; ++i) s += "ab";
    return s;
  }();
  expect_same_as_reference(abab, {"abab", "bab", "ababababc", "aba", abab.substr(0, 777) + "c", abab.substr(1, 999)});
}

// The cases a prefilter gets wrong first: the shortest patterns, matches touching either
// end of the text, overlapping and back-to-back occurrences, bytes above 0x7f, patterns
// on both sides of each length the search treats differently, and many patterns that
// share a long prefix.
TEST(FindNonOverlapping, EdgesOfTextAndPatternLengths) {
  const std::string utf8 = "Zo\xc3\xab M\xc3\xbcller \xe2\x82\xac" "5 \xf0\x9f\x94\x91 na\xc3\xafve";
  std::vector<std::string> shared_prefix;
  for (int n = 0; n < 300; ++n) {
    shared_prefix.push_back(std::string("customer-account-number-").append(std::to_string(n * 7)));
  }
  std::string many = "x";
  for (int n = 0; n < 300; n += 3) many.append(" ").append(shared_prefix[n]).append(",");
  shared_prefix.push_back("customer-account-");  // a prefix of all the others, shorter than most
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"abcab", {"a", "b", "c", "ab", "ca", "bc", "abc", "cab", "abca", "abcab", "bcab", "abcabc"}},
      {"x", {"x", "xx", "y"}},
      {"aaaaaaa", {"a", "aa", "aaa", "aaaa", "aaaaaaa", "aaaaaaaa"}},
      {"abababab", {"aba", "abab", "bab", "ababa", "babab", "abababa", "bababab"}},
      {utf8, {"\xc3", "\xab", "\xc3\xab", "\xc3\xbc", "M\xc3\xbcller", "\xe2\x82\xac", "\xf0\x9f\x94\x91",
              "\x91 na\xc3\xafve", utf8, "Zo\xc3"}},
      // Lengths around 4, 8, 16, 32 and 64 bytes, at the start, the end and in between.
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_0123456789",
       {"012", "0123", "0123456", "01234567", "0123456789abcde", "0123456789abcdef",
        "0123456789abcdefghijklmnopqrstu", "0123456789abcdefghijklmnopqrstuv",
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_", "XYZ-_0123456789", "6789",
        "23456789", "3456789", "Z-_0123456789", "-_0123456789", "_0123456789"}},
      {many, shared_prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    expect_same_as_reference(c.text, c.patterns);
  }
}

// A text of one repeated byte: every position looks like a match to a filter, and each
// pattern of that byte matches back to back.
TEST(FindNonOverlapping, TextOfOneByte) {
  const std::string text(70000, '\xff');
  std::vector<std::string> patterns;
  for (std::size_t size : {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 32, 33, 64, 100, 1000}) {
    patterns.push_back(std::string(size, '\xff'));
    patterns.push_back(std::string(size - 1, '\xff') + "a");
  }
  expect_same_as_reference(text, patterns);
}

// Texts long enough to be scanned in several stretches, with patterns planted across
// every power-of-two boundary, where a stretch of the scan hands over to the next.
TEST(FindNonOverlapping, MatchesAcrossLongTexts) {
  std::mt19937 rng(91);
  for (int round = 0; round < 4; ++round) {
    const std::string alphabet = round % 2 == 0 ? "ab" : "abcdefghij klmnop";
    std::string text;
    for (std::size_t i = 0; i < 100000; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<std::string> patterns;
    for (std::size_t boundary = 4096; boundary < text.size(); boundary *= 2) {
      for (int k = 0; k < 6; ++k) {
        const std::size_t size = 1 + rng() % (k < 3 ? 12 : 40);
        patterns.push_back(text.substr(boundary - rng() % (size + 1), size));
      }
    }
    for (int k = 0; k < 20; ++k) patterns.push_back(text.substr(rng() % (text.size() - 50), 4 + rng() % 40));
    SCOPED_TRACE(round);
    expect_same_as_reference(text, patterns);
  }
}

}  // namespace
}  // namespace zerav
