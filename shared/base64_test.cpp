/*
 * Checks the encoder and decoder against fixed pairs, then against each other over all byte
 * values, and finally checks the decoder's refusals. The refusals compare the whole message, so
 * both the wording and the order of the decoder's checks are pinned.
 */
#include "shared/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zerav {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Both high-alphabet symbols.
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    // Equal only when the result holds a value; a refusal fails here too.
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The lengths leave 1, 2, 0 and 1 bytes after the whole groups; only 256 includes the byte 0xFF.
  for (std::size_t n = 253; n <= 256; ++n) {
    const auto text = base64_encode(bytes.substr(0, n));
    EXPECT_EQ(base64_decode(text), bytes.substr(0, n));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In the last case ten groups use 40 symbols, leaving "AAC=". "C" is 2, so its low two bits are
  // not zero.
  const Case cases[] = {
      {"Zm9 v", "Invalid byte 32, offset 3."},  // no white space inside
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {" Zm9v", "Invalid byte 32, offset 0."},
      {"Zm9v-_==", "Invalid byte 45, offset 4."},  // the URL-safe alphabet is not ours
      {"\xc3\xa9", "Invalid byte 195, offset 0."},
      {"Zm=v", "Invalid byte 61, offset 2."},  // "=" before the end
      {"Zm9vYg", "Invalid padding"},           // padding is required
      {"Zm9vYmE", "Invalid padding"},
      {"Zm9vY", "Invalid input length"},
      {"Zg===", "Invalid padding"},
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // trailing bits must be zero
      {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
      {std::string(42, 'A') + "C=", "Invalid last symbol 67, offset 42."},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    // Must stop the test, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zerav
