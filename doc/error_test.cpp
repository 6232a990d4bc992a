/*
 * Pins the exact text that display() gives for the six error kinds.
 */
#include "doc/error.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(DocError, DisplaysItsKindsPrefixAndMessage) {
  // The errors come from the factory functions, so a factory that sets the wrong kind shows up
  // here as a wrong prefix. no_text() takes no message.
  const struct {
    DocError error;
    std::string_view text;
  } cases[] = {
      {DocError::unsupported_format("empty input"), "unsupported file format: empty input"},
      {DocError::parse("bad XML"), "failed to parse file: bad XML"},
      {DocError::encrypted("entry 'a' is encrypted"), "file is encrypted: entry 'a' is encrypted"},
      {DocError::io("disk full"), "I/O error: disk full"},
      {DocError::no_text(), "no extractable text content in file"},
      {DocError::incomplete("1 value left"), "redaction incomplete: 1 value left"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace zerav
