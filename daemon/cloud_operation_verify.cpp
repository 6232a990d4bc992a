#include "daemon/cloud_operation_verify.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "shared/json_parser.h"
#include "shared/json_reader.h"
#include "shared/text_search.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

template <typename T>
using Read = std::expected<T, std::string>;

// ---- reading the answer -------------------------------------------------------------
//
// One pass over the answer with a cursor: the members read here go straight into the
// proposals, everything else is checked and dropped. The answer is only judged once it
// has been read to its end, because a syntax error anywhere wins over any field error,
// and the field errors come in a fixed order (the fields below in order, proposals by
// index) whatever the order of the members. Optional fields read null as absent; the
// defaulted ones (strings, flags, the list) only tolerate being left out, so a null
// there is a type error like any other. A repeated known field is an error; for an
// unknown one the last value counts, as for any key.

// A known member of one object: how often it stood there, and its last value.
struct Seen {
  int count = 0;
  JsonScalar value;
};

std::string mistyped(JsonType type, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", json_type_name(type), expected, key);
}

std::string not_an_object_text(JsonType type, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", json_type_name(type), what);
}

// The presence and repetition checks of a field that must be there.
std::optional<std::string> required(const Seen& f, std::string_view key) {
  if (f.count == 0) return fmt::format("missing field `{}`", key);
  if (f.count > 1) return fmt::format("duplicate field `{}`", key);
  return std::nullopt;
}

// Those of a field that may be left out (or be null, with `null_is_absent`): none when
// the field counts as absent, else the value to check.
Read<const JsonScalar*> optional(const Seen& f, std::string_view key, bool null_is_absent) {
  if (f.count == 0) return nullptr;
  if (f.count > 1) return std::unexpected(fmt::format("duplicate field `{}`", key));
  if (null_is_absent && f.value.type == JsonType::Null) return nullptr;
  return &f.value;
}

// Counts a known member and reads its value (a string into `text` when given).
bool read_seen(JsonCursor& c, Seen& seen, std::string* text = nullptr) {
  ++seen.count;
  return c.value(seen.value, text);
}

struct ProposalFields {
  Seen op, target_text, replacement, char_start, char_end, legacy_category, legacy_action, restore, confidence;
};

// Reads one member of an operation object into `p` and `f`.
bool read_proposal_member(JsonCursor& c, std::string_view key, OperationProposal& p, ProposalFields& f) {
  if (key == "op") return read_seen(c, f.op, &p.op);
  if (key == "target_text") return read_seen(c, f.target_text, &p.target_text);
  if (key == "replacement") return read_seen(c, f.replacement, &p.replacement);
  if (key == "char_start") return read_seen(c, f.char_start);
  if (key == "char_end") return read_seen(c, f.char_end);
  if (key == "legacy_category") return read_seen(c, f.legacy_category, &p.legacy_category);
  if (key == "legacy_action") return read_seen(c, f.legacy_action, &p.legacy_action);
  if (key == "restore_in_responses") return read_seen(c, f.restore);
  if (key == "confidence") return read_seen(c, f.confidence);
  return c.skip();
}

Read<std::optional<std::uint64_t>> offset(const Seen& f, std::string_view key) {
  ZERAV_TRY(v, optional(f, key, true));
  if (v == nullptr) return std::nullopt;
  // Negative and fractional numbers arrive as other number kinds and are refused.
  if (v->type != JsonType::Integer) return std::unexpected(mistyped(v->type, "u64", key));
  return v->integer;
}

// The checks of one operation object, in field order, once all its members are read.
std::optional<std::string> check_proposal_fields(const ProposalFields& f, OperationProposal& p) {
  const std::pair<const Seen*, std::string_view> strings[] = {
      {&f.op, "op"}, {&f.target_text, "target_text"}, {&f.replacement, "replacement"}};
  for (const auto& [seen, key] : strings) {
    if (auto bad = required(*seen, key)) return bad;
    if (seen->value.type != JsonType::String) return mistyped(seen->value.type, "a string", key);
  }
  auto start = offset(f.char_start, "char_start");
  if (!start) return start.error();
  auto end = offset(f.char_end, "char_end");
  if (!end) return end.error();
  p.char_start = *start;
  p.char_end = *end;
  const std::pair<const Seen*, std::string_view> defaulted[] = {{&f.legacy_category, "legacy_category"},
                                                               {&f.legacy_action, "legacy_action"}};
  for (const auto& [seen, key] : defaulted) {
    auto v = optional(*seen, key, false);
    if (!v) return v.error();
    if (*v != nullptr && (*v)->type != JsonType::String) return mistyped((*v)->type, "a string", key);
  }
  auto restore = optional(f.restore, "restore_in_responses", true);
  if (!restore) return restore.error();
  if (*restore != nullptr) {
    if ((*restore)->type != JsonType::Boolean) return mistyped((*restore)->type, "a boolean", "restore_in_responses");
    p.restore_in_responses = (*restore)->boolean;
  }
  auto confidence = optional(f.confidence, "confidence", true);
  if (!confidence) return confidence.error();
  if (*confidence != nullptr) {
    const JsonScalar& v = **confidence;
    switch (v.type) {
      case JsonType::NegativeInteger: p.confidence = static_cast<float>(static_cast<double>(v.negative)); break;
      case JsonType::Integer: p.confidence = static_cast<float>(static_cast<double>(v.integer)); break;
      case JsonType::Float: p.confidence = static_cast<float>(v.floating); break;
      default: return mistyped(v.type, "f32", "confidence");
    }
  }
  return std::nullopt;
}

