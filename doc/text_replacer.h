// Applies a document's replacement pairs to text in one pass: at each position the
// longest original that starts there wins, matches never overlap, and a replacement is
// never searched again, so the result does not depend on the order of the pairs.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerav {

/// Original -> replacement. Empty originals are ignored.
using ReplacementMap = std::map<std::string, std::string, std::less<>>;

class TextReplacer {
 public:
  struct Match {
    std::size_t begin;            // byte range of the original in the searched text
    std::size_t end;
    std::string_view replacement;
  };

  explicit TextReplacer(const ReplacementMap& map);

  bool empty() const;
  /// Every match in `text`, left to right, longest first at each position, no overlaps.
  std::vector<Match> find_all(std::string_view text) const;
  /// find_all, except that any run of XML white space (space, tab, line feed, carriage
  /// return) in `text` matches any run of white space in an original: a reader sees a
  /// line break or a tab between two words as the space between them. Ranges are in
  /// `text`. Of originals that differ only in white space, the one equal to the matched
  /// text gives the replacement, else the first in byte order.
  std::vector<Match> find_all_spaced(std::string_view text) const;
  /// `text` with every match replaced.
  std::string apply(std::string_view text) const;
  /// `text` with `matches` (from find_all on it) replaced.
  static std::string apply(std::string_view text, const std::vector<Match>& matches);
  /// True when some original occurs in `text`.
  bool contains_any(std::string_view text) const;
  /// The originals, longest first.
  const std::vector<std::string>& originals() const;

 private:
  /// Index of the longest original that starts at `pos`, or originals_.size() for none.
  std::size_t match_at(std::string_view text, std::size_t pos) const;

  // Originals of one length and one opening (first two bytes), next to each other in
  // originals_ and so in byte order: found by bisection.
  struct Run {
    std::uint32_t first;
    std::uint32_t count;
    std::size_t size;
  };

  bool has_opening(std::size_t k) const { return (openings_[k / 64] >> (k % 64)) & 1U; }
  // The first four bytes at `pos` may begin an original: false only when none of four
  // bytes or more begins so and there is no shorter one.
  bool may_start(std::string_view text, std::size_t pos) const;

  // The originals with each run of white space made one space, built only when some
  // original differs from that form; find_all_spaced searches it (or this replacer)
  // in text brought to the same form.
  std::shared_ptr<const TextReplacer> spaced_;

  std::vector<std::string> originals_;     // longest first, then in byte order
  std::vector<std::string> replacements_;  // same order
  // Runs of originals of two bytes or more, grouped by opening, the groups in the order
  // of their openings: group g is runs_[group_start_[g] .. group_start_[g + 1]), longest
  // first. Most positions of a text open no original, which the bit set of openings
  // tells; an opening's group is the count of openings below it.
  std::vector<std::uint32_t> group_start_;
  std::vector<Run> runs_;
  std::array<std::uint64_t, 1024> openings_{};
  std::array<std::uint32_t, 1024> groups_before_{};  // openings in the words of openings_ before each
  std::size_t group_of(std::size_t k) const {
    const std::uint64_t below = openings_[k / 64] & ((std::uint64_t{1} << (k % 64)) - 1);
    return groups_before_[k / 64] + static_cast<std::size_t>(std::popcount(below));
  }
  // A hash of the first four bytes of each original, as a bit set: a position whose four
  // bytes hash to no bit begins no original. Of no use when some original is shorter.
  std::array<std::uint64_t, 1024> quads_{};
  bool short_original_ = false;
  // How far a window of the shortest original's length may move, by a hash of its last
  // three bytes: set when every original is at least kMinSkipLength bytes long.
  static constexpr std::size_t kMinSkipLength = 4;
  std::size_t shortest_ = 0;
  std::shared_ptr<const std::array<std::uint8_t, 1 << 16>> shifts_;
  // Per byte value: whether some original starts with it, and the index of the
  // one-byte original equal to it (originals_.size() when there is none).
  std::array<bool, 256> starts_{};
  std::array<std::size_t, 256> single_byte_{};
};

}  // namespace zerav
