// Checking the model's answer against the user's text: the answer is untrusted, so
// every operation it proposes is pinned to one exact byte range of the text, or the
// whole answer is rejected with a reason that can be sent back to the model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cloud_operation.h"
#include "daemon/cloud_operation_error.h"

namespace zerav {

/// One operation as the model proposed it. Offsets are byte offsets into the text.
struct OperationProposal {
  std::string op;
  std::string target_text;
  std::string replacement;
  std::optional<std::uint64_t> char_start = {};
  std::optional<std::uint64_t> char_end = {};
  std::string legacy_category = {};
  std::string legacy_action = {};
  std::optional<bool> restore_in_responses = {};
  std::optional<float> confidence = {};

  bool operator==(const OperationProposal&) const = default;
};

/// The model's whole answer.
struct OperationResponse {
  std::vector<OperationProposal> operations;
  bool provider_safe = false;
  bool intent_preserved = false;

  bool operator==(const OperationResponse&) const = default;
};

/// An accepted proposal and the range [start, end) of the text that it replaces; the
/// bytes of that range equal `proposal.target_text`.
struct ResolvedOperation {
  OperationProposal proposal;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const ResolvedOperation&) const = default;
};

/// Reads an answer: trimmed of Unicode white space, then read whole as an
/// OperationResponse, or else from its first "{" through its last "}". Fails with
/// `Parse` (no braces to try) or `Json` (the braced text does not read); the messages
/// never quote the answer. Members it does not know are checked and skipped, never
/// kept. A reading still going at `deadline` fails with its error (`Http`).
std::expected<OperationResponse, CloudOperationError> read_operation_response(std::string_view answer,
                                                                             const ExchangeDeadline& deadline = {});

/// Checks the declarations and every proposal against `text`, drops proposals below
/// `min_confidence`, resolves each one to a byte range, and returns them sorted by
/// (start, end) with no two overlapping. Fails with `Verification` at the first
/// proposal that can't be applied.
std::expected<std::vector<ResolvedOperation>, CloudOperationError> resolve_operations(
    std::string_view text, OperationResponse response, float min_confidence);

/// read_operation_response followed by resolve_operations.
std::expected<std::vector<ResolvedOperation>, CloudOperationError> verify_raw_operations(
    std::string_view text, std::string_view answer, float min_confidence, const ExchangeDeadline& deadline = {});

}  // namespace zerav
