// Conversation mappings through the real daemon, on real files in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/daemon_process.h"

namespace zerav::testing {
namespace {

namespace fs = std::filesystem;

std::string save(std::string_view id, std::string_view key, std::string_view mappings_json) {
  return R"({"type":"save_conversation_mappings","id":")" + std::string(id) + R"(","conversation_key":")" +
         std::string(key) + R"(","mappings":)" + std::string(mappings_json) + "}";
}
std::string load(std::string_view id, std::string_view key) {
  return R"({"type":"load_conversation_mappings","id":")" + std::string(id) + R"(","conversation_key":")" +
         std::string(key) + R"("})";
}
std::string clear(std::string_view id, std::string_view key) {
  return R"({"type":"clear_conversation_mappings","id":")" + std::string(id) + R"(","conversation_key":")" +
         std::string(key) + R"("})";
}
std::string clear_all(std::string_view id) {
  return R"({"type":"clear_all_conversation_mappings","id":")" + std::string(id) + R"("})";
}

class ConversationTest : public ::testing::Test {
 protected:
  std::string ask(DaemonProcess& d, const std::string& body) {
    d.send_body(body);
    return d.read_frame().value_or("<none>");
  }

  TempDir home;
};

TEST_F(ConversationTest, SaveLoadClearAndClearAllWithAStore) {
  DaemonProcess d(quiet_env(home.path()));
  EXPECT_EQ(ask(d, load("1", "never")), R"({"type":"conversation_mappings","id":"1","mappings":[]})");
  EXPECT_FALSE(fs::exists(home.path() + "/.zerav/conversation-vault.enc"));

  EXPECT_EQ(ask(d, save("2", "chat-a",
                        R"([{"original":"Ann","replacement":"Bea"},{"original":"x","replacement":"x"},{"original":"Al","replacement":"Bea"}])")),
            R"({"type":"pong","id":"2"})");
  EXPECT_TRUE(fs::exists(home.path() + "/.zerav/conversation-vault.enc"));
  EXPECT_EQ((fs::status(home.path() + "/.zerav/conversation-vault.key").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ask(d, load("3", "chat-a")),
            R"({"type":"conversation_mappings","id":"3","mappings":[{"original":"Al","replacement":"Bea"}]})");
  EXPECT_EQ(ask(d, save("4", "chat-b", "[]")), R"({"type":"pong","id":"4"})");
  EXPECT_EQ(ask(d, save("5", "chat-c", R"([{"original":"Q","replacement":"R"}])")), R"({"type":"pong","id":"5"})");

  EXPECT_EQ(ask(d, clear("6", "nope")), R"({"type":"memory_cleared","id":"6","cleared":0})");
  EXPECT_EQ(ask(d, clear("7", "chat-c")), R"({"type":"memory_cleared","id":"7","cleared":1})");
  EXPECT_EQ(ask(d, load("8", "chat-c")), R"({"type":"conversation_mappings","id":"8","mappings":[]})");
  EXPECT_EQ(ask(d, clear_all("9")), R"({"type":"memory_cleared","id":"9","cleared":2})");
  EXPECT_EQ(ask(d, clear_all("10")), R"({"type":"memory_cleared","id":"10","cleared":0})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(ConversationTest, PairsOutliveTheDaemonProcess) {
  {
    DaemonProcess d(quiet_env(home.path()));
    EXPECT_EQ(ask(d, save("1", "k", R"([{"original":"Zo\u00eb","replacement":"Kim"}])")), R"({"type":"pong","id":"1"})");
  }
  DaemonProcess d(quiet_env(home.path()));
  EXPECT_EQ(ask(d, load("2", "k")),
            "{\"type\":\"conversation_mappings\",\"id\":\"2\",\"mappings\":[{\"original\":\"Zo\xC3\xAB\",\"replacement\":\"Kim\"}]}");
}

TEST_F(ConversationTest, WithoutAStoreSavesFailAndReadsAreEmpty) {
  Env env = quiet_env(home.path());
  env.erase("HOME");
  DaemonProcess d(env);
  EXPECT_EQ(ask(d, save("1", "k", "[]")),
            R"({"type":"error","id":"1","message":"conversation store is not configured"})");
  EXPECT_EQ(ask(d, load("2", "k")), R"({"type":"conversation_mappings","id":"2","mappings":[]})");
  EXPECT_EQ(ask(d, clear("3", "k")), R"({"type":"memory_cleared","id":"3","cleared":0})");
  EXPECT_EQ(ask(d, clear_all("4")), R"({"type":"memory_cleared","id":"4","cleared":0})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.log().find("WARN"), std::string::npos) << d.log();
}

TEST_F(ConversationTest, AStoreErrorEmptiesLoadsWithAWarningAndFailsChanges) {
  Env env = quiet_env(home.path());
  // A vault path that is a directory cannot be read as a file.
  fs::create_directories(home.path() + "/vault-dir");
  env["ZERAV_CONVERSATION_VAULT"] = home.path() + "/vault-dir";
  env["ZERAV_CONVERSATION_VAULT_KEY_FILE"] = home.path() + "/key";
  DaemonProcess d(env);
  EXPECT_EQ(ask(d, load("1", "k")), R"({"type":"conversation_mappings","id":"1","mappings":[]})");
  EXPECT_TRUE(d.wait_for_log("WARN zerav_daemon: failed to load conversation mappings error=\"conversation store I/O error: "))
      << d.log();
  const std::string saved = ask(d, save("2", "k", "[]"));
  EXPECT_TRUE(saved.starts_with(R"({"type":"error","id":"2","message":"conversation store I/O error: )")) << saved;
  const std::string cleared = ask(d, clear("3", "k"));
  EXPECT_TRUE(cleared.starts_with(R"({"type":"error","id":"3","message":"conversation store I/O error: )")) << cleared;
}

TEST_F(ConversationTest, ADamagedVaultIsReportedAsAnEncryptionError) {
  {
    DaemonProcess d(quiet_env(home.path()));
    ask(d, save("1", "k", R"([{"original":"a","replacement":"b"}])"));
  }
  fs::remove(home.path() + "/.zerav/conversation-vault.key");
  DaemonProcess d(quiet_env(home.path()));
  EXPECT_EQ(ask(d, save("2", "k", "[]")),
            R"({"type":"error","id":"2","message":"conversation store encryption error"})");
}

}  // namespace
}  // namespace zerav::testing
