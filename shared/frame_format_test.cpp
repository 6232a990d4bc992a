/*
 * Pins the byte layout of the length prefix in both directions, then the layout of a whole frame,
 * including an empty body.
 */
#include "shared/frame_format.h"

#include <gtest/gtest.h>

#include <string>

namespace zerav {
namespace {

TEST(FrameFormat, LengthIsALittleEndianU32) {
  struct Case {
    std::uint32_t length;
    std::string prefix;
  };
  // 300 is 1 * 256 + 44, hence 2C 01. The explicit size 4 is needed because a plain literal would
  // end at its first zero byte.
  const Case cases[] = {
      {0, std::string("\x00\x00\x00\x00", 4)},
      {300, std::string("\x2C\x01\x00\x00", 4)},
      {kMaxFrameBody, std::string("\x00\x00\x10\x00", 4)},
      {kMaxFrameBody + 1, std::string("\x01\x00\x10\x00", 4)},
      {0xFFFFFFFF, std::string("\xFF\xFF\xFF\xFF", 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_frame_length(c.length), c.prefix) << c.length;
    EXPECT_EQ(decode_frame_length(std::span<const char, kFrameLengthBytes>(c.prefix.data(), kFrameLengthBytes)),
              c.length);
  }
}

TEST(FrameFormat, EncodesTheBodyBehindItsLength) {
  const std::string frame = encode_frame(std::string(300, 'a'));
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x2C\x01\x00\x00", 4));
  EXPECT_EQ(frame.substr(4), std::string(300, 'a'));
  EXPECT_EQ(encode_frame(""), std::string(4, '\0'));
}

}  // namespace
}  // namespace zerav
