// Redaction of one text through the cloud engine: one operation pass, at most one
// repair pass, then the accepted operations are applied and their pairs stored in the
// session's vault, all at once and only on success.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/cloud_operation.h"
#include "daemon/cloud_operation_error.h"
#include "daemon/cloud_operation_verify.h"
#include "shared/types.h"
#include "vault/session_vault.h"

namespace zerav {

/// The host's engine member: a ready engine, or the reason text why there is none.
using EngineOrReason = std::variant<CloudOperationEngine, std::string>;

/// Why a redaction failed: `message` is the full text the extension receives;
/// `log_text` is the same with any user or model text replaced by its byte length.
struct RedactionFailure {
  std::string message;
  std::string log_text;
};

/// "email" -> email, ...; trimmed, case-sensitive; anything else is digital_id.
EntityCategory category_from_legacy(std::string_view legacy_category);

/// Applies verified operations (sorted by start, free of overlaps) to `text`, storing
/// one pair per operation in `vault` from the last operation to the first.
RedactionResult redaction_result_from_resolved(std::string_view text, std::vector<ResolvedOperation> operations,
                                               SessionVault& vault);

/// One or two exchanges with the model; the vault is changed only on success.
std::expected<RedactionResult, CloudOperationError> redact_text(const CloudOperationEngine& engine,
                                                                std::string_view text, SessionVault& vault,
                                                                const std::optional<std::string>& auth_token);

/// The dispatcher's entry: fails at once with the reason when there is no engine.
std::expected<RedactionResult, RedactionFailure> redact_with_engine(const EngineOrReason& engine,
                                                                    std::string_view text, SessionVault& vault,
                                                                    const std::optional<std::string>& auth_token);

}  // namespace zerav
