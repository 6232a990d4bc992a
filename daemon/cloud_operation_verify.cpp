#include "daemon/cloud_operation_verify.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "shared/json_reader.h"
#include "shared/text_search.h"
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

std::expected<std::vector<ResolvedOperation>, CloudOperationError> verify_raw_operations(
    std::string_view text, std::string_view answer, float min_confidence) {
  auto response = read_operation_response(answer);
  if (!response) return std::unexpected(std::move(response).error());
  return resolve_operations(text, std::move(*response), min_confidence);
}

}  // namespace zerav
