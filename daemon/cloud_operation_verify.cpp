#include "daemon/cloud_operation_verify.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "shared/json_reader.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

using json = nlohmann::json;
template <typename T>
using Read = std::expected<T, std::string>;

// ---- reading the answer -------------------------------------------------------------
//
// Optional fields read null as absent; the defaulted ones (strings, flags, the list)
// only tolerate being left out, so a null there is a type error like any other.

std::string mistyped(const json& v, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", describe_json_type(v), expected, key);
}

bool has_key(const json& object, std::string_view key) {
  return object.get_ptr<const json::object_t*>()->contains(key);
}

Read<std::optional<std::uint64_t>> read_offset(ObjectReader& r, std::string_view key) {
  ZERAV_TRY(v, r.optional_value(key));
  if (v == nullptr) return std::nullopt;
  // Negative and fractional numbers arrive as other number kinds and are refused.
  if (!v->is_number_unsigned()) return std::unexpected(mistyped(*v, "u64", key));
  return v->get<std::uint64_t>();
}

Read<std::string> read_defaulted_string(ObjectReader& r, const json& object, std::string_view key) {
  if (!has_key(object, key)) return std::string();
  return r.take_string(key);
}

Read<OperationProposal> read_proposal(const StrictJson& doc, json& object) {
  if (auto bad = not_an_object(object, "an operation object")) return std::unexpected(*bad);
  ObjectReader r(doc, object);
  OperationProposal p;
  ZERAV_TRY(op, r.take_string("op"));
  ZERAV_TRY(target_text, r.take_string("target_text"));
  ZERAV_TRY(replacement, r.take_string("replacement"));
  ZERAV_TRY(char_start, read_offset(r, "char_start"));
  ZERAV_TRY(char_end, read_offset(r, "char_end"));
  ZERAV_TRY(legacy_category, read_defaulted_string(r, object, "legacy_category"));
  ZERAV_TRY(legacy_action, read_defaulted_string(r, object, "legacy_action"));
  ZERAV_TRY(restore, r.optional_value("restore_in_responses"));
  if (restore != nullptr && !restore->is_boolean()) {
    return std::unexpected(mistyped(*restore, "a boolean", "restore_in_responses"));
  }
  ZERAV_TRY(confidence, r.optional_value("confidence"));
  if (confidence != nullptr && !confidence->is_number()) {
    return std::unexpected(mistyped(*confidence, "f32", "confidence"));
  }
  p.op = std::move(op);
  p.target_text = std::move(target_text);
  p.replacement = std::move(replacement);
  p.char_start = char_start;
  p.char_end = char_end;
  p.legacy_category = std::move(legacy_category);
  p.legacy_action = std::move(legacy_action);
  if (restore != nullptr) p.restore_in_responses = restore->get<bool>();
  if (confidence != nullptr) p.confidence = static_cast<float>(confidence->get<double>());
  return p;
}

Read<bool> read_flag(ObjectReader& r, const json& object, std::string_view key) {
  if (!has_key(object, key)) return false;
  return r.boolean(key);
}

Read<OperationResponse> read_response(std::string_view text) {
  ZERAV_TRY(doc, parse_json_strict(text));
  if (auto bad = not_an_object(doc.value, "an operation response object")) return std::unexpected(*bad);
  ObjectReader r(doc, doc.value);
  OperationResponse response;
  if (has_key(doc.value, "operations")) {
    ZERAV_TRY(list, r.value("operations"));
    if (!list->is_array()) return std::unexpected(mistyped(*list, "a sequence", "operations"));
    response.operations.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto proposal = read_proposal(doc, (*list)[i]);
      if (!proposal) return std::unexpected(fmt::format("operations[{}]: {}", i, proposal.error()));
      response.operations.push_back(std::move(*proposal));
    }
  }
  ZERAV_TRY(provider_safe, read_flag(r, doc.value, "provider_safe"));
  ZERAV_TRY(intent_preserved, read_flag(r, doc.value, "intent_preserved"));
  response.provider_safe = provider_safe;
  response.intent_preserved = intent_preserved;
  return response;
}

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

bool contains(std::string_view haystack, std::string_view needle) {
  // The library's find is quadratic in the worst case; keep it to bounded products.
  if (needle.size() <= 32 || haystack.size() <= 4096) return haystack.find(needle) != std::string_view::npos;
  return !KmpSearcher(needle).find_all(haystack, 1).empty();
}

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

// ---- resolving proposals -------------------------------------------------------------

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Any non-ASCII character is a boundary, so testing the single byte next to the
// candidate suffices even when it belongs to a multi-byte character.
bool stands_as_word(std::string_view text, std::uint64_t start, std::uint64_t end) {
  const bool left = start == 0 || !is_word_byte(static_cast<unsigned char>(text[start - 1]));
  const bool right = end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
  return left && right;
}

std::optional<CloudOperationError> check_proposal(const OperationProposal& p) {
  if (p.target_text.empty()) return CloudOperationError::verification("operation target_text is empty");
  if (p.op != "transform" && p.op != "shift" && p.op != "omit") {
    return CloudOperationError::verification_quoting("unsupported operation: ", p.op);
  }
  if (contains(p.replacement, p.target_text)) {
    return CloudOperationError::verification("replacement contains target_text");
  }
  return std::nullopt;
}

bool below_confidence(const OperationProposal& p, float min_confidence) {
  // An unordered comparison (a NaN minimum) is false, which keeps the proposal.
  return p.confidence.value_or(1.0f) < min_confidence;
}

