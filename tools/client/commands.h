// The single-request commands of zerav-client, over a daemon session.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shared/protocol.h"
#include "tools/client/daemon_session.h"

namespace zerav {

struct CommandOutput {
  int exit_code = 0;    // 0, or 1 when the daemon answered "error" or could not be reached
  std::string out;      // for standard output
  std::string err;      // for standard error
};

/// Sends `request` and puts the response into `out`: its JSON bytes as one line, or
/// a readable rendering when `pretty`.
CommandOutput run_request(DaemonSession& session, const ExtensionRequest& request, bool pretty);

/// Streams `answer` as restore requests of at most `chunk_size` bytes (never cutting
/// a character) and puts the concatenated restored text into `out`.
CommandOutput run_restore(DaemonSession& session, std::string_view session_id, std::string_view answer,
                          std::size_t chunk_size);

/// Consecutive pieces of `text`, each at most `size` bytes and ending on a character
/// boundary; a character longer than `size` makes a piece of its own.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t size);

/// "ORIGINAL=REPLACEMENT", split at the first "=".
std::expected<ConversationMapping, ClientError> parse_mapping_argument(std::string_view argument);

/// A readable rendering of a response, ending with a line feed.
std::string describe_response(const DaemonResponse& response);

}  // namespace zerav
