#include "shared/text_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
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
// Every pattern is anchored on one piece of itself, its anchor, picked among the pieces
// in its first bytes so that few patterns share one; only the patterns on an anchor
// found in the text are compared in full. Each pattern keeps the first start it may
// match next, which makes its list exactly that of its own non-overlapping search. A
// pattern whose comparisons cost more than a couple of passes over the text (repetitive
// input) is searched by KMP instead, so no input is quadratic.
//
// Patterns are grouped by length: one, two and three bytes, then bands of 4-7, 8-15,
// 16-31 and 32 or more bytes, and each group gets one pass over the text. Within a group
// every anchor is as long as its shortest pattern, at most 32 bytes, so that the pass
// can skip: a table indexed by the two bytes at a position says how far ahead the
// nearest anchor end can lie, and where the text resembles no anchor that is almost an
// anchor's length. Only where an anchor may end is its key computed and looked up. Each
// skip waits on two loads, one after the other, so four parts of the text are scanned
// in step for the processor to overlap. Patterns of one or two bytes, whose skips could
// be a byte at most, are probed at every position instead, without waiting.

struct Anchored {
  std::size_t id;        // index into the caller's patterns
  std::uint64_t key;     // the anchor's key, as the scan computes it
  std::uint32_t offset;  // where the anchor stands in the pattern
};

std::uint64_t load64(const char* s) {
  std::uint64_t v;
  std::memcpy(&v, s, 8);
  return v;
}