bool offsets_are_exact(std::string_view text, const OperationProposal& p) {
  if (!p.char_start || !p.char_end) return false;
  const std::uint64_t start = *p.char_start, end = *p.char_end;
  return start <= end && end <= text.size() && is_char_boundary(text, start) && is_char_boundary(text, end) &&
         text.substr(start, end - start) == p.target_text;
}

std::expected<std::uint64_t, CloudOperationError> choose_candidate(std::string_view text,
                                                                   const OperationProposal& p,
                                                                   const std::vector<std::uint64_t>& candidates) {
  const std::uint64_t size = p.target_text.size();
  if (candidates.empty()) {
    return std::unexpected(CloudOperationError::verification_quoting("target_text not found: ", p.target_text));
  }
  if (candidates.size() == 1) return candidates.front();
  if (p.char_start) {
    const std::uint64_t hint = *p.char_start;
    auto after = std::lower_bound(candidates.begin(), candidates.end(), hint);
    auto nearest = after;
    if (after == candidates.end() || (after != candidates.begin() && hint - after[-1] <= *after - hint)) {
      nearest = std::prev(after);
    }
    const std::uint64_t distance = *nearest > hint ? *nearest - hint : hint - *nearest;
    if (distance <= std::max<std::uint64_t>(4, size)) return *nearest;
  }
  std::optional<std::uint64_t> word;
  std::size_t words = 0;
  for (std::uint64_t c : candidates) {
    if (stands_as_word(text, c, c + size)) {
      word = c;
      if (++words > 1) break;
    }
  }
  if (words == 1) return *word;
  return std::unexpected(CloudOperationError::verification_quoting(
      fmt::format("ambiguous target_text appears {} times; model must provide exact offsets: ", candidates.size()),
      p.target_text));
}

// What the first pass decided for one proposal, before any search.
struct Plan {
  enum Kind { kDropped, kExact, kSearch } kind;
  std::size_t pattern = 0;  // index into the searched patterns, for kSearch
};

struct Placed {
  std::uint64_t start;
  std::uint64_t end;
  std::size_t proposal;
};

}  // namespace

std::expected<OperationResponse, CloudOperationError> read_operation_response(std::string_view answer) {
  const std::string_view trimmed = trim_unicode_whitespace(answer);
  auto whole = read_response(trimmed);
  if (whole) return std::move(*whole);
  const auto open = trimmed.find('{');
  const auto close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected(CloudOperationError::parse(std::move(whole).error()));
  }
  auto embedded = read_response(trimmed.substr(open, close - open + 1));
  if (!embedded) return std::unexpected(CloudOperationError::json(std::move(embedded).error()));
  return std::move(*embedded);
}

std::expected<std::vector<ResolvedOperation>, CloudOperationError> resolve_operations(
    std::string_view text, OperationResponse response, float min_confidence) {
  if (!response.provider_safe || !response.intent_preserved) {
    return std::unexpected(
        CloudOperationError::verification("model did not declare provider_safe and intent_preserved"));
  }
  auto& proposals = response.operations;

  // The checks that need no search run first, so that all searches can share one scan
  // of the text; a failure found here is reported only after the proposals before it.
  std::vector<Plan> plans;
  plans.reserve(proposals.size());
  std::optional<CloudOperationError> stopped;
  std::vector<std::string_view> patterns;
  std::unordered_map<std::string_view, std::size_t> pattern_of;
  for (const OperationProposal& p : proposals) {
    if ((stopped = check_proposal(p))) break;
    if (below_confidence(p, min_confidence)) {
      plans.push_back({Plan::kDropped});
    } else if (offsets_are_exact(text, p)) {
      plans.push_back({Plan::kExact});
    } else {
      const auto [it, added] = pattern_of.try_emplace(p.target_text, patterns.size());
      if (added) patterns.push_back(p.target_text);
      plans.push_back({Plan::kSearch, it->second});
    }
  }
  const auto occurrences = find_non_overlapping(text, patterns);

  // Spans are sorted and checked apart from the proposals, which then move once.
  std::vector<Placed> placed;
  placed.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const OperationProposal& p = proposals[i];
    std::uint64_t start = 0;
    if (plans[i].kind == Plan::kDropped) continue;
    if (plans[i].kind == Plan::kExact) {
      start = *p.char_start;
    } else {
      auto chosen = choose_candidate(text, p, occurrences[plans[i].pattern]);
      if (!chosen) return std::unexpected(std::move(chosen).error());
      start = *chosen;
    }
    placed.push_back({start, start + p.target_text.size(), i});
  }
  if (stopped) return std::unexpected(std::move(*stopped));

  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  for (std::size_t i = 1; i < placed.size(); ++i) {
    if (placed[i - 1].end > placed[i].start) {
      return std::unexpected(CloudOperationError::verification("overlapping operations"));
    }
  }
  std::vector<ResolvedOperation> resolved;
  resolved.reserve(placed.size());
  for (const Placed& at : placed) resolved.push_back({std::move(proposals[at.proposal]), at.start, at.end});
  return resolved;
}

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

std::expected<std::vector<ResolvedOperation>, CloudOperationError> verify_raw_operations(
    std::string_view text, std::string_view answer, float min_confidence) {
  auto response = read_operation_response(answer);
  if (!response) return std::unexpected(std::move(response).error());
  return resolve_operations(text, std::move(*response), min_confidence);
}

}  // namespace zerav
