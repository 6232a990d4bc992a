/*
 * Converts message bodies between JSON text and the request and response unions. Each direction of
 * traffic has one table that pairs a tag with a read function, and both decoding and encoding rely
 * on it. Decoding parses the body, finds the row whose tag equals the "type" string and lets that
 * row's function build the variant. Encoding goes the other way: the variant's index picks the row
 * for the tag, and an overload of write_fields adds the rest. The tables must therefore stay in
 * step with the order of the alternatives in the two unions.
 */
#include "shared/protocol.h"

#include <array>

#include <fmt/format.h>

namespace zerav {
namespace {

using json = nlohmann::json;


// Holds either the decoded value or an error text. A reader's error is handed back by
// decode_tagged as it is, with no tag or position added.
template <typename T>
using Decoded = std::expected<T, std::string>;

// ---- requests ------------------------------------------------------------------

Decoded<ExtensionRequest> read_redact(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(text, r.take_string("text"));
  ZERAV_TRY(session_id, r.take_string("session_id"));
  ZERAV_TRY(auth_token, r.take_optional_string("auth_token"));
  // The braces fill the struct by position, and id, text and session_id are all strings, so
  // swapping two of them would still compile. Keep this list in the declaration order of the
  // struct; in Redact the text comes before session_id, in Restore session_id comes second.
  return request::Redact{std::move(id), std::move(text), std::move(session_id), std::move(auth_token)};
}

Decoded<ExtensionRequest> read_restore(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(session_id, r.take_string("session_id"));
  ZERAV_TRY(chunk, r.take_string("chunk"));
  // The encoder leaves this key out when the flag is false, so its absence has to be accepted
  // here, or an ordinary restore request would not survive a round trip.
  ZERAV_TRY(final, r.optional_boolean("final"));
  return request::Restore{std::move(id), std::move(session_id), std::move(chunk), final};
}

// The one request without an id, so nothing in the decoded message can tie an answer or an error
// to it.
Decoded<ExtensionRequest> read_end_session(ObjectReader& r) {
  ZERAV_TRY(session_id, r.take_string("session_id"));
  return request::EndSession{std::move(session_id)};
}

Decoded<ExtensionRequest> read_get_stats(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(session_id, r.take_string("session_id"));
  return request::GetStats{std::move(id), std::move(session_id)};
}

Decoded<ExtensionRequest> read_ping(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  return request::Ping{std::move(id)};
}

Decoded<ExtensionRequest> read_redact_file(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(session_id, r.take_string("session_id"));
  ZERAV_TRY(filename, r.take_string("filename"));
  // The size is 64 bits wide while the chunk count is 32 bits, as in the struct. Both are taken as
  // announced; nothing here checks one against the other.
  ZERAV_TRY(size, r.u64("size"));
  ZERAV_TRY(chunks, r.u32("chunks"));
  ZERAV_TRY(auth_token, r.take_optional_string("auth_token"));
  return request::RedactFile{std::move(id), std::move(session_id), std::move(filename), size, chunks,
                             std::move(auth_token)};
}

// The tag "file_chunk" exists in both unions with the same fields. They don't clash, because a
// body is only looked up in the table of the direction being decoded.
Decoded<ExtensionRequest> read_file_chunk(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(index, r.u32("index"));
  ZERAV_TRY(data, r.take_string("data"));
  return request::FileChunk{std::move(id), index, std::move(data)};
}

Decoded<ExtensionRequest> read_load_mappings(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(key, r.take_string("conversation_key"));
  return request::LoadConversationMappings{std::move(id), std::move(key)};
}

Decoded<ExtensionRequest> read_save_mappings(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(key, r.take_string("conversation_key"));
  // The array is fetched as a JSON value rather than as a finished field, then decoded together
  // with the document it belongs to, which the nested object readers need as well.
  ZERAV_TRY(list, r.value("mappings"));
  ZERAV_TRY(mappings, read_conversation_mappings(r.doc(), *list));
  return request::SaveConversationMappings{std::move(id), std::move(key), std::move(mappings)};
}

Decoded<ExtensionRequest> read_clear_mappings(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(key, r.take_string("conversation_key"));
  return request::ClearConversationMappings{std::move(id), std::move(key)};
}

Decoded<ExtensionRequest> read_clear_all_mappings(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  return request::ClearAllConversationMappings{std::move(id)};
}

// One row of the request table. Both members matter when decoding; encoding uses the tag alone.
struct RequestVariant {
  std::string_view tag;
  Decoded<ExtensionRequest> (*read)(ObjectReader&);
};

// In the declaration order of ExtensionRequest.
constexpr std::array<RequestVariant, std::variant_size_v<ExtensionRequest>> kRequestVariants = {{
    {"redact", read_redact},
    {"restore", read_restore},
    {"end_session", read_end_session},
    {"get_stats", read_get_stats},
    {"ping", read_ping},
    {"redact_file", read_redact_file},
    {"file_chunk", read_file_chunk},
    {"load_conversation_mappings", read_load_mappings},
    {"save_conversation_mappings", read_save_mappings},
    {"clear_conversation_mappings", read_clear_mappings},
    {"clear_all_conversation_mappings", read_clear_all_mappings},
}};

// ---- responses -------------------------------------------------------------------

Decoded<DaemonResponse> read_redaction_result_response(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(value, r.value("result"));
  // Yields the inner zerav::RedactionResult, which the response struct of the same name wraps
  // together with the id.
  ZERAV_TRY(result, read_redaction_result(r.doc(), *value));
  return response::RedactionResult{std::move(id), std::move(result)};
}

Decoded<DaemonResponse> read_restored_chunk(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(text, r.take_string("text"));
  return response::RestoredChunk{std::move(id), std::move(text)};
}

Decoded<DaemonResponse> read_stats(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(value, r.value("stats"));
  ZERAV_TRY(stats, read_session_stats(r.doc(), *value));
  return response::Stats{std::move(id), std::move(stats)};
}

Decoded<DaemonResponse> read_pong(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  return response::Pong{std::move(id)};
}

Decoded<DaemonResponse> read_error(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(message, r.take_string("message"));
  return response::Error{std::move(id), std::move(message)};
}

Decoded<DaemonResponse> read_redacted_file(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(filename, r.take_string("filename"));
  ZERAV_TRY(size, r.u64("size"));
  ZERAV_TRY(chunks, r.u32("chunks"));
  ZERAV_TRY(entities_found, r.u32("entities_found"));
  return response::RedactedFile{std::move(id), std::move(filename), size, chunks, entities_found};
}

Decoded<DaemonResponse> read_file_chunk_response(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(index, r.u32("index"));
  ZERAV_TRY(data, r.take_string("data"));
  return response::FileChunk{std::move(id), index, std::move(data)};
}

Decoded<DaemonResponse> read_mappings_response(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(list, r.value("mappings"));
  ZERAV_TRY(mappings, read_conversation_mappings(r.doc(), *list));
  return response::ConversationMappings{std::move(id), std::move(mappings)};
}

Decoded<DaemonResponse> read_memory_cleared(ObjectReader& r) {
  ZERAV_TRY(id, r.take_string("id"));
  ZERAV_TRY(cleared, r.u32("cleared"));
  return response::MemoryCleared{std::move(id), cleared};
}

struct ResponseVariant {
  std::string_view tag;
  Decoded<DaemonResponse> (*read)(ObjectReader&);
};

// Must follow the order of DaemonResponse, since encoding looks rows up by index: an Error has
// index 4 and so takes the tag "error". Two swapped rows would still compile and decode properly,
// but would be written under each other's tag. The array length comes from the union, so a surplus
// row does not compile, whereas a forgotten one leaves an entry with an empty tag and a null
// function. Add the row together with the alternative.
constexpr std::array<ResponseVariant, std::variant_size_v<DaemonResponse>> kResponseVariants = {{
    {"redaction_result", read_redaction_result_response},
    {"restored_chunk", read_restored_chunk},
    {"stats", read_stats},
    {"pong", read_pong},
    {"error", read_error},
    {"redacted_file", read_redacted_file},
    {"file_chunk", read_file_chunk_response},
    {"conversation_mappings", read_mappings_response},
    {"memory_cleared", read_memory_cleared},
}};

// Reads an internally tagged object: the "type" key selects the variant, whose reader
// takes its own fields; keys no variant field names are never looked at.
template <typename Result, std::size_t N, typename Variant>
Decoded<Result> decode_tagged(std::string_view body, const std::array<Variant, N>& variants) {
  ZERAV_TRY(doc, parse_json_strict(body));
  // Arrays, strings, numbers and other non-objects are turned away before a reader is built on the
  // value.
  if (auto bad = not_an_object(doc.value, "an internally tagged object")) return std::unexpected(*bad);
  ObjectReader reader(doc, doc.value);
  // The tag is looked up by key, so a sender may put "type" anywhere in the object, although the
  // encoder writes it first.
  ZERAV_TRY(tag, reader.take_string("type"));
  // The comparison is exact, so "Ping" does not match "ping". The tables are short enough for a
  // linear search.
  for (const auto& v : variants) {
    if (v.tag == tag) return v.read(reader);
  }
  // Reached only when no row matched. The list of known tags is built from the table, so it
  // follows any change made there.
  std::string expected;
  for (const auto& v : variants) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", v.tag);
  }
  std::string shown;
  append_json_string(shown, tag);  // keeps the log line on one line whatever the tag holds
  // The shown tag already carries its own double quotes from append_json_string: a type of foo
  // gives unknown variant "foo", followed by the known tags in table order.
  return std::unexpected(fmt::format("unknown variant {}, expected one of {}", shown, expected));
}

// Writes only the array, so the caller has to write the key first. An empty list comes out as [],
// not as null or a missing key.
void write_mappings(JsonWriter& w, const std::vector<ConversationMapping>& mappings) {
  w.begin_array();
  for (const auto& m : mappings) write_json(w, m);
  w.end_array();
}

// A missing value is written as an explicit null, so the key is present either way. This differs
// from the final flag of Restore, which is dropped when false.
void write_optional(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// The write_fields overloads add members to an object that write_tagged has already opened and
// will close, so they must not write braces of their own or a "type" key. Fields go out in
// declaration order. Keep new overloads above write_tagged: they sit in an unnamed namespace,
// where argument-dependent lookup from the template would not find a later one.
void write_fields(JsonWriter& w, const request::Redact& r) {
  w.field("id", r.id).field("text", r.text).field("session_id", r.session_id);
  write_optional(w, "auth_token", r.auth_token);
}
void write_fields(JsonWriter& w, const request::Restore& r) {
  w.field("id", r.id).field("session_id", r.session_id).field("chunk", r.chunk);
  if (r.final) w.key("final").boolean(true);  // absent means false: older daemons read it alike
}
void write_fields(JsonWriter& w, const request::EndSession& r) { w.field("session_id", r.session_id); }
void write_fields(JsonWriter& w, const request::GetStats& r) {
  w.field("id", r.id).field("session_id", r.session_id);
}
void write_fields(JsonWriter& w, const request::Ping& r) { w.field("id", r.id); }
void write_fields(JsonWriter& w, const request::RedactFile& r) {
  w.field("id", r.id).field("session_id", r.session_id).field("filename", r.filename);
  w.key("size").uint(r.size).key("chunks").uint(r.chunks);
  write_optional(w, "auth_token", r.auth_token);
}
void write_fields(JsonWriter& w, const request::FileChunk& r) {
  w.field("id", r.id).key("index").uint(r.index).field("data", r.data);
}
void write_fields(JsonWriter& w, const request::LoadConversationMappings& r) {
  w.field("id", r.id).field("conversation_key", r.conversation_key);
}
void write_fields(JsonWriter& w, const request::SaveConversationMappings& r) {
  // The chain ends on a bare key; the writer then expects exactly one value, which write_mappings
  // supplies.
  w.field("id", r.id).field("conversation_key", r.conversation_key).key("mappings");
  write_mappings(w, r.mappings);
}
void write_fields(JsonWriter& w, const request::ClearConversationMappings& r) {
  w.field("id", r.id).field("conversation_key", r.conversation_key);
}
void write_fields(JsonWriter& w, const request::ClearAllConversationMappings& r) { w.field("id", r.id); }

void write_fields(JsonWriter& w, const response::RedactionResult& r) {
  // After key() no comma is pending, so the nested object follows the colon directly. The same
  // pattern serves the stats response.
  w.field("id", r.id).key("result");
  write_json(w, r.result);
}
void write_fields(JsonWriter& w, const response::RestoredChunk& r) { w.field("id", r.id).field("text", r.text); }
void write_fields(JsonWriter& w, const response::Stats& r) {
  w.field("id", r.id).key("stats");
  write_json(w, r.stats);
}
void write_fields(JsonWriter& w, const response::Pong& r) { w.field("id", r.id); }
void write_fields(JsonWriter& w, const response::Error& r) { w.field("id", r.id).field("message", r.message); }
void write_fields(JsonWriter& w, const response::RedactedFile& r) {
  w.field("id", r.id).field("filename", r.filename);
  w.key("size").uint(r.size).key("chunks").uint(r.chunks).key("entities_found").uint(r.entities_found);
}
void write_fields(JsonWriter& w, const response::FileChunk& r) {
  w.field("id", r.id).key("index").uint(r.index).field("data", r.data);
}
void write_fields(JsonWriter& w, const response::ConversationMappings& r) {
  w.field("id", r.id).key("mappings");
  write_mappings(w, r.mappings);
}
void write_fields(JsonWriter& w, const response::MemoryCleared& r) {
  w.field("id", r.id).key("cleared").uint(r.cleared);
}

// Appends one complete object to the buffer without clearing it. A Pong with id "7" has index 3
// and becomes {"type":"pong","id":"7"}. The union must hold a value: one left valueless by an
// exception has an index far outside the table.
template <typename Union, std::size_t N, typename Variant>
void write_tagged(const Union& u, const std::array<Variant, N>& variants, std::string& out) {
  // A new writer starts with no comma pending, so whatever the buffer already holds gets no
  // separator before this object.
  JsonWriter w(out);
  w.begin_object().field("type", variants[u.index()].tag);
  // The visit picks the overload by the type held, so an alternative that has no write_fields
  // fails to compile.
  std::visit([&w](const auto& v) { write_fields(w, v); }, u);
  w.end_object();
}

}  // namespace

// Writes a whole object, braces included, so it can stand as an array element; begin_object places
// the comma between neighbours.
void write_json(JsonWriter& w, const ConversationMapping& v) {
  w.begin_object().field("original", v.original).field("replacement", v.replacement).end_object();
}

std::expected<ConversationMapping, std::string> read_conversation_mapping(const StrictJson& doc, json& v) {
  if (auto bad = not_an_object(v, "struct ConversationMapping")) return std::unexpected(*bad);
  ObjectReader r(doc, v);
  ZERAV_TRY(original, r.take_string("original"));
  ZERAV_TRY(replacement, r.take_string("replacement"));
  return ConversationMapping{std::move(original), std::move(replacement)};
}

// All or nothing: the first bad element ends the read and the mappings decoded so far are dropped.
// An empty array gives an empty vector, while null is refused like any other non-array.
std::expected<std::vector<ConversationMapping>, std::string> read_conversation_mappings(const StrictJson& doc,
                                                                                        json& v) {
  if (!v.is_array()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence of mappings", describe_json_type(v)));
  }
  std::vector<ConversationMapping> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto m = read_conversation_mapping(doc, v[i]);
    // The position counts from zero, so a fault in the second element ends with "in mapping 1".
    if (!m) return std::unexpected(fmt::format("{} in mapping {}", m.error(), i));
    out.push_back(std::move(*m));
  }
  return out;
}

