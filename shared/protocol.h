// Messages between the browser extension and the daemon. Both unions are tagged by a
// "type" key inside the object; responses are written with "type" first and then the
// fields in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/types.h"

namespace zerav {

/// One original/replacement pair of a conversation.
struct ConversationMapping {
  std::string original;
  std::string replacement;
  bool operator==(const ConversationMapping&) const = default;
};

void write_json(JsonWriter& w, const ConversationMapping& v);
std::expected<ConversationMapping, std::string> read_conversation_mapping(const StrictJson& doc,
                                                                          nlohmann::json& v);
/// A JSON array of mappings, element by element; the error names the element.
std::expected<std::vector<ConversationMapping>, std::string> read_conversation_mappings(
    const StrictJson& doc, nlohmann::json& v);

namespace request {
struct Redact {
  std::string id;
  std::string text;
  std::string session_id;
  std::optional<std::string> auth_token;
  bool operator==(const Redact&) const = default;
};
struct Restore {
  std::string id;
  std::string session_id;
  std::string chunk;
  /// The answer's last chunk: whatever the restorer still holds back comes out too.
  bool final = false;
  bool operator==(const Restore&) const = default;
};
struct EndSession {
  std::string session_id;
  bool operator==(const EndSession&) const = default;
};
struct GetStats {
  std::string id;
  std::string session_id;
  bool operator==(const GetStats&) const = default;
};
struct Ping {
  std::string id;
  bool operator==(const Ping&) const = default;
};
struct RedactFile {
  std::string id;
  std::string session_id;
  std::string filename;
  std::uint64_t size = 0;
  std::uint32_t chunks = 0;
  std::optional<std::string> auth_token;
  bool operator==(const RedactFile&) const = default;
};
struct FileChunk {
  std::string id;
  std::uint32_t index = 0;
  std::string data;
  bool operator==(const FileChunk&) const = default;
};
struct LoadConversationMappings {
  std::string id;
  std::string conversation_key;
  bool operator==(const LoadConversationMappings&) const = default;
};
struct SaveConversationMappings {
  std::string id;
  std::string conversation_key;
  std::vector<ConversationMapping> mappings;
  bool operator==(const SaveConversationMappings&) const = default;
};
struct ClearConversationMappings {
  std::string id;
  std::string conversation_key;
  bool operator==(const ClearConversationMappings&) const = default;
};
struct ClearAllConversationMappings {
  std::string id;
  bool operator==(const ClearAllConversationMappings&) const = default;
};
}  // namespace request

/// Variant order is the declaration order of the tags.
using ExtensionRequest =
    std::variant<request::Redact, request::Restore, request::EndSession, request::GetStats, request::Ping,
                 request::RedactFile, request::FileChunk, request::LoadConversationMappings,
                 request::SaveConversationMappings, request::ClearConversationMappings,
                 request::ClearAllConversationMappings>;

namespace response {
struct RedactionResult {
  std::string id;
  zerav::RedactionResult result;
  bool operator==(const RedactionResult&) const = default;
};
struct RestoredChunk {
  std::string id;
  std::string text;
  bool operator==(const RestoredChunk&) const = default;
};
struct Stats {
  std::string id;
  SessionStats stats;
  bool operator==(const Stats&) const = default;
};
struct Pong {
  std::string id;
  bool operator==(const Pong&) const = default;
};
struct Error {
  std::string id;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct RedactedFile {
  std::string id;
  std::string filename;
  std::uint64_t size = 0;
  std::uint32_t chunks = 0;
  std::uint32_t entities_found = 0;
  bool operator==(const RedactedFile&) const = default;
};
struct FileChunk {
  std::string id;
  std::uint32_t index = 0;
  std::string data;
  bool operator==(const FileChunk&) const = default;
};
struct ConversationMappings {
  std::string id;
  std::vector<ConversationMapping> mappings;
  bool operator==(const ConversationMappings&) const = default;
};
struct MemoryCleared {
  std::string id;
  std::uint32_t cleared = 0;
  bool operator==(const MemoryCleared&) const = default;
};
}  // namespace response

using DaemonResponse =
    std::variant<response::RedactionResult, response::RestoredChunk, response::Stats, response::Pong,
                 response::Error, response::RedactedFile, response::FileChunk, response::ConversationMappings,
                 response::MemoryCleared>;

/// The "type" tag of each variant.
std::string_view request_tag(const ExtensionRequest& r);
std::string_view response_tag(const DaemonResponse& r);

/// Decodes one request body: exactly one JSON object (trailing JSON blanks allowed),
/// the tag among the eleven (case-sensitive), every field of the variant present once
/// and well typed; other keys ignored. The error text is for the log only.
std::expected<ExtensionRequest, std::string> decode_request(std::string_view body);

/// Appends the compact JSON of a response to `out`.
void encode_response(const DaemonResponse& r, std::string& out);
std::string encode_response(const DaemonResponse& r);

/// The other direction, for clients of the daemon (tools and tests).
std::string encode_request(const ExtensionRequest& r);
std::expected<DaemonResponse, std::string> decode_response(std::string_view body);

}  // namespace zerav
