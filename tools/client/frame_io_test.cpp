/*
 * Checks that read_frame gives back what encode_frame wrote, reports an end between frames as
 * nullopt and turns truncated or oversized frames into exact error messages, with a pipe in place
 * of the daemon's output.
 */
#include "tools/client/frame_io.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace zerav {
namespace {

// A pipe whose read end holds exactly `bytes`, then ends.
int stream_of(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads the pipe yet, so the bytes must fit in its buffer or this write would block.
  EXPECT_TRUE(write_all(fds[1], bytes).has_value());
  ::close(fds[1]);
  return fds[0];
}

TEST(ReadFrame, ReadsFramesUntilTheStreamEnds) {
  std::string body = "{\"type\":\"pong\",\"id\":\"\xC3\xA9\\n\"}";
  int fd = stream_of(encode_frame(body) + encode_frame("") + encode_frame("x"));
  EXPECT_EQ(read_frame(fd).value(), body);
  EXPECT_EQ(read_frame(fd).value(), "");
  EXPECT_EQ(read_frame(fd).value(), "x");
  EXPECT_EQ(read_frame(fd).value(), std::nullopt);
  ::close(fd);
}

TEST(ReadFrame, RefusesBrokenStreams) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Lengths are four little-endian bytes: 0A 00 00 00 announces 10, and 01 00 00 10 is 0x10000001,
  // or 268435457. The explicit sizes keep the NUL bytes in the strings.
  const std::vector<Case> cases = {
      {std::string("\x02\x00", 2), "the daemon's output ended inside a frame length"},
      {std::string("\x0A\x00\x00\x00", 4) + "12345", "the daemon's output ended inside a frame (5 of 10 bytes)"},
      // One byte over the bound; nothing of the body is read or allocated.
      {std::string("\x01\x00\x00\x10", 4), "the daemon announced a frame of 268435457 bytes (limit 268435456)"},
  };
  for (const Case& c : cases) {
    int fd = stream_of(c.bytes);
    auto got = read_frame(fd);
    ::close(fd);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace
}  // namespace zerav
