/*
 * Runs the frame reader and writer over real pipes. The reader's table feeds each input through a
 * FedPipe and compares successive read_message results, turned to text by outcome, with the
 * expected list. The writer's test reads back one small frame, then checks that an oversized body
 * leaves the pipe empty.
 */
#include "daemon/framing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace zerav {
namespace {

// A pipe whose write end is fed `bytes` by a thread and then closed.
class FedPipe {
 public:
  explicit FedPipe(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    // Written from a thread because the limit-sized body exceeds what a pipe usually holds, and
    // the write would block until someone reads.
    writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      ::close(fd);
    });
  }
  ~FedPipe() {
    ::close(read_fd_);
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_;
  std::thread writer_;
};

// What one read_message call gives, as text: the request's tag, "end", or the error.
std::string outcome(FrameReader& reader) {
  auto got = reader.read_message();
  if (!got) return "error: " + got.error().text;
  if (!*got) return "end";
  return std::string(request_tag(**got));
}

TEST(FrameReader, ReadsFramesUntilTheInputEnds) {
  const std::string ping = R"({"type":"ping","id":"a"})";
  std::string at_limit = R"({"type":"ping","id":"a","pad":")";
  // The 2 stands for the closing quote and brace: 31 bytes of head, 1,048,543 of padding and those
  // 2 make exactly 1,048,576.
  at_limit += std::string(kMaxFrameBody - at_limit.size() - 2, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"two frames in one write, then the end", encode_frame(ping) + encode_frame(ping), {"ping", "ping", "end"}},
      {"a body of exactly the limit", encode_frame(at_limit), {"ping", "end"}},
      {"a length over the limit is refused before the body", encode_frame_length(kMaxFrameBody + 1) + "{",
       {"error: message too large"}},
      {"two length bytes, then the end", std::string("\x05\x00", 2), {"end"}},
      {"nothing at all", "", {"end"}},
      {"a body cut short", encode_frame_length(10) + "12345", {"error: failed to fill whole buffer"}},
      {"an empty body", encode_frame_length(0), {"error: EOF while parsing a value at line 1 column 1"}},
      {"a blank after the value", encode_frame(ping + "\n"), {"ping", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedPipe pipe(c.bytes);
    // One reader serves all calls of a case, since it may already hold the next frame's bytes in
    // its buffer.
    FrameReader reader(pipe.fd());
    for (const auto& expected : c.outcomes) EXPECT_EQ(outcome(reader), expected);
  }
}

TEST(WriteMessage, WritesTheLengthFirstAndRefusesBodiesOverTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A 300-byte body; the pipe holds it whole.
  const std::string head = R"({"type":"restored_chunk","id":"r","text":")";
  ASSERT_TRUE(write_message(fds[1], response::RestoredChunk{"r", std::string(300 - head.size() - 2, 'z')}));
  char prefix[4];
  ASSERT_EQ(::read(fds[0], prefix, 4), 4);
  // 300 is 0x12C, sent lowest byte first. The explicit length 4 keeps the zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(std::string(prefix, 4), std::string("\x2C\x01\x00\x00", 4));

  std::string body(300, '\0');
  ASSERT_EQ(::read(fds[0], body.data(), body.size()), 300);
  ::close(fds[1]);

  int again[2];
  ASSERT_EQ(::pipe(again), 0);
  const auto refused = write_message(again[1], response::RestoredChunk{"r", std::string(kMaxFrameBody, 'z')});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FrameError::Kind::TooLarge);
  // The text alone fills the limit, so the 42 bytes before it and the 2 after it put the body 44
  // bytes over.
  EXPECT_EQ(refused.error().body_bytes, kMaxFrameBody + head.size() + 2);
  ::close(again[1]);
  char byte;
  // With the write end closed, 0 means an empty pipe; left open, this read would block.
  EXPECT_EQ(::read(again[0], &byte, 1), 0) << "nothing may be written";
  ::close(again[0]);
  ::close(fds[0]);
}

}  // namespace
}  // namespace zerav
