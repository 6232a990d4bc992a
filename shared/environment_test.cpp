/*
 * Puts three variables into the real process environment, takes a snapshot, removes them again and
 * then inspects the copy. Removing them before the first assertion on the snapshot keeps a failure
 * there from leaving them set.
 */
#include "shared/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zerav {
namespace {

TEST(SnapshotEnvironment, TakesEveryValidVariableAndSkipsInvalidUtf8) {
  ASSERT_EQ(::setenv("ZERAV_ENVIRONMENT_TEST_TEXT", "caf\xC3\xA9=1", 1), 0);
  ASSERT_EQ(::setenv("ZERAV_ENVIRONMENT_TEST_EMPTY", "", 1), 0);
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one.
  ASSERT_EQ(::setenv("ZERAV_ENVIRONMENT_TEST_BROKEN", "\xC3\x28", 1), 0);
  const Environment env = snapshot_environment();
  ::unsetenv("ZERAV_ENVIRONMENT_TEST_TEXT");
  ::unsetenv("ZERAV_ENVIRONMENT_TEST_EMPTY");
  ::unsetenv("ZERAV_ENVIRONMENT_TEST_BROKEN");

  ASSERT_TRUE(env.contains("ZERAV_ENVIRONMENT_TEST_TEXT"));
  EXPECT_EQ(env.at("ZERAV_ENVIRONMENT_TEST_TEXT"), "caf\xC3\xA9=1");  // split at the first "=" only
  ASSERT_TRUE(env.contains("ZERAV_ENVIRONMENT_TEST_EMPTY"));
  EXPECT_EQ(env.at("ZERAV_ENVIRONMENT_TEST_EMPTY"), "");
  EXPECT_FALSE(env.contains("ZERAV_ENVIRONMENT_TEST_BROKEN"));
  EXPECT_FALSE(snapshot_environment().contains("ZERAV_ENVIRONMENT_TEST_TEXT")) << "a snapshot, not a view";
}

}  // namespace
}  // namespace zerav
