#include "daemon/framing.h"

#include "daemon/file_io.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>

namespace zerav {
namespace {

std::mutex g_output_lock;
constexpr std::size_t kKeptOutputCapacity = 8 * 1024 * 1024;

FrameError io_error(int err) { return {FrameError::Kind::Io, errno_text(err)}; }

}  // namespace


std::expected<std::size_t, std::string> FrameReader::read_exact(char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (begin_ < end_) {
      const std::size_t take = std::min(n - got, end_ - begin_);
      std::memcpy(dst + got, buffer_.data() + begin_, take);
      begin_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight into the destination; small ones refill the buffer so
    // that the next frame's bytes are not read one call at a time.
    const bool direct = n - got >= buffer_.size();
    char* target = direct ? dst + got : buffer_.data();
    const std::size_t want = direct ? n - got : buffer_.size();
    const ssize_t r = ::read(fd_, target, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (r == 0) break;
    if (direct) {
      got += static_cast<std::size_t>(r);
    } else {
      begin_ = 0;
      end_ = static_cast<std::size_t>(r);
    }
  }
  return got;
}

std::expected<std::optional<ExtensionRequest>, FrameError> FrameReader::read_message() {
  char prefix[kFrameLengthBytes];
  const auto got_prefix = read_exact(prefix, sizeof prefix);
  if (!got_prefix) return std::unexpected(FrameError{FrameError::Kind::Io, got_prefix.error()});
  if (*got_prefix < sizeof prefix) return std::optional<ExtensionRequest>();

  const std::uint32_t length = decode_frame_length(prefix);
  if (length > kMaxFrameBody) return std::unexpected(FrameError{FrameError::Kind::InvalidData, "message too large"});

  std::string body(length, '\0');
  const auto got_body = read_exact(body.data(), length);
  if (!got_body) return std::unexpected(FrameError{FrameError::Kind::Io, got_body.error()});
  if (*got_body < length) return std::unexpected(FrameError{FrameError::Kind::UnexpectedEof, "failed to fill whole buffer"});

  auto request = decode_request(body);
  if (!request) return std::unexpected(FrameError{FrameError::Kind::InvalidData, std::move(request).error()});
  return std::optional<ExtensionRequest>(std::move(*request));
}

std::expected<void, FrameError> write_message(int fd, const DaemonResponse& response) {
  std::lock_guard lock(g_output_lock);
  // One buffer serves every frame: fresh large allocations cost more in page faults
  // than the encoding itself. The length is patched in front of the encoded body so
  // the frame goes out in as few writes as the kernel allows.
  static std::string frame;
  frame.assign(kFrameLengthBytes, '\0');
  encode_response(response, frame);
  // A file-sized frame does not keep its memory for the rest of the session.
  struct Shrink {
    ~Shrink() {
      if (frame.capacity() > kKeptOutputCapacity) std::string().swap(frame);
    }
  } shrink;
  const std::size_t body_bytes = frame.size() - kFrameLengthBytes;
  if (body_bytes > kMaxFrameBody) {
    return std::unexpected(FrameError{
        FrameError::Kind::TooLarge,
        fmt::format("response too large: {} bytes exceeds the {}-byte message limit", body_bytes, kMaxFrameBody),
        body_bytes});
  }
  frame.replace(0, kFrameLengthBytes, encode_frame_length(static_cast<std::uint32_t>(body_bytes)));

  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t w = ::write(fd, frame.data() + done, frame.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace zerav
