// A chat-completion body as the model's endpoint sends it: the first choice's content is
// read over the body's own bytes. Where an independent JSON parser reads the same body
// as a chat completion, both must give the same content.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/cloud_operation.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

namespace {

// Bodies up to this size are also read by the independent parser (it builds a tree).
constexpr std::size_t kCompared = 4096;

// The first choice's content as nlohmann reads the body; nullopt where the two readers'
// rules differ or the body is no chat completion to it.
std::optional<std::optional<std::string>> independent_content(std::string_view body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array()) {
    return std::nullopt;
  }
  const auto& choices = doc["choices"];
  if (choices.empty()) return std::optional<std::string>();
  const auto& first = choices[0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) return std::nullopt;
  const auto& message = first["message"];
  if (!message.contains("content") || message["content"].is_null()) return std::optional<std::string>();
  if (!message["content"].is_string()) return std::nullopt;
  return std::optional<std::string>(message["content"].get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::bytes(data, size);
  const auto content = decode_chat_response(std::string(body), std::chrono::steady_clock::time_point::max());
  if (!content) {
    fuzz::check(!content.error().text.empty(), "a body was refused without a reason");
    fuzz::check(!content.error().timed_out, "a body timed out with no deadline");
    return 0;
  }
  if (*content) fuzz::check((*content)->size() <= body.size(), "the content is longer than the body");
  if (size <= kCompared) {
    if (const auto other = independent_content(body)) {
      fuzz::check(*other == *content, "the content differs from an independent parser's");
    }
  }
  return 0;
}
