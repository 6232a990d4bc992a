// Native-messaging framing on the daemon's pipes: requests read and answers written in
// the frame format of shared/frame_format.h.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shared/frame_format.h"
#include "shared/protocol.h"

namespace zerav {

struct FrameError {
  enum class Kind { InvalidData, UnexpectedEof, Io, TooLarge };
  Kind kind;
  std::string text;
  std::size_t body_bytes = 0;  // for TooLarge: the size of the refused body
};

/// Reads request frames from a file descriptor. Bytes read ahead of the current frame
/// are kept for the next one.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  /// One decoded request; std::nullopt at end of input (the stream ended before four
  /// length bytes were complete); an error for anything else, including a length over
  /// the limit (refused before the body is read), a truncated body, and a body that
  /// does not decode as a request.
  std::expected<std::optional<ExtensionRequest>, FrameError> read_message();

 private:
  /// Fills `dst` with exactly `n` bytes unless the stream ends first; returns how many
  /// bytes were read, or an error text from the operating system.
  std::expected<std::size_t, std::string> read_exact(char* dst, std::size_t n);

  int fd_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

/// Encodes the response and writes it as one frame to `fd` under a process-wide lock,
/// so that frames never interleave. A body over kMaxFrameBody is not written at all,
/// since the browser would close the port on it (TooLarge, "response too large: N bytes
/// exceeds the 1048576-byte message limit"); otherwise a failure carries the operating
/// system's error text.
std::expected<void, FrameError> write_message(int fd, const DaemonResponse& response);

}  // namespace zerav
