// Request and response, one at a time, with a daemon child.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shared/protocol.h"
#include "tools/client/client_error.h"
#include "tools/client/daemon_child.h"

namespace zerav {

/// A response as it came (its exact bytes) and decoded.
struct Reply {
  std::string body;
  DaemonResponse response;
};

class DaemonSession {
 public:
  explicit DaemonSession(DaemonChild child) : child_(std::move(child)) {}

  /// Sends `request` and reads the one response it gets. When the daemon ends
  /// instead, the error says so with its exit status.
  std::expected<Reply, ClientError> call(const ExtensionRequest& request);

  /// Reads one more response, for a request answered with several (a redacted file).
  std::expected<Reply, ClientError> receive();

  /// A fresh request id: "1", "2", ...
  std::string next_id() { return std::to_string(++last_id_); }

  /// Ends the conversation: closes the daemon's input, reads whatever it still
  /// writes, and waits for it.
  std::expected<ExitStatus, ClientError> finish();

 private:
  std::expected<Reply, ClientError> daemon_gone(std::string_view while_doing);

  DaemonChild child_;
  unsigned last_id_ = 0;
};

}  // namespace zerav
