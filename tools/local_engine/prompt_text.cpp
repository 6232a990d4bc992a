#include "tools/local_engine/prompt_text.h"

namespace zerav {
namespace {

constexpr std::string_view kOperationStart = "# Task\n";
constexpr std::string_view kRepairStart = "# Runtime Repair\n";
constexpr std::string_view kPreviousHeading = "\n\n# Previous JSON\n";
constexpr std::string_view kOriginalHeading = "\n\n# Original Prompt\n";
constexpr std::string_view kTaxonomyHeading = "\n\n# Field Taxonomy\n";
constexpr std::string_view kPromptEnd = "\n\n# JSON Only";

std::expected<PromptOriginal, std::string> between(PromptKind kind, std::string_view prompt, std::size_t start,
                                                   std::size_t end) {
  if (end < start) return std::unexpected(std::string("the original prompt section is cut short"));
  return PromptOriginal{kind, prompt.substr(start, end - start)};
}

std::expected<PromptOriginal, std::string> from_operation_prompt(std::string_view prompt) {
  std::size_t heading = prompt.find(kOriginalHeading);
  if (heading == std::string_view::npos) return std::unexpected(std::string("no \"# Original Prompt\" section"));
  return between(PromptKind::Operation, prompt, heading + kOriginalHeading.size(),
                 prompt.size() - kPromptEnd.size());
}

std::expected<PromptOriginal, std::string> from_repair_prompt(std::string_view prompt) {
  std::size_t previous = prompt.find(kPreviousHeading);
  if (previous == std::string_view::npos) return std::unexpected(std::string("no \"# Previous JSON\" section"));
  std::size_t heading = prompt.find(kOriginalHeading, previous + kPreviousHeading.size());
  if (heading == std::string_view::npos) return std::unexpected(std::string("no \"# Original Prompt\" section"));
  std::size_t taxonomy = prompt.rfind(kTaxonomyHeading);
  std::size_t start = heading + kOriginalHeading.size();
  if (taxonomy == std::string_view::npos || taxonomy < start) {
    return std::unexpected(std::string("no \"# Field Taxonomy\" section after the original prompt"));
  }
  return between(PromptKind::Repair, prompt, start, taxonomy);
}

}  // namespace

std::expected<PromptOriginal, std::string> extract_original(std::string_view prompt) {
  bool operation = prompt.starts_with(kOperationStart);
  bool repair = prompt.starts_with(kRepairStart);
  if (!operation && !repair) {
    return std::unexpected(std::string("the user message is neither an operation prompt nor a repair prompt"));
  }
  if (!prompt.ends_with(kPromptEnd)) return std::unexpected(std::string("the prompt does not end with \"# JSON Only\""));
  return operation ? from_operation_prompt(prompt) : from_repair_prompt(prompt);
}

}  // namespace zerav
