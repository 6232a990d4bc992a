// The daemon's state and the request dispatcher: one branch per request type, each
// answering (with one response, or a file's header and pieces) and never failing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/cloud_operation_pipeline.h"
#include "daemon/conversation_store.h"
#include "daemon/file_upload.h"
#include "restore/stream_restorer.h"
#include "shared/protocol.h"
#include "vault/session_vault.h"

namespace zerav {

struct DaemonState {
  EngineOrReason engine = std::string();
  std::optional<ConversationStore> conversation_store;
  std::unordered_map<std::string, SessionVault> sessions;
  std::unordered_map<std::string, StreamRestorer> restorers;
  PendingUploads pending_uploads;

  DaemonState() = default;
  DaemonState(DaemonState&&) = default;
  DaemonState& operator=(DaemonState&&) = default;
  /// Destroys every session vault first, then releases the rest.
  ~DaemonState();
};

/// Brings a session's restorer up to date after a redaction stored `stored` in `vault`:
/// only those pairs are taken in, not the whole session again; like a restorer made
/// afresh, it holds no text of an earlier answer afterwards.
void follow_redaction(StreamRestorer& restorer, const SessionVault& vault, std::span<const Entity> stored);

/// Handles one request with exclusive use of the state; the responses to write, in order.
std::vector<DaemonResponse> handle_request(ExtensionRequest request, DaemonState& state);

}  // namespace zerav
