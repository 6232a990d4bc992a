#include "daemon/cloud_operation_pipeline.h"

#include <utility>

#include "daemon/cloud_operation_prompt.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

// Without an explicit flag, only a transform that does not merely preserve meaning is
// an identity surrogate worth turning back.
bool restore_flag(const OperationProposal& p) {
  if (p.restore_in_responses) return *p.restore_in_responses;
  return p.op == "transform" && p.legacy_action != "preserve";
}

}  // namespace

// The taxonomy's category words are the categories' wire names.
EntityCategory category_from_legacy(std::string_view legacy_category) {
  return entity_category_from_wire(trim_unicode_whitespace(legacy_category)).value_or(EntityCategory::DigitalId);
}

RedactionResult redaction_result_from_resolved(std::string_view text, std::vector<ResolvedOperation> operations,
                                               SessionVault& vault) {
  RedactionResult result;
  result.original = std::string(text);
  result.entities.reserve(operations.size());

  // The redacted text is built front to back in one pass, which gives the same bytes
  // as replacing the ranges from the end backwards without moving the tail each time.
  std::size_t replaced_bytes = 0;
  for (const auto& op : operations) replaced_bytes += op.proposal.replacement.size();
  result.redacted.reserve(text.size() + replaced_bytes);
  std::size_t cursor = 0;
  for (const auto& op : operations) {
    result.redacted.append(text.substr(cursor, op.start - cursor));
    result.redacted.append(op.proposal.replacement);
    cursor = op.end;
  }
  result.redacted.append(text.substr(cursor));

  for (auto& op : operations) {
    const bool restore = restore_flag(op.proposal);
    result.entities.push_back(Entity{
        .span = Span{op.start, op.end},
        .category = category_from_legacy(op.proposal.legacy_category),
        .original = std::string(text.substr(op.start, op.end - op.start)),
        .replacement = std::move(op.proposal.replacement),
        .confidence = op.proposal.confidence.value_or(1.0f),
        .source = DetectionSource::Model,
        .restore_in_responses = restore,
    });
  }
  // Stored from the last operation to the first: when one original occurs twice, the
  // pair of the earlier occurrence is the one the vault keeps.
  for (auto it = result.entities.rbegin(); it != result.entities.rend(); ++it) {
    vault.store_mapping_with_restore(it->original, it->replacement, it->category, it->restore_in_responses);
  }
  return result;
}

std::expected<RedactionResult, CloudOperationError> redact_text(const CloudOperationEngine& engine,
                                                                std::string_view text, SessionVault& vault,
                                                                const std::optional<std::string>& auth_token) {
  auto answer = engine.request_answer(render_operation_prompt(text), auth_token);
  if (!answer) return std::unexpected(std::move(answer).error());

  auto verified = verify_raw_operations(text, answer->text, engine.min_confidence(), answer->deadline);
  // An answer whose reading ran out of time failed the exchange: there is nothing to repair.
  if (!verified && verified.error().kind() != CloudOperationError::Kind::Http) {
    std::string repair = render_repair_prompt(text, answer->text, verified.error().display());
    answer->text = std::string();  // let go before the second answer arrives
    auto repaired = engine.request_answer(std::move(repair), auth_token);
    if (!repaired) return std::unexpected(std::move(repaired).error());
    verified = verify_raw_operations(text, repaired->text, engine.min_confidence(), repaired->deadline);
  }
  if (!verified) return std::unexpected(std::move(verified).error());
  return redaction_result_from_resolved(text, std::move(*verified), vault);
}

std::expected<RedactionResult, RedactionFailure> redact_with_engine(const EngineOrReason& engine,
                                                                    std::string_view text, SessionVault& vault,
                                                                    const std::optional<std::string>& auth_token) {
  if (const auto* reason = std::get_if<std::string>(&engine)) return std::unexpected(RedactionFailure{*reason, *reason});
  auto result = redact_text(std::get<CloudOperationEngine>(engine), text, vault, auth_token);
  if (!result) return std::unexpected(RedactionFailure{result.error().display(), result.error().log_text()});
  return std::move(*result);
}

}  // namespace zerav
