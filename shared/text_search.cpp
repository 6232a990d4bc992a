#include "shared/text_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace zerav {
namespace {

// ---- substring search -------------------------------------------------------------

// Knuth-Morris-Pratt: linear in text plus pattern whatever the input, which the
// shared scan below falls back on for pathological, repetitive inputs.
class KmpSearcher {
 public:
  explicit KmpSearcher(std::string_view pattern) : pattern_(pattern), fail_(pattern.size(), 0) {
    for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
      while (k > 0 && pattern[i] != pattern[k]) k = fail_[k - 1];
      if (pattern[i] == pattern[k]) ++k;
      fail_[i] = k;
    }
  }

  /// Non-overlapping matches from left to right; stops after `limit` of them.
  std::vector<std::uint64_t> find_all(std::string_view text, std::size_t limit = SIZE_MAX) const {
    std::vector<std::uint64_t> found;
    if (pattern_.empty()) return found;
    for (std::size_t i = 0, k = 0; i < text.size() && found.size() < limit; ++i) {
      while (k > 0 && text[i] != pattern_[k]) k = fail_[k - 1];
      if (text[i] == pattern_[k]) ++k;
      if (k == pattern_.size()) {
        found.push_back(i + 1 - k);
        k = 0;  // restart after the match: no overlap
      }
    }
    return found;
  }

 private:
  std::string_view pattern_;
  std::vector<std::size_t> fail_;
};

}  // namespace

bool contains(std::string_view haystack, std::string_view needle) {
  // The library's find is quadratic in the worst case; keep it to bounded products.
  if (needle.size() <= 32 || haystack.size() <= 4096) return haystack.find(needle) != std::string_view::npos;
  return !KmpSearcher(needle).find_all(haystack, 1).empty();
}

namespace {

// ---- one scan for many patterns ------------------------------------------------------
//
// Every pattern of four bytes or more is anchored on one 4-byte piece of itself, picked
// so that few patterns share an anchor; shorter patterns are their own anchor. One pass
// per anchor length slides over the text; a bitmap turns most positions away with one
// probe, and only the patterns on a matching anchor are compared in full. Each pattern
// keeps the first start it may match next, which makes its list exactly that of its own
// non-overlapping search. A pattern whose comparisons cost more than a couple of passes
// over the text (repetitive input) is searched by KMP instead, so no input is quadratic.

struct Anchored {
  std::size_t id;        // index into the caller's patterns
  std::uint32_t key;     // the anchor's bytes, as gram() reads them
  std::uint32_t offset;  // where the anchor stands in the pattern
};

// The key of the q bytes at `s`, as the scan loads them (a plain load for four).
std::uint32_t gram(const char* s, int q) {
  std::uint32_t key = 0;
  if (q == 4) {
    std::memcpy(&key, s, 4);
    return key;
  }
  for (int b = 0; b < q; ++b) key |= std::uint32_t(static_cast<unsigned char>(s[b])) << (8 * b);
  return key;
}

std::uint32_t bitmap_bit(std::uint32_t key) { return (key * 0x9E3779B1u) >> 16; }

constexpr std::size_t kMaxAnchorOffset = 64;

std::vector<Anchored> choose_anchors(std::span<const std::string_view> patterns, std::span<const std::size_t> ids,
                                     int q) {
  std::vector<Anchored> anchored;
  anchored.reserve(ids.size());
  std::unordered_map<std::uint32_t, std::size_t> load;
  for (std::size_t id : ids) {
    const std::string_view p = patterns[id];
    Anchored best{id, gram(p.data(), q), 0};
    std::size_t best_load = SIZE_MAX;
    for (std::size_t o = 0; o + q <= p.size() && o <= kMaxAnchorOffset && best_load > 0; ++o) {
      const std::uint32_t key = gram(p.data() + o, q);
      const auto it = load.find(key);
      const std::size_t l = it == load.end() ? 0 : it->second;
      if (l < best_load) {
        best = {id, key, static_cast<std::uint32_t>(o)};
        best_load = l;
      }
    }
    ++load[best.key];
    anchored.push_back(best);
  }
  std::sort(anchored.begin(), anchored.end(), [](const Anchored& a, const Anchored& b) { return a.key < b.key; });
  return anchored;
}

// Open-addressing map from an anchor to its run of patterns in the sorted list.
class AnchorIndex {
 public:
  explicit AnchorIndex(std::span<const Anchored> sorted) : bitmap_(1024, 0) {
    std::size_t size = 16;
    while (size < 2 * sorted.size()) size *= 2;
    slots_.resize(size);
    shift_ = 32 - std::countr_zero(size);
    for (std::size_t begin = 0, end; begin < sorted.size(); begin = end) {
      end = begin + 1;
      while (end < sorted.size() && sorted[end].key == sorted[begin].key) ++end;
      const std::uint32_t key = sorted[begin].key;
      std::size_t at = home(key);
      while (slots_[at].end != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {key, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
      const std::uint32_t bit = bitmap_bit(key);
      bitmap_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }

  /// False when no pattern is anchored on `key`; one bit test, for the hot loop.
  bool may_contain(std::uint32_t key) const {
    const std::uint32_t bit = bitmap_bit(key);
    return ((bitmap_[bit >> 6] >> (bit & 63)) & 1) != 0;
  }

  /// [begin, end) of the patterns anchored on `key`; empty when there are none.
  std::pair<std::uint32_t, std::uint32_t> find(std::uint32_t key) const {
    for (std::size_t at = home(key);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.end == 0) return {0, 0};
      if (slot.key == key) return {slot.begin, slot.end};
    }
  }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  // 0: free
  };

  std::size_t home(std::uint32_t key) const { return (key * 0x85EBCA6Bu) >> shift_; }

  std::vector<std::uint64_t> bitmap_;
  std::vector<Slot> slots_;
  int shift_ = 0;
};

// One pass over the text for the patterns whose anchors are Q bytes long.
template <int Q>
class AnchorScan {
 public:
  AnchorScan(std::string_view text, std::span<const std::string_view> patterns, std::span<const Anchored> anchored,
             std::vector<std::vector<std::uint64_t>>& found, std::vector<std::size_t>& fallback)
      : text_(text), patterns_(patterns), anchored_(anchored), found_(found), fallback_(fallback),
        index_(anchored), state_(anchored.size()), budget_(2 * std::uint64_t{text.size()} + 4096) {}

