#include "shared/frame_format.h"

#include <cstring>

namespace zerav {

// Native order is little-endian (see the header), so the bytes are copied as they are.
std::string encode_frame_length(std::uint32_t length) {
  std::string prefix(kFrameLengthBytes, '\0');
  std::memcpy(prefix.data(), &length, sizeof length);
  return prefix;
}

std::string encode_frame(std::string_view body) {
  std::string frame;
  frame.reserve(kFrameLengthBytes + body.size());
  frame += encode_frame_length(static_cast<std::uint32_t>(body.size()));
  frame += body;
  return frame;
}

std::uint32_t decode_frame_length(std::span<const char, kFrameLengthBytes> prefix) {
  std::uint32_t length;
  std::memcpy(&length, prefix.data(), sizeof length);
  return length;
}

}  // namespace zerav
