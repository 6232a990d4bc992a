// Finding the user's original text inside the prompts that the daemon sends.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zerav {

enum class PromptKind { Operation, Repair };

/// The original text inside a prompt: a view into the prompt.
struct PromptOriginal {
  PromptKind kind = PromptKind::Operation;
  std::string_view original;
};

/// The original text of an operation prompt ("# Task\n" first) or of a repair prompt
/// ("# Runtime Repair\n" first); an error text for anything else.
///
/// The original is inserted unescaped, so it may hold any heading itself. The rule
/// relies only on what surrounds it: in an operation prompt it runs from the first
/// "\n\n# Original Prompt\n" (all text before it is fixed) to the "\n\n# JSON Only"
/// that ends the prompt. In a repair prompt it runs from the first
/// "\n\n# Original Prompt\n" after the "\n\n# Previous JSON\n" heading (the previous
/// answer is JSON, which cannot hold that line) to the last "\n\n# Field Taxonomy\n"
/// (the fixed blocks after the original hold none).
std::expected<PromptOriginal, std::string> extract_original(std::string_view prompt);

}  // namespace zerav
