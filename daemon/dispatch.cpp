/*
 * Turns one request into the responses to send back, choosing an `answer` overload by the
 * request's type. Redaction and restoring share two maps keyed by session id: a successful Redact
 * leaves a vault and a restorer there, Restore only looks them up, and EndSession removes both.
 * Conversation mappings go through a separate store that may be absent, and each request decides
 * what its absence means.
 */
#include "daemon/dispatch.h"

#include <chrono>
#include <string_view>

#include "daemon/file_redaction.h"
#include "daemon/logging.h"

namespace zerav {

// Brings a session's restorer in line with a redaction that has just changed its vault. The views
// borrow the replacement texts, so `stored` must stay alive and unchanged until update returns.
void follow_redaction(StreamRestorer& restorer, const SessionVault& vault, std::span<const Entity> stored) {
  std::vector<std::string_view> changed;
  changed.reserve(stored.size());
  for (const Entity& entity : stored) changed.push_back(entity.replacement);
  restorer.update(vault, changed);
  restorer.discard_pending();
}

namespace {

using Responses = std::vector<DaemonResponse>;

constexpr std::string_view kStoreNotConfigured = "conversation store is not configured";

Responses one(DaemonResponse r) {
  Responses out;
  // push_back moves the response in; a braced initialiser list would copy it.
  out.push_back(std::move(r));
  return out;
}

// Whole milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Without the check, -1 would turn into 18446744073709551615 in the unsigned cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Responses answer(request::Ping& r, DaemonState&) { return one(response::Pong{std::move(r.id)}); }

// The daemon keeps no statistics: every session reads zero at any time.
Responses answer(request::GetStats& r, DaemonState&) { return one(response::Stats{std::move(r.id), {}}); }

Responses answer(request::Redact& r, DaemonState& state) {
  // Creates the vault on a session's first redaction. It stays in the map if the redaction fails,
  // but the restorer is only created after success.
  auto& vault = state.sessions[r.session_id];
  auto result = redact_with_engine(state.engine, r.text, vault, r.auth_token);
  if (!result) {
    log_warn("redaction failed", {{"error", result.error().log_text}});
    return one(response::Error{std::move(r.id), std::move(result.error().message)});
  }
  // Must run before the result is moved into the response, because it reads the result's entities.
  follow_redaction(state.restorers[r.session_id], vault, result->entities);
  return one(response::RedactionResult{std::move(r.id), std::move(*result)});
}

Responses answer(request::Restore& r, DaemonState& state) {
  const auto vault = state.sessions.find(r.session_id);
  const auto restorer = state.restorers.find(r.session_id);
  // A session lacking either half has nothing to restore with, so the chunk goes back unchanged.
  if (vault == state.sessions.end() || restorer == state.restorers.end()) {
    return one(response::RestoredChunk{std::move(r.id), std::move(r.chunk)});
  }
  std::string text = restorer->second.process_chunk(r.chunk, vault->second);
  // On the last chunk, what finish returns goes after the processed text: "Dear " followed by
  // "Ann" is sent as "Dear Ann".
  if (r.final) text += restorer->second.finish(vault->second);
  return one(response::RestoredChunk{std::move(r.id), std::move(text)});
}

Responses answer(request::EndSession& r, DaemonState& state) {
  if (const auto it = state.sessions.find(r.session_id); it != state.sessions.end()) {
    it->second.destroy();
    state.sessions.erase(it);
  }
  state.restorers.erase(r.session_id);
  // This Pong carries the session id, moved only now because both erasures above need it as a key.
  // An unknown session gets the same answer.
  return one(response::Pong{std::move(r.session_id)});
}

Responses answer(request::RedactFile& r, DaemonState& state) { return answer_redact_file(r, state); }

Responses answer(request::FileChunk& r, DaemonState& state) { return answer_file_chunk(r, state); }

// A missing store and a failed load both give an empty list; the failure shows only in the log.
// Saving, by contrast, reports both cases as errors.
Responses answer(request::LoadConversationMappings& r, DaemonState& state) {
  std::vector<ConversationMapping> mappings;
  if (state.conversation_store) {
    auto loaded = state.conversation_store->load_mappings(r.conversation_key);
    if (loaded) {
      mappings = std::move(*loaded);
    } else {
      log_warn("failed to load conversation mappings", {{"error", loaded.error().display()}});
    }
  }
  return one(response::ConversationMappings{std::move(r.id), std::move(mappings)});
}

Responses answer(request::SaveConversationMappings& r, DaemonState& state) {
  if (!state.conversation_store) return one(response::Error{std::move(r.id), std::string(kStoreNotConfigured)});
  auto saved = state.conversation_store->save_mappings(std::move(r.conversation_key), std::move(r.mappings), now_ms());
  if (!saved) return one(response::Error{std::move(r.id), saved.error().display()});
  return one(response::Pong{std::move(r.id)});
}

// Shared by both clear requests, which differ only in the store call they pass in. With no store
// there is nothing to clear, so the answer is a count of 0 and not an error.
template <typename Clear>
Responses answer_clear(std::string id, DaemonState& state, Clear clear) {
  if (!state.conversation_store) return one(response::MemoryCleared{std::move(id), 0});
  auto cleared = clear(*state.conversation_store);
  if (!cleared) return one(response::Error{std::move(id), cleared.error().display()});
  return one(response::MemoryCleared{std::move(id), *cleared});
}

Responses answer(request::ClearConversationMappings& r, DaemonState& state) {
  // Only the id is moved out of the request here; the lambda still reads the conversation key
  // through its reference.
  return answer_clear(std::move(r.id), state,
                      [&](ConversationStore& store) { return store.clear_conversation(r.conversation_key); });
}

Responses answer(request::ClearAllConversationMappings& r, DaemonState& state) {
  return answer_clear(std::move(r.id), state, [](ConversationStore& store) { return store.clear_all(); });
}

}  // namespace

DaemonState::~DaemonState() {
  // Each vault is destroyed explicitly before the map drops it, as EndSession does for a single
  // session.
  for (auto& [id, vault] : sessions) vault.destroy();
  sessions.clear();
}

// The request is taken by value, so the overloads can move its strings into the responses.
std::vector<DaemonResponse> handle_request(ExtensionRequest request, DaemonState& state) {
  // Overload resolution on the request type picks the branch: one `answer` per type.
  return std::visit([&state](auto& r) { return answer(r, state); }, request);
}

}  // namespace zerav
