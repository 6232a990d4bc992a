// The bytes the engine answers with: the operations object that the daemon verifies,
// and the chat-completion envelope around it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/local_engine/detectors.h"

namespace zerav {

/// Compact JSON {"operations":[...],"provider_safe":true,"intent_preserved":true}.
/// Each operation's keys: op, target_text, replacement, char_start and char_end (only
/// when the operation needs offsets; byte offsets), legacy_field, legacy_category,
/// legacy_action, restore_in_responses, confidence, risk, rationale.
std::string render_operations_answer(const std::vector<Operation>& operations);

/// A chat-completion response with one choice whose assistant message is `content`.
std::string render_chat_completion(std::string_view id, std::string_view model, std::string_view content);

/// {"error":{"message":...,"type":...}}, the error body of chat-completion services.
std::string render_error_body(std::string_view message, std::string_view type);

}  // namespace zerav
