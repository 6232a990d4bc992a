// Conversation mappings through the real daemon, on real files in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/support/daemon_process.h"

namespace zerav::testing {
namespace {

namespace fs = std::filesystem;

// Built by plain concatenation: `id` and `key` are not escaped, so they must hold no quote or
// backslash, and `mappings_json` must already be a JSON array.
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

// one_pair("a-0") gives [{"original":"name a-0","replacement":"P-a-0"}]. The same text is a save's
// payload and part of the expected load answer, so the daemon must write the fields in this order,
// without spaces.
std::string one_pair(std::string_view tag) {
  return R"([{"original":"name )" + std::string(tag) + R"(","replacement":"P-)" + std::string(tag) + R"("}])";
}
std::string pong(std::string_view id) { return R"({"type":"pong","id":")" + std::string(id) + R"("})"; }
std::string mappings(std::string_view id, std::string_view pairs_json) {
  return R"({"type":"conversation_mappings","id":")" + std::string(id) + R"(","mappings":)" + std::string(pairs_json) +
         "}";
}

class ConversationTest : public ::testing::Test {
 protected:
  std::string ask(DaemonProcess& d, const std::string& body) {
    d.send_body(body);
    return d.read_frame().value_or("<none>");
  }

  // googletest builds a new fixture for each test, so tests do not share a vault, while the
  // daemons within one test do.
  TempDir home;
};

TEST_F(ConversationTest, SaveLoadClearAndClearAllWithAStore) {
  DaemonProcess d(quiet_env(home.path()));
  EXPECT_EQ(ask(d, load("1", "never")), R"({"type":"conversation_mappings","id":"1","mappings":[]})");
  EXPECT_FALSE(fs::exists(home.path() + "/.zerav/conversation-vault.enc"));

  // Of these three pairs the load below returns one: x to x changes nothing, and Ann and Al share
  // the replacement Bea, where the later pair, Al, is kept.
  EXPECT_EQ(ask(d, save("2", "chat-a",
                        R"([{"original":"Ann","replacement":"Bea"},{"original":"x","replacement":"x"},{"original":"Al","replacement":"Bea"}])")),
            R"({"type":"pong","id":"2"})");
  EXPECT_TRUE(fs::exists(home.path() + "/.zerav/conversation-vault.enc"));
  // The mask keeps the permission bits, so equality demands exactly 0600; a single bit for group
  // or others fails it.
  EXPECT_EQ((fs::status(home.path() + "/.zerav/conversation-vault.key").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ask(d, load("3", "chat-a")),
            R"({"type":"conversation_mappings","id":"3","mappings":[{"original":"Al","replacement":"Bea"}]})");
  EXPECT_EQ(ask(d, save("4", "chat-b", "[]")), R"({"type":"pong","id":"4"})");
  EXPECT_EQ(ask(d, save("5", "chat-c", R"([{"original":"Q","replacement":"R"}])")), R"({"type":"pong","id":"5"})");

  EXPECT_EQ(ask(d, clear("6", "nope")), R"({"type":"memory_cleared","id":"6","cleared":0})");
  EXPECT_EQ(ask(d, clear("7", "chat-c")), R"({"type":"memory_cleared","id":"7","cleared":1})");
  EXPECT_EQ(ask(d, load("8", "chat-c")), R"({"type":"conversation_mappings","id":"8","mappings":[]})");
  // The count is of conversations, not pairs: chat-c is already gone, chat-a holds one pair and
  // chat-b was saved with an empty list, yet the answer is 2.
  EXPECT_EQ(ask(d, clear_all("9")), R"({"type":"memory_cleared","id":"9","cleared":2})");
  EXPECT_EQ(ask(d, clear_all("10")), R"({"type":"memory_cleared","id":"10","cleared":0})");
  d.close_stdin();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(ConversationTest, PairsOutliveTheDaemonProcess) {
  {
    // The block destroys this daemon object before the next one is built, so the pair has to come
    // back from the files under `home`, not from memory.
    DaemonProcess d(quiet_env(home.path()));
    EXPECT_EQ(ask(d, save("1", "k", R"([{"original":"Zo\u00eb","replacement":"Kim"}])")), R"({"type":"pong","id":"1"})");
  }
  DaemonProcess d(quiet_env(home.path()));
  EXPECT_EQ(ask(d, load("2", "k")),
            "{\"type\":\"conversation_mappings\",\"id\":\"2\",\"mappings\":[{\"original\":\"Zo\xC3\xAB\",\"replacement\":\"Kim\"}]}");
}

TEST_F(ConversationTest, WithoutAStoreSavesFailAndReadsAreEmpty) {
  Env env = quiet_env(home.path());
  // Without HOME the daemon has no store here. A save must say so, since its pairs would be lost,
  // while loads and clears answer as an empty store would, with no warning in the log.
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
  // A failed load answers just like an empty conversation, so the log line is what tells the two
  // apart; the save and the clear below return the error itself.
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
  // The vault stays behind without its key. The next save must fail rather than make a new key and
  // replace pairs it could not read.
  fs::remove(home.path() + "/.zerav/conversation-vault.key");
  DaemonProcess d(quiet_env(home.path()));
  EXPECT_EQ(ask(d, save("2", "k", "[]")),
            R"({"type":"error","id":"2","message":"conversation store encryption error"})");
}

// Two windows, or a one-shot message beside an open port, mean two daemons on one vault.
TEST_F(ConversationTest, TwoDaemonsSavingAtOnceLoseNoAcknowledgedSave) {
  constexpr int kSavesEach = 60;
  DaemonProcess a(quiet_env(home.path())), b(quiet_env(home.path()));
  // key('a', 0) is "a-0". It serves as request id, conversation key and pair tag at once, so each
  // answer can be matched to its own save.
  const auto key = [](char daemon, int i) { return std::string(1, daemon) + "-" + std::to_string(i); };
  // All frames at once, so each daemon runs its saves back to back against the other's.
  for (int i = 0; i < kSavesEach; ++i) {
    a.send_body(save(key('a', i), key('a', i), one_pair(key('a', i))));
    b.send_body(save(key('b', i), key('b', i), one_pair(key('b', i))));
  }
  std::vector<std::string> acknowledged;
  for (auto [d, name] : {std::pair{&a, 'a'}, std::pair{&b, 'b'}}) {
    // Answers are expected in the order of the requests, so answer i belongs to save i.
    for (int i = 0; i < kSavesEach; ++i) {
      const std::string answer = d->read_frame().value_or("<none>");
      EXPECT_EQ(answer, pong(key(name, i)));
      if (answer == pong(key(name, i))) acknowledged.push_back(key(name, i));
    }
  }

  DaemonProcess reader(quiet_env(home.path()));
  for (const auto& k : acknowledged) reader.send_body(load(k, k));
  for (const auto& k : acknowledged) EXPECT_EQ(reader.read_frame().value_or("<none>"), mappings(k, one_pair(k)));
}

// Both daemons find no key file; only one may create it, or the vault ends up sealed
// under a key that the other has replaced.
TEST(ConversationFirstUse, TwoDaemonsStartingTogetherShareOneKey) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // A new home each round makes it a first use again. The race depends on timing, so a single
    // round could pass by luck.
    TempDir home;
    DaemonProcess a(quiet_env(home.path())), b(quiet_env(home.path()));
    a.send_body(save("1", "from-a", one_pair("a")));
    b.send_body(save("1", "from-b", one_pair("b")));
    ASSERT_EQ(a.read_frame().value_or("<none>"), pong("1")) << "round " << round;
    ASSERT_EQ(b.read_frame().value_or("<none>"), pong("1")) << "round " << round;
    // Both saves are acknowledged by now. Each daemon asks for the pair the other one saved, which
    // works only if both can open the vault with the same key.
    a.send_body(load("2", "from-b"));
    b.send_body(load("2", "from-a"));
    ASSERT_EQ(a.read_frame().value_or("<none>"), mappings("2", one_pair("b"))) << "round " << round << "\n" << a.log();
    ASSERT_EQ(b.read_frame().value_or("<none>"), mappings("2", one_pair("a"))) << "round " << round << "\n" << b.log();
  }
}

TEST(ConversationFiles, AVaultOrKeyThatIsNotARegularFileFailsAtOnceAndTheDaemonGoesOn) {
  enum class Which { Vault, Key };
  enum class Kind { Fifo, LinkToDevZero };
  struct Case {
    Which which;
    Kind kind;
    std::string error;
  };
  const std::string vault_error = "conversation store I/O error: vault file is not a regular file";
  const std::string key_error = "conversation store I/O error: key file is not a regular file";
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never reaches
  // an end, so a plain read of either would hang.
  const Case cases[] = {
      {Which::Vault, Kind::Fifo, vault_error},
      {Which::Vault, Kind::LinkToDevZero, vault_error},
      {Which::Key, Kind::Fifo, key_error},
      {Which::Key, Kind::LinkToDevZero, key_error},
  };
  for (const auto& c : cases) {
    TempDir home;
    const std::string vault = home.path() + "/vault.enc", key = home.path() + "/vault.key";
    // The other path is left absent, so the error has to come from the special file.
    const std::string& special = c.which == Which::Vault ? vault : key;
    if (c.kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", special);
    }
    Env env = quiet_env(home.path());
    env["ZERAV_CONVERSATION_VAULT"] = vault;
    env["ZERAV_CONVERSATION_VAULT_KEY_FILE"] = key;
    DaemonProcess d(env);
    // A hang shows as a missing answer, not as a test that never ends.
    d.send_body(save("1", "k", "[]"));
    EXPECT_EQ(d.read_frame(3s).value_or("<no answer>"),
              R"({"type":"error","id":"1","message":")" + c.error + R"("})") << special;
    d.send_body(R"({"type":"ping","id":"2"})");
    EXPECT_EQ(d.read_frame(3s).value_or("<no answer>"), pong("2")) << special;
    d.close_stdin();
    EXPECT_EQ(d.wait_exit(3s), 0) << special;
  }
}

}  // namespace
}  // namespace zerav::testing
