// Native-messaging frames over file descriptors: a 4-byte little-endian length, then
// the body. The daemon limits what it reads to 1 MiB; what it writes is not limited,
// so the client accepts any size up to a bound that only a broken peer exceeds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/client/client_error.h"

namespace zerav {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxResponseFrame = 256u * 1024u * 1024u;

/// The length prefix (little-endian) followed by `body`.
std::string encode_frame(std::string_view body);

/// Writes all of `bytes` to `fd`, retrying partial writes and EINTR.
std::expected<void, ClientError> write_all(int fd, std::string_view bytes);

/// Writes one frame holding `body`.
std::expected<void, ClientError> write_frame(int fd, std::string_view body);

/// Reads one frame body. nullopt when the stream ends before the first byte of a
/// frame; an error when it ends inside one, when reading fails, or when the length
/// exceeds kMaxResponseFrame.
std::expected<std::optional<std::string>, ClientError> read_frame(int fd);

}  // namespace zerav
