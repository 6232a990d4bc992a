// Native-messaging frames (shared/frame_format.h) over file descriptors. The client
// writes what it is given whatever its size (the daemon refuses a body over
// kMaxFrameBody itself), and reads bodies up to a bound that only a broken peer exceeds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/frame_format.h"
#include "tools/client/client_error.h"

namespace zerav {

inline constexpr std::uint32_t kMaxResponseFrame = 256u * 1024u * 1024u;

/// Writes all of `bytes` to `fd`, retrying partial writes and EINTR.
std::expected<void, ClientError> write_all(int fd, std::string_view bytes);

/// Writes one frame holding `body`.
std::expected<void, ClientError> write_frame(int fd, std::string_view body);

/// Reads one frame body. nullopt when the stream ends before the first byte of a
/// frame; an error when it ends inside one, when reading fails, or when the length
/// exceeds kMaxResponseFrame.
std::expected<std::optional<std::string>, ClientError> read_frame(int fd);

}  // namespace zerav
