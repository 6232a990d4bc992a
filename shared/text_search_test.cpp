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

}  // namespace
}  // namespace zerav