// The returned view points at a string literal in the table, so it stays valid after the message
// is gone. The message must hold a value, because its index is used unchecked.
std::string_view request_tag(const ExtensionRequest& r) { return kRequestVariants[r.index()].tag; }
std::string_view response_tag(const DaemonResponse& r) { return kResponseVariants[r.index()].tag; }

std::expected<ExtensionRequest, std::string> decode_request(std::string_view body) {
  return decode_tagged<ExtensionRequest>(body, kRequestVariants);
}

std::expected<DaemonResponse, std::string> decode_response(std::string_view body) {
  return decode_tagged<DaemonResponse>(body, kResponseVariants);
}

// Lets a caller reuse one buffer or write after existing bytes; clearing it between messages is up
// to the caller.
void encode_response(const DaemonResponse& r, std::string& out) { write_tagged(r, kResponseVariants, out); }

std::string encode_response(const DaemonResponse& r) {
  std::string out;
  // Room for a short response without regrowth; it is no limit, and longer ones make the string
  // grow.
  out.reserve(128);
  encode_response(r, out);
  return out;
}

// Uses the same table as decode_request, so a request is written under the tag by which it will be
// recognised.
std::string encode_request(const ExtensionRequest& r) {
  std::string out;
  write_tagged(r, kRequestVariants, out);
  return out;
}

}  // namespace zerav
