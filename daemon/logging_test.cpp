/*
 * Checks the rendered text alone through render_log_message(), which needs no installed logger.
 */
#include "daemon/logging.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(RenderLogMessage, KeepsEveryEventOnOneLine) {
  struct Case {
    std::string_view message;
    std::string_view value;
    std::string_view expected;
  };
  // Newlines, tabs and other control bytes must come out escaped, quotes and backslashes in values
  // get a backslash, and UTF-8 bytes from 0x80 up pass through unchanged in message and value.
  const Case cases[] = {
      {"redaction failed", "plain", "redaction failed error=\"plain\""},
      {"redaction failed", "two\nlines\r\t", "redaction failed error=\"two\\nlines\\r\\t\""},
      {"redaction failed", "say \"hi\" \\ bye", "redaction failed error=\"say \\\"hi\\\" \\\\ bye\""},
      {"Failed to read message: a\nb", "\x01\x7f", "Failed to read message: a\\nb error=\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\xC3\xA9", "caf\xC3\xA9 error=\"\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_log_message(c.message, {{"error", c.value}}), c.expected) << c.value;
  }
}

TEST(RenderLogMessage, WritesFieldsInOrder) {
  EXPECT_EQ(render_log_message("failed to load config file, ignoring", {{"path", "/x"}, {"error", "e"}}),
            "failed to load config file, ignoring path=\"/x\" error=\"e\"");
  // Without fields there must be no trailing space.
  EXPECT_EQ(render_log_message("Zerav daemon starting", {}), "Zerav daemon starting");
}

}  // namespace
}  // namespace zerav