// What reading the whole answer gathered.
struct AnswerFields {
  Seen operations, provider_safe, intent_preserved;
  std::vector<OperationProposal> proposals;
  std::optional<std::string> proposal_error;  // the first, with its index
};

// The elements of `operations`. After the first bad proposal the rest is only checked:
// the answer fails anyway, with that proposal's error or an earlier-ranked one.
bool read_operations(JsonCursor& c, AnswerFields& a) {
  std::size_t index = 0;
  return c.array([&] {
    const std::size_t i = index++;
    if (a.proposal_error) return c.skip();
    if (c.peek() != '{') {
      JsonScalar v;
      if (!c.value(v)) return false;
      a.proposal_error = fmt::format("operations[{}]: {}", i, not_an_object_text(v.type, "an operation object"));
      return true;
    }
    OperationProposal p;
    ProposalFields f;
    if (!c.object([&](std::string_view key) { return read_proposal_member(c, key, p, f); })) return false;
    if (auto bad = check_proposal_fields(f, p)) {
      a.proposal_error = fmt::format("operations[{}]: {}", i, *bad);
      a.proposals = {};
    } else {
      a.proposals.push_back(std::move(p));
    }
    return true;
  });
}

bool read_answer_member(JsonCursor& c, std::string_view key, AnswerFields& a) {
  if (key == "operations") {
    // Only the last value of a repeated field counts, and a repeated one fails: a
    // repetition's contents are checked and dropped.
    if (++a.operations.count > 1 || c.peek() != '[') {
      a.proposals = {};
      return c.value(a.operations.value);
    }
    a.operations.value.type = JsonType::Array;
    return read_operations(c, a);
  }
  if (key == "provider_safe") return read_seen(c, a.provider_safe);
  if (key == "intent_preserved") return read_seen(c, a.intent_preserved);
  return c.skip();
}

Read<bool> flag(const Seen& f, std::string_view key) {
  ZERAV_TRY(v, optional(f, key, false));
  if (v == nullptr) return false;
  if (v->type != JsonType::Boolean) return std::unexpected(mistyped(v->type, "a boolean", key));
  return v->boolean;
}

struct ReadFailure {
  std::string text;
  bool timed_out = false;
};

std::expected<OperationResponse, ReadFailure> read_response(std::string_view text,
                                                           JsonCursor::Clock::time_point deadline) {
  JsonCursor c(text, deadline);
  AnswerFields a;
  std::optional<JsonType> not_object;
  bool read;
  if (c.peek() == '{') {
    read = c.object([&](std::string_view key) { return read_answer_member(c, key, a); });
  } else {
    JsonScalar v;
    read = c.value(v);
    not_object = v.type;
  }
  if (!read || !c.finish()) return std::unexpected(ReadFailure{c.error(), c.timed_out()});

  const auto failed = [](std::string text) { return std::unexpected(ReadFailure{std::move(text)}); };
  if (not_object) return failed(not_an_object_text(*not_object, "an operation response object"));
  OperationResponse response;
  if (a.operations.count > 0) {
    if (auto bad = required(a.operations, "operations")) return failed(*bad);
    if (a.operations.value.type != JsonType::Array) {
      return failed(mistyped(a.operations.value.type, "a sequence", "operations"));
    }
    if (a.proposal_error) return failed(*a.proposal_error);
    response.operations = std::move(a.proposals);
  }
  auto provider_safe = flag(a.provider_safe, "provider_safe");
  if (!provider_safe) return failed(provider_safe.error());
  auto intent_preserved = flag(a.intent_preserved, "intent_preserved");
  if (!intent_preserved) return failed(intent_preserved.error());
  response.provider_safe = *provider_safe;
  response.intent_preserved = *intent_preserved;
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

std::expected<OperationResponse, CloudOperationError> read_operation_response(std::string_view answer,
                                                                             const ExchangeDeadline& deadline) {
  const std::string_view trimmed = trim_unicode_whitespace(answer);
  auto whole = read_response(trimmed, deadline.at);
  if (whole) return std::move(*whole);
  if (whole.error().timed_out) return std::unexpected(deadline.timed_out);
  const auto open = trimmed.find('{');
  const auto close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected(CloudOperationError::parse(std::move(whole).error().text));
  }
  // The braced part of an answer that is all braced would fail again the same way.
  const std::string_view braced = trimmed.substr(open, close - open + 1);
  if (braced.size() == trimmed.size()) return std::unexpected(CloudOperationError::json(std::move(whole).error().text));
  auto embedded = read_response(braced, deadline.at);
  if (!embedded && embedded.error().timed_out) return std::unexpected(deadline.timed_out);
  if (!embedded) return std::unexpected(CloudOperationError::json(std::move(embedded).error().text));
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
  pattern_of.reserve(proposals.size());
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
    std::string_view text, std::string_view answer, float min_confidence, const ExchangeDeadline& deadline) {
  auto response = read_operation_response(answer, deadline);
  if (!response) return std::unexpected(std::move(response).error());
  return resolve_operations(text, std::move(*response), min_confidence);
}

}  // namespace zerav