  void run() {
    const std::size_t n = text_.size();
    if (anchored_.empty() || n < Q) return;
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    // Shorter keys roll from one position to the next, primed so that the first step
    // completes the first window.
    std::uint32_t key = Q == 4 ? 0 : gram(text_.data(), Q - 1) << 8;
    for (std::size_t i = 0; i + Q <= n; ++i) {
      if constexpr (Q == 4) {
        std::memcpy(&key, s + i, 4);
      } else {
        key = (key >> 8) | (std::uint32_t{s[i + Q - 1]} << (8 * (Q - 1)));
      }
      if (index_.may_contain(key)) compare_at(i, key);
    }
  }

 private:
  struct State {
    std::uint64_t next = 0;  // the first start this pattern may match at
    std::uint64_t work = 0;  // bytes compared so far
    bool bailed = false;
  };

  // Out of line, so that the rare hits don't cost the loop above its registers.
  [[gnu::noinline]] void compare_at(std::size_t i, std::uint32_t key) {
    const auto [begin, end] = index_.find(key);
    for (std::uint32_t j = begin; j < end; ++j) {
      const Anchored& a = anchored_[j];
      State& st = state_[j];
      const std::string_view p = patterns_[a.id];
      if (st.bailed || i < a.offset) continue;
      const std::uint64_t start = i - a.offset;
      if (start < st.next || start + p.size() > text_.size()) continue;
      st.work += p.size();
      if (st.work > budget_) {
        st.bailed = true;
        fallback_.push_back(a.id);
      } else if (std::memcmp(text_.data() + start, p.data(), p.size()) == 0) {
        found_[a.id].push_back(start);
        st.next = start + p.size();
      }
    }
  }

  std::string_view text_;
  std::span<const std::string_view> patterns_;
  std::span<const Anchored> anchored_;
  std::vector<std::vector<std::uint64_t>>& found_;
  std::vector<std::size_t>& fallback_;
  AnchorIndex index_;
  std::vector<State> state_;
  std::uint64_t budget_;
};

}  // namespace

std::vector<std::vector<std::uint64_t>> find_non_overlapping(std::string_view text,
                                                             std::span<const std::string_view> patterns) {
  std::vector<std::vector<std::uint64_t>> found(patterns.size());
  std::array<std::vector<std::size_t>, 5> by_anchor_length;
  for (std::size_t id = 0; id < patterns.size(); ++id) {
    const std::size_t size = patterns[id].size();
    if (size > 0 && size <= text.size()) by_anchor_length[std::min<std::size_t>(size, 4)].push_back(id);
  }
  std::vector<std::size_t> fallback;
  const auto pass = [&]<int Q>(std::integral_constant<int, Q>) {
    if (by_anchor_length[Q].empty()) return;
    const auto anchored = choose_anchors(patterns, by_anchor_length[Q], Q);
    AnchorScan<Q>(text, patterns, anchored, found, fallback).run();
  };
  pass(std::integral_constant<int, 1>{});
  pass(std::integral_constant<int, 2>{});
  pass(std::integral_constant<int, 3>{});
  pass(std::integral_constant<int, 4>{});
  for (std::size_t id : fallback) found[id] = KmpSearcher(patterns[id]).find_all(text);
  return found;
}

}  // namespace zerav
