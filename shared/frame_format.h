// The native-messaging frame, for the daemon, the client and the tests alike: a 4-byte
// body length, then that many bytes of UTF-8 JSON.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zerav {

// Browsers write and read the length in the machine's native byte order. Every platform
// we ship or test on (macOS arm64, Linux x86_64) is little-endian, so the length is a
// little-endian u32; this is the one place that relies on it.
static_assert(std::endian::native == std::endian::little, "frame lengths are little-endian");

/// Size of the length prefix.
inline constexpr std::size_t kFrameLengthBytes = 4;
static_assert(sizeof(std::uint32_t) == kFrameLengthBytes);

/// Largest body in either direction, inclusive. Browsers refuse to send a larger message
/// and close the port when a host sends them one.
inline constexpr std::uint32_t kMaxFrameBody = 1'048'576;

/// The length prefix for a body of `length` bytes (any length: checking the limit is the
/// writer's decision).
std::string encode_frame_length(std::uint32_t length);

/// `body` behind its length prefix.
std::string encode_frame(std::string_view body);

/// The body length a prefix announces.
std::uint32_t decode_frame_length(std::span<const char, kFrameLengthBytes> prefix);

}  // namespace zerav
