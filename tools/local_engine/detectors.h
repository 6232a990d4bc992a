// The offline privacy engine: deterministic patterns over a text, turned into the
// surgical operations that the daemon's verification accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zerav {

/// What a finding is. The declaration order is the priority when two findings of the
/// same length cover the same bytes: earlier wins.
enum class ValueKind : std::uint8_t {
  ApiKey,
  CardNumber,
  Iban,
  SocialSecurity,
  Email,
  Phone,
  Ipv6,
  Ipv4,
  BirthDate,
  ProviderName,  // after "Dr."
  TitledName,    // after Mr./Ms./Mrs./Mx./Prof.
  PersonName,    // after "my name is", or a signature line
};

/// A private value found in a text: the half-open byte range [start, end).
struct Finding {
  std::size_t start = 0;
  std::size_t end = 0;
  ValueKind kind = ValueKind::Email;
  bool operator==(const Finding&) const = default;
};

/// How one kind of value is reported to the daemon. The field/category pairs are
/// those of the engine's taxonomy.
struct OperationPolicy {
  std::string_view op;  // "transform", "shift" or "omit"
  std::string_view legacy_field;
  std::string_view legacy_category;
  std::string_view legacy_action;
  bool restore_in_responses = false;
  float confidence = 1.0f;
  std::string_view risk;
  std::string_view rationale;
};

const OperationPolicy& policy_for(ValueKind kind);

/// One operation of the answer. `with_offsets` is set when `target_text` occurs more
/// than once in the text, so that the daemon is told which occurrence is meant.
struct Operation {
  std::size_t start = 0;
  std::size_t end = 0;
  ValueKind kind = ValueKind::Email;
  std::string target_text;
  std::string replacement;
  bool with_offsets = false;
};

/// Every private value the patterns find, sorted by start, none overlapping another
/// (of two overlapping findings the longer one stays, then the higher-priority one).
std::vector<Finding> find_private_values(std::string_view text);

/// The operations for `text`: one per finding, each with a stable surrogate (the same
/// original gets the same replacement everywhere in the text; a replacement never
/// contains its original and never occurs in the text).
std::vector<Operation> detect_operations(std::string_view text);

}  // namespace zerav
