/*
 * Turns daemon requests into process results: an exit code, text for standard output and text for
 * standard error. run_request makes one call and prints the reply raw or through
 * describe_response, which hands the response variant to Describer. run_restore cuts an answer
 * with utf8_chunks and makes one call per piece, joining the restored texts in order. Session
 * failures come back in the result with exit code 1.
 */
#include "tools/client/commands.h"

#include <fmt/format.h>

#include "shared/utf8.h"

namespace zerav {
namespace {

// Has an overload for each response kind and no catch-all, so std::visit stops compiling when
// DaemonResponse gains a kind that has no text here.
struct Describer {
  std::string operator()(const response::RedactionResult& r) const {
    std::string out = fmt::format("original: {}\nredacted: {}\nentities: {}\n", r.result.original,
                                  r.result.redacted, r.result.entities.size());
    for (const Entity& e : r.result.entities) {
      out += fmt::format("  {:<13} \"{}\" -> \"{}\"  [{}, {})  {}\n", wire_name(e.category), e.original,
                         e.replacement, e.span.start, e.span.end,
                         e.restore_in_responses ? "restored in answers" : "not restored");
    }
    return out;
  }
  std::string operator()(const response::RestoredChunk& r) const { return r.text + "\n"; }
  std::string operator()(const response::Stats& r) const {
    return fmt::format("prompts protected: {}, entities redacted: {}\n", r.stats.prompts_protected,
                       r.stats.entities_redacted);
  }
  std::string operator()(const response::Pong& r) const { return fmt::format("pong ({})\n", r.id); }
  std::string operator()(const response::Error& r) const { return fmt::format("error: {}\n", r.message); }
  std::string operator()(const response::RedactedFile& r) const {
    return fmt::format("redacted file {}: {} bytes in {} chunks, {} entities\n", r.filename, r.size, r.chunks,
                       r.entities_found);
  }
  std::string operator()(const response::FileChunk& r) const {
    return fmt::format("file chunk {}: {} base64 bytes\n", r.index, r.data.size());
  }
  std::string operator()(const response::ConversationMappings& r) const {
    std::string out = fmt::format("{} pairs\n", r.mappings.size());
    for (const ConversationMapping& m : r.mappings) out += fmt::format("  \"{}\" -> \"{}\"\n", m.original, m.replacement);
    return out;
  }
  std::string operator()(const response::MemoryCleared& r) const {
    return fmt::format("cleared {} conversation{}\n", r.cleared, r.cleared == 1 ? "" : "s");
  }
};

}  // namespace

// An error response is still a reply: it goes to out like the others and only sets the exit code
// to 1. err is filled only when the call itself failed.
CommandOutput run_request(DaemonSession& session, const ExtensionRequest& request, bool pretty) {
  auto reply = session.call(request);
  if (!reply) return {1, "", reply.error().message};
  CommandOutput output;
  output.out = pretty ? describe_response(reply->response) : reply->body + "\n";
  output.exit_code = std::holds_alternative<response::Error>(reply->response) ? 1 : 0;
  return output;
}

CommandOutput run_restore(DaemonSession& session, std::string_view session_id, std::string_view answer,
                          std::size_t chunk_size) {
  CommandOutput output;
  for (std::string_view chunk : utf8_chunks(answer, chunk_size)) {
    auto reply = session.call(request::Restore{session.next_id(), std::string(session_id), std::string(chunk)});
    // Text restored before the failure stays in out, so the caller can still print what arrived.
    if (!reply) return {1, output.out, reply.error().message};
    if (auto* restored = std::get_if<response::RestoredChunk>(&reply->response)) {
      output.out += restored->text;
    } else {
      // A response::Error lands here too, with its raw body in the message.
      return {1, output.out, fmt::format("unexpected response to restore: {}", reply->body)};
    }
  }
  return output;
}

// The pieces are views into text, so the text must outlive them.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t size) {
  std::vector<std::string_view> chunks;
  if (size == 0) size = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    // With size 3, "ab", a two-byte character and "cd": end starts at 3, inside the character, and
    // steps back to 2. The next piece then runs from byte 2 to 5.
    std::size_t end = std::min(text.size(), start + size);
    while (end > start && !is_char_boundary(text, end)) --end;
    // A four-byte character with size 2 brings end back to start, so the whole character is taken
    // to keep the loop moving. The min keeps a sequence cut off by the end of the text in bounds.
    if (end == start) end = std::min(text.size(), start + utf8_sequence_length(static_cast<unsigned char>(text[start])));
    chunks.push_back(text.substr(start, end - start));
    start = end;
  }
  return chunks;
}

std::expected<ConversationMapping, ClientError> parse_mapping_argument(std::string_view argument) {
  std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) {
    return std::unexpected(ClientError{fmt::format("expected ORIGINAL=REPLACEMENT, got \"{}\"", argument)});
  }
  // Either side may be empty: "a=" gives an empty replacement, because substr at the very end of
  // the text is allowed.
  return ConversationMapping{std::string(argument.substr(0, equals)), std::string(argument.substr(equals + 1))};
}

std::string describe_response(const DaemonResponse& response) { return std::visit(Describer{}, response); }

}  // namespace zerav