std::uint32_t load32(const char* s) {
  std::uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

std::uint64_t mix(std::uint64_t h) { return std::rotl(h * 0x9E3779B97F4A7C15u, 29); }

// The key of the q bytes at `s`: the bytes themselves up to three, a hash beyond. Equal
// pieces get equal keys; a shared key between different pieces only costs a comparison.
std::uint64_t anchor_key(const char* s, std::size_t q) {
  if (q < 4) {
    std::uint64_t key = 0;
    for (std::size_t b = 0; b < q; ++b) key |= std::uint64_t(static_cast<unsigned char>(s[b])) << (8 * b);
    return key;
  }
  if (q < 8) return mix((std::uint64_t{load32(s)} << 32) | load32(s + q - 4));
  std::uint64_t h = q;
  std::size_t at = 0;
  for (; at + 8 <= q; at += 8) h = mix(h ^ load64(s + at));
  if (at < q) h = mix(h ^ load64(s + q - 8));
  return h;
}

constexpr std::size_t kMaxAnchorOffset = 64;
constexpr std::size_t kMaxAnchorLength = 32;

std::vector<Anchored> choose_anchors(std::span<const std::string_view> patterns, std::span<const std::size_t> ids,
                                     std::size_t q) {
  std::vector<Anchored> anchored;
  anchored.reserve(ids.size());
  std::unordered_map<std::uint64_t, std::size_t> load;
  load.reserve(ids.size());
  for (std::size_t id : ids) {
    const std::string_view p = patterns[id];
    Anchored best{id, anchor_key(p.data(), q), 0};
    std::size_t best_load = SIZE_MAX;
    for (std::size_t o = 0; o + q <= p.size() && o <= kMaxAnchorOffset && best_load > 0; ++o) {
      const std::uint64_t key = o == 0 ? best.key : anchor_key(p.data() + o, q);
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

// Open-addressing map from an anchor's key to its run of patterns in the sorted list,
// with a bitmap in front for the passes that probe every position.
class AnchorIndex {
 public:
  explicit AnchorIndex(std::span<const Anchored> sorted) : bitmap_(1024, 0) {
    std::size_t size = 16;
    while (size < 2 * sorted.size()) size *= 2;
    slots_.resize(size);
    shift_ = 64 - std::countr_zero(size);
    for (std::size_t begin = 0, end; begin < sorted.size(); begin = end) {
      end = begin + 1;
      while (end < sorted.size() && sorted[end].key == sorted[begin].key) ++end;
      const std::uint64_t key = sorted[begin].key;
      std::size_t at = home(key);
      while (slots_[at].end != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {key, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
      const std::uint32_t bit = bitmap_bit(key);
      bitmap_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }

  /// False when no pattern is anchored on `key`; one bit test, for the hot loop.
  bool may_contain(std::uint64_t key) const {
    const std::uint32_t bit = bitmap_bit(key);
    return ((bitmap_[bit >> 6] >> (bit & 63)) & 1) != 0;
  }

  /// [begin, end) of the patterns anchored on `key`; empty when there are none.
  std::pair<std::uint32_t, std::uint32_t> find(std::uint64_t key) const {
    for (std::size_t at = home(key);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.end == 0) return {0, 0};
      if (slot.key == key) return {slot.begin, slot.end};
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  // 0: free
  };

  static std::uint32_t bitmap_bit(std::uint64_t key) {
    return static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15u) >> 48);
  }
  std::size_t home(std::uint64_t key) const { return (key * 0xC2B2AE3D27D4EB4Fu) >> shift_; }

  std::vector<std::uint64_t> bitmap_;
  std::vector<Slot> slots_;
  int shift_ = 0;
};

// The patterns on one anchor length, compared in full where their anchor turns up.
class AnchoredPatterns {
 public:
  AnchoredPatterns(std::string_view text, std::span<const std::string_view> patterns,
                   std::span<const Anchored> anchored, std::vector<std::vector<std::uint64_t>>& found,
                   std::vector<std::size_t>& fallback)
      : text_(text), patterns_(patterns), anchored_(anchored), found_(found), fallback_(fallback),
        index_(anchored), state_(anchored.size()), budget_(2 * std::uint64_t{text.size()} + 4096) {}

  const AnchorIndex& index() const { return index_; }

  /// Compares the patterns anchored on `key` with the text where the anchor stands at `i`.
  /// Out of line, so that the rare hits don't cost the scanning loops their registers.
  [[gnu::noinline]] void compare_at(std::size_t i, std::uint64_t key) {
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

 private:
  struct State {
    std::uint64_t next = 0;  // the first start this pattern may match at
    std::uint64_t work = 0;  // bytes compared so far
    bool bailed = false;
  };

  std::string_view text_;
  std::span<const std::string_view> patterns_;
  std::span<const Anchored> anchored_;
  std::vector<std::vector<std::uint64_t>>& found_;
  std::vector<std::size_t>& fallback_;
  AnchorIndex index_;
  std::vector<State> state_;
  std::uint64_t budget_;
};

// The pass for patterns of one byte, which are their own anchor: every byte of the text
// is looked up in a table of the bytes sought.
void scan_every_byte(std::string_view text, std::span<const std::string_view> patterns,
                     std::span<const Anchored> anchored, AnchoredPatterns& compared) {
  std::array<bool, 256> sought{};
  for (const Anchored& a : anchored) sought[static_cast<unsigned char>(patterns[a.id][0])] = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (sought[byte]) compared.compare_at(i, byte);
  }
}

// One skipping pass for anchors of `q` >= 2 bytes. The scan visits anchor ends: at end
// e, skip[the two bytes ending at e] is the distance to the first end that some anchor
// could have given those bytes, zero when an anchor may end right here. The table has
// an entry per pair of bytes (64 KiB); for a short text, whose scan would not repay
// filling that, pairs are folded onto 4096 entries, which only makes some skips shorter.
template <bool Folded>
class SkipScan {
 public:
  SkipScan(std::string_view text, std::span<const std::string_view> patterns, std::span<const Anchored> anchored,
           std::size_t q)
      : text_(text), q_(q), skip_(kEntries, static_cast<std::uint8_t>(q - 1)) {
    for (const Anchored& a : anchored) {
      const char* anchor = patterns[a.id].data() + a.offset;
      for (std::size_t j = 1; j < q; ++j) {
        std::uint8_t& d = skip_[entry(anchor + j - 1)];
        d = std::min(d, static_cast<std::uint8_t>(q - 1 - j));
      }
    }
  }

  void run(AnchoredPatterns& patterns) {
    const std::size_t n = text_.size();
    if (n < q_) return;
    const char* s = text_.data();
    const std::uint8_t* skip = skip_.data();
    const auto skip_at = [s, skip](std::size_t end) { return std::size_t{skip[entry(s + end - 1)]}; };
    if (q_ == 2) {
      // Skips of one byte do not repay waiting for them: every end is probed, and the
      // probes do not depend on each other.
      for (std::size_t end = q_ - 1; end < n; ++end) {
        if (skip_at(end) == 0) compare_window(end, patterns);
      }
      return;
    }
    // Stretches of anchor ends, each split in kLanes parts scanned in step; the ends
    // where an anchor may stand are kept per part and compared in text order. The loop
    // keeps everything it touches in locals and stores every end it visits, counting
    // only those with a zero skip, so that it has no branch but its own.
    constexpr std::size_t kLanes = 4;
    constexpr std::size_t kPart = 8 * 1024;
    const std::size_t part = std::min(kPart, n);
    const std::unique_ptr<std::uint64_t[]> ends(new std::uint64_t[kLanes * part]);  // written before read
    for (std::size_t lo = q_ - 1, length; lo < n; lo += kLanes * length) {
      // Even parts, so that a short text too is scanned in all lanes.
      length = std::min(kPart, (n - lo + kLanes - 1) / kLanes);
      std::array<std::size_t, kLanes> at, stop, kept{};
      for (std::size_t k = 0; k < kLanes; ++k) {
        at[k] = std::min(lo + k * length, n);
        stop[k] = std::min(at[k] + length, n);
      }
      const auto keep = [&](std::size_t k, std::size_t d) {
        ends[k * part + kept[k]] = at[k];
        kept[k] += d == 0;
        at[k] += d + (d == 0);
      };
      static_assert(kLanes == 4, "the loop below is written out for four lanes");
      while (at[0] < stop[0] && at[1] < stop[1] && at[2] < stop[2] && at[3] < stop[3]) {
        const std::size_t d0 = skip_at(at[0]), d1 = skip_at(at[1]), d2 = skip_at(at[2]), d3 = skip_at(at[3]);
        keep(0, d0);
        keep(1, d1);
        keep(2, d2);
        keep(3, d3);
      }
      for (std::size_t k = 0; k < kLanes; ++k) {
        while (at[k] < stop[k]) keep(k, skip_at(at[k]));
        for (std::size_t j = 0; j < kept[k]; ++j) compare_window(ends[k * part + j], patterns);
      }
    }
  }

 private:
  static constexpr std::size_t kEntries = Folded ? 4096 : 65536;

  // The entry for the two bytes at `s`, read the same way from patterns and text.
  static std::size_t entry(const char* s) {
    std::uint16_t pair;
    std::memcpy(&pair, s, 2);
    if constexpr (Folded) return (pair ^ (pair >> 12)) & (kEntries - 1);
    return pair;
  }

  void compare_window(std::size_t end, AnchoredPatterns& patterns) const {
    const std::size_t at = end + 1 - q_;
    const std::uint64_t key = anchor_key(text_.data() + at, q_);
    if (patterns.index().may_contain(key)) patterns.compare_at(at, key);
  }

  std::string_view text_;
  std::size_t q_;
  std::vector<std::uint8_t> skip_;
};

// Texts shorter than this are scanned with the folded table.
constexpr std::size_t kFoldedBelow = 64 * 1024;

// The band of a pattern of `size` >= 4 bytes: 4-7, 8-15, 16-31, 32 and more.
std::size_t band_of(std::size_t size) { return std::min<std::size_t>(std::bit_width(size), 6) - 3; }

}  // namespace

std::vector<std::vector<std::uint64_t>> find_non_overlapping(std::string_view text,
                                                             std::span<const std::string_view> patterns) {
  std::vector<std::vector<std::uint64_t>> found(patterns.size());
  // Patterns of 1, 2 and 3 bytes by length, then the four bands of longer ones.
  std::array<std::vector<std::size_t>, 7> groups;
  for (std::size_t id = 0; id < patterns.size(); ++id) {
    const std::size_t size = patterns[id].size();
    if (size == 0 || size > text.size()) continue;
    groups[size < 4 ? size - 1 : 3 + band_of(size)].push_back(id);
  }
  std::vector<std::size_t> fallback;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    std::size_t q = kMaxAnchorLength;
    for (std::size_t id : groups[g]) q = std::min(q, patterns[id].size());
    const auto anchored = choose_anchors(patterns, groups[g], q);
    AnchoredPatterns compared(text, patterns, anchored, found, fallback);
    if (q == 1) {
      scan_every_byte(text, patterns, anchored, compared);
    } else if (text.size() < kFoldedBelow) {
      SkipScan<true>(text, patterns, anchored, q).run(compared);
    } else {
      SkipScan<false>(text, patterns, anchored, q).run(compared);
    }
  }
  for (std::size_t id : fallback) found[id] = KmpSearcher(patterns[id]).find_all(text);
  return found;
}

}  // namespace zerav
