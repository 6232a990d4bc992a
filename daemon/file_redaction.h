// The road of an uploaded document: announced by `redact_file`, filled by `file_chunk`,
// and, once complete, read, redacted like a prompt, rewritten and answered in pieces.
#pragma once

#include <vector>

#include "daemon/dispatch.h"

namespace zerav {

/// Size of one piece of the answered file, before base64.
inline constexpr std::size_t kFilePieceBytes = 524'288;

std::vector<DaemonResponse> answer_redact_file(request::RedactFile& r, DaemonState& state);
std::vector<DaemonResponse> answer_file_chunk(request::FileChunk& r, DaemonState& state);

}  // namespace zerav
