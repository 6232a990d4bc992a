/*
 * Moves length-prefixed frames over file descriptors with blocking loops that carry on after short
 * reads, short writes and EINTR. read_frame() calls read_exact() twice, for the length and then
 * for the body, and uses its byte count to tell a stream that ended between frames from one cut
 * off inside a frame.
 */
#include "tools/client/frame_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zerav {
namespace {

enum class ReadEnd { Complete, EndOfStream };

// Reads exactly `size` bytes unless the stream ends first; `got` counts what arrived.
std::expected<ReadEnd, ClientError> read_exact(int fd, char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n == 0) return ReadEnd::EndOfStream;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ClientError{fmt::format("cannot read from the daemon: {}", std::strerror(errno))});
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadEnd::Complete;
}

}  // namespace

std::expected<void, ClientError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ClientError{std::strerror(errno)});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, ClientError> write_frame(int fd, std::string_view body) {
  return write_all(fd, encode_frame(body));
}

std::expected<std::optional<std::string>, ClientError> read_frame(int fd) {
  char header[kFrameLengthBytes];
  std::size_t got = 0;
  auto end = read_exact(fd, header, sizeof header, got);
  if (!end) return std::unexpected(end.error());
  // No byte at all is the normal end of the stream; one or more means the length was cut off.
  if (*end == ReadEnd::EndOfStream) {
    if (got == 0) return std::nullopt;
    return std::unexpected(ClientError{"the daemon's output ended inside a frame length"});
  }
  const std::uint32_t length = decode_frame_length(header);
  // Checked before the body is allocated, since a garbled 32-bit length could ask for almost 4
  // GiB.
  if (length > kMaxResponseFrame) {
    return std::unexpected(
        ClientError{fmt::format("the daemon announced a frame of {} bytes (limit {})", length, kMaxResponseFrame)});
  }
  // A length of 0 is complete without a read and returns an empty string, which callers must keep
  // apart from nullopt.
  std::string body(length, '\0');
  end = read_exact(fd, body.data(), length, got);
  if (!end) return std::unexpected(end.error());
  if (*end == ReadEnd::EndOfStream) {
    return std::unexpected(
        ClientError{fmt::format("the daemon's output ended inside a frame ({} of {} bytes)", got, length)});
  }
  return body;
}

}  // namespace zerav
