#include "daemon/conversation_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "daemon/gcm_siv.h"
#include "shared/base64.h"

namespace zerav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pairs = std::vector<ConversationMapping>;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// cares about existence asks fs::exists or names_in.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites in place, past the store's locking and replacing, and creates no directories. The
// temporary stream is closed at the end of the statement, so the bytes are there for the next
// read.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // stat follows symlinks, so the mode is that of the target. The mask drops the file type bits
  // and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// `pattern` with at most one "*" standing for any text; used where the tail of a
// message belongs to the JSON reader and only the field it names matters here.
bool matches(std::string_view pattern, std::string_view text) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  const auto head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The length test keeps head and tail from sharing characters: "ab*ba" must not match "aba",
  // which starts with "ab" and ends with "ba" but has 3 characters where 4 are needed.
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// What a file is, without reading it: "link to <target>" or "<size> bytes".
std::string footprint(const fs::path& path) {
  // The link test comes first because file_size follows links, and a link to a device has no file
  // size to report.
  if (fs::is_symlink(path)) return "link to " + fs::read_symlink(path).string();
  return std::to_string(fs::file_size(path)) + " bytes";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting lets two listings be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// GCC 12 warns wrongly (-Wrestrict) on `"literal" + std::string`, hence append.
std::string numbered(std::string prefix, int i, std::size_t width = 0) {
  // Zero padding makes string order equal number order, which the eviction tests need in a
  // std::map: numbered("c", 7, 3) is "c007" and sorts before "c010". Digits wider than `width` are
  // kept whole, and the comparison also keeps the unsigned subtraction from wrapping.
  const std::string digits = std::to_string(i);
  if (digits.size() < width) prefix.append(width - digits.size(), '0');
  return prefix.append(digits);
}

// A disk that fills up: writes 64 bytes per call while more remain, then fails.
ssize_t fill_up_after_part(int fd, const void* buf, std::size_t n) {
  // Any file fails sooner or later: 100 bytes get 64 through and then fail on the remaining 36,
  // while a 44-character key file fails on the first call with nothing written.
  if (n <= 64) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buf, 64);
}

// Short writes, as pipes and some file systems give them.
ssize_t trickle(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n < 7 ? n : 7); }

// Gives each test its own home directory and the default paths below it. A test may change
// `paths_` at any time, since the helpers read it on every call.
class ConversationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::path(::testing::TempDir()) / "zerav-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer, and `root_` is
    // set only once the name is final.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    // Only `root_` exists at this point; the .zerav directory below it is left for the first
    // change to create, so a test that plants files there beforehand must create it itself.
    paths_ = *ConversationStorePaths::from_env({{"HOME", root_.string()}});
  }
  void TearDown() override { fs::remove_all(root_); }

  // A new object per call, with the default write function and lock wait.
  ConversationStore store() const { return ConversationStore(paths_); }

  void save(std::string key, Pairs pairs, std::uint64_t now_ms) {
    const auto saved = store().save_mappings(std::move(key), std::move(pairs), now_ms);
    // A fatal assertion leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }
  Pairs load(std::string_view key) {
    auto loaded = store().load_mappings(key);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    return loaded.value_or(Pairs{});
  }
  std::string load_error(std::string_view key) {
    auto loaded = store().load_mappings(key);
    // Success yields a text that no expected error equals, so a load that should have failed shows
    // up in an ordinary string comparison.
    return loaded ? "no error" : loaded.error().display();
  }
  StorePlaintext read() {
    auto plaintext = store().read_store();
    EXPECT_TRUE(plaintext.has_value()) << plaintext.error().display();
    return plaintext.value_or(StorePlaintext{});
  }
  json envelope() { return json::parse(read_bytes(paths_.vault_path)); }
  // The vault's plaintext, and a vault sealing any plaintext under the store's key.
  std::string plaintext() {
    // Decrypts by hand because read_store() would decode the JSON, and spacing, member order and
    // escapes could then no longer be compared.
    const auto key = store().load_or_create_key();
    const auto doc = envelope();
    const auto opened = gcm_siv::open(*key, *base64_decode(doc.at("nonce").get<std::string>()),
                                      *base64_decode(doc.at("ciphertext").get<std::string>()));
    EXPECT_TRUE(opened.has_value());
    return opened.value_or("");
  }
  // Puts any text under a valid seal, even one that write_store() could not produce because it is
  // not a store's JSON. Failures seen afterwards therefore come from the plaintext and not from
  // the encryption.
  void seal(std::string_view plaintext) {
    const auto key = store().load_or_create_key();
    const auto nonce = gcm_siv::random_bytes(gcm_siv::kNonceSize);
    const auto sealed = gcm_siv::seal(*key, *nonce, plaintext);
    ASSERT_TRUE(key && nonce && sealed);
    const StoreEnvelope sealed_envelope{kStoreVersion, base64_encode(*nonce), base64_encode(*sealed)};
    write_bytes(paths_.vault_path, write_store_envelope_json(sealed_envelope));
  }

  fs::path root_;
  ConversationStorePaths paths_;
};

TEST(ConversationStorePaths, ComeFromTheEnvironment) {
  using P = std::optional<ConversationStorePaths>;
  struct Case {
    Environment env;
    P expected;
  };
  // A path given by a variable is taken as it stands, so "v.enc" stays relative. HOME matters only
  // for a path that is not given: with both variables set it may be missing, but with the vault
  // alone the key path cannot be found and the result is empty.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"PATH", "/bin"}}, std::nullopt},
      {{{"HOME", "/h"}}, ConversationStorePaths{"/h/.zerav/conversation-vault.enc", "/h/.zerav/conversation-vault.key"}},
      {{{"HOME", "/h"}, {"ZERAV_CONVERSATION_VAULT", "v.enc"}},
       ConversationStorePaths{"v.enc", "/h/.zerav/conversation-vault.key"}},
      {{{"ZERAV_CONVERSATION_VAULT", "/v"}, {"ZERAV_CONVERSATION_VAULT_KEY_FILE", "/k"}},
       ConversationStorePaths{"/v", "/k"}},
      {{{"ZERAV_CONVERSATION_VAULT", "/v"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ConversationStorePaths::from_env(c.env), c.expected);
}

TEST(NormalizeMappings, DropsUselessPairsAndKeepsTheLastPerReplacementInOrder) {
  // The final {"", "P3"} is the last pair for P3 but has an empty side. It has to be dropped
  // before the last pair per replacement is chosen, or Carol would lose to it and P3 would vanish.
  // Alicia beats Alice for P1 and keeps her own later place, after Carol.
  const Pairs given = {{"Alice", "P1"}, {"", "P2"},      {"Bob", ""},          {"same", "same"},
                       {"Carol", "P3"}, {"Alicia", "P1"}, {"Dave", "P4"},       {"", "P3"}};
  const Pairs expected = {{"Carol", "P3"}, {"Alicia", "P1"}, {"Dave", "P4"}};
  EXPECT_EQ(normalize_mappings(given), expected);
}

TEST_F(ConversationStoreTest, LoadWithoutVaultIsEmptyAndCreatesNothing) {
  EXPECT_EQ(load("k"), Pairs{});
  // The listing covers the whole home directory, so it also rules out a lock file, a key file and
  // the .zerav directory itself.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{});
}

TEST_F(ConversationStoreTest, SaveThenLoadGivesTheNormalisedPairs) {
  save("k", {{"Alice", "P1"}, {"", "P2"}, {"x", "x"}, {"Alicia", "P1"}, {"bob@mail.example", "E1"}}, 10);
  EXPECT_EQ(load("k"), (Pairs{{"Alicia", "P1"}, {"bob@mail.example", "E1"}}));
  EXPECT_EQ(load("other"), Pairs{});
}

TEST_F(ConversationStoreTest, KeepsTheLast500Pairs) {
  Pairs pairs;
  // All names and replacements differ, so normalising drops nothing and the limit alone decides:
  // of pairs 0 to 599, the first 100 go.
  for (int i = 0; i < 600; ++i) pairs.push_back({numbered("name", i), numbered("R", i)});
  save("k", pairs, 10);
  EXPECT_EQ(load("k"), Pairs(pairs.begin() + 100, pairs.end()));
}

TEST_F(ConversationStoreTest, SavingAgainReplacesPairsAndTime) {
  save("k", {{"a", "P1"}, {"b", "P2"}}, 10);
  save("k", {{"c", "P3"}}, 20);
  EXPECT_EQ(load("k"), (Pairs{{"c", "P3"}}));
  EXPECT_EQ(read().conversations.at("k").updated_at_ms, 20u);
  save("k", {}, 30);
  // Saving no pairs keeps the conversation, with its new time and an empty list, unlike clearing
  // it. load() returns an empty list in both cases, so the record itself is read.
  EXPECT_EQ(read().conversations.at("k"), (ConversationRecord{30, {}}));
}

TEST_F(ConversationStoreTest, The201stConversationEvictsTheOldest) {
  struct Case {
    std::function<std::uint64_t(int)> time_of;
    std::string evicted;
  };
  // Case one gives c000 the lowest time, 1000. Case two counts down, so c199 is lowest with 2000 -
  // 199 = 1801. In both, age decides and not the key.
  const Case cases[] = {
      {[](int i) { return 1000u + i; }, "c000"},
      {[](int i) { return 2000u - i; }, "c199"},
      {[](int) { return 1000u; }, "c199"},  // ties keep the map's order: the last one goes
  };
  for (const auto& c : cases) {
    StorePlaintext full;
    for (int i = 0; i < 200; ++i) {
      full.conversations[numbered("c", i, 3)] = ConversationRecord{c.time_of(i), {{"o", "r"}}};
    }
    // Writes a full store in one go, replacing what the previous case left, so each case starts
    // with exactly 200 conversations. The new one is stamped 5000, later than all of them, and so
    // cannot be the one evicted.
    ASSERT_TRUE(store().write_store(full).has_value());
    save("new", {{"n", "N"}}, 5000);
    const auto after = read().conversations;
    EXPECT_EQ(after.size(), 200u);
    EXPECT_TRUE(after.contains("new"));
    EXPECT_FALSE(after.contains(c.evicted)) << c.evicted;
  }
}

TEST_F(ConversationStoreTest, WritesTheDocumentedFileFormats) {
  save("conv \"1\"", {{"Zo\xc3\xab", "P\n1"}}, 42);
  const std::string key_text = read_bytes(paths_.key_path);
  // 32 key bytes make 44 base64 characters, with no line end after them.
  ASSERT_EQ(key_text.size(), 44u);
  const auto key = base64_decode(key_text);
  ASSERT_TRUE(key.has_value());

  const std::string vault = read_bytes(paths_.vault_path);
  const std::string head = R"({"version":1,"nonce":")";
  ASSERT_TRUE(vault.starts_with(head)) << vault;
  // The two 16s are unrelated: the first skips the nonce, whose 12 bytes make 16 base64 characters
  // without padding, and the second is the length of the text expected between nonce and
  // ciphertext.
  EXPECT_EQ(vault.substr(head.size() + 16, 16), R"(","ciphertext":")");
  EXPECT_TRUE(vault.ends_with("\"}"));

  const auto doc = envelope();
  const auto nonce = base64_decode(doc.at("nonce").get<std::string>());
  const auto sealed = base64_decode(doc.at("ciphertext").get<std::string>());
  ASSERT_TRUE(nonce && sealed);
  const auto plaintext = gcm_siv::open(*key, *nonce, *sealed);
  ASSERT_TRUE(plaintext.has_value());
  // Pins the escaping as well as the member order: the quotes in the key and the line feed are
  // escaped, while the two UTF-8 bytes of the accented letter are written raw.
  EXPECT_EQ(*plaintext,
            R"({"version":1,"conversations":{"conv \"1\"":{"updated_at_ms":42,"mappings":[)"
            "{\"original\":\"Zo\xc3\xab\",\"replacement\":\"P\\n1\"}]}}}");
}

// Uses fixed bytes because a save followed by a load would still pass if writer and reader changed
// together, while vaults already on disk would no longer open. Do not regenerate these literals to
// make a format change pass.
TEST_F(ConversationStoreTest, AVaultWrittenBeforeLoadsAndChangesAsBefore) {
  // Written by the store when every save decoded and re-encoded the whole plaintext.
  fs::create_directories(paths_.vault_path.parent_path());
  write_bytes(paths_.key_path, "cbJmxaHz4PLoSiXTGOPGnsYJKqiqiBjUDGOP7pPnv3Q=");
  write_bytes(paths_.vault_path,
      R"({"version":1,"nonce":"6LQJvo5sb2J0w3pv","ciphertext":"OfsUcnDzGt7U7PewvBOlx10b6XcsZ6weLl)"
      R"(xmVaY4hjw+GNDjroCviSepmDbxGevaaHXSq+pOY8IizrakoGWJ+D1z07O9nRQk6wrTdLR0AlS62AenhPesGfEArD)"
      R"(GiszSUPhampvsOKNIerT5yfTmhI66so0v7QwEf86YjSiEd0pKAFhVKVqsihs/sjoHso12QXJqDyeZQF6gQdLPSik)"
      R"(Uad1Jt5kCgOG131xlJtrKaFPM0y32936qZiftDIwImeROEHe1wRnfOIZTOcfQ2+tE2GPrAVFNmA4PDK629jR5HRW)"
      R"(3ndOEK8FenxdIp6sLJZnNnp8PODL3ZNY8AeyICZT89qE5N+QOloEYnEEVL4eYpcfm7cEXcIoB5/P8FA0vPRrs4Ce)"
      R"(sYy9B7Yg=="})");
  EXPECT_EQ(load("a"), (Pairs{{"Alice", "P1"}, {"x\"y\\z/", "Q\t1"}}));
  EXPECT_EQ(load("b\n"), (Pairs{{"Zo\xc3\xab", "P\x01" "2"}}));
  // This conversation exists but has no pairs, as the plaintext below shows; loading it looks the
  // same as loading an unknown key.
  EXPECT_EQ(load("\xc3\xa9"), Pairs{});
  // The pair with the empty side is dropped, and the record keeps its place between "a" and the
  // accented key, because keys are ordered by their bytes.
  save("b\n", {{"Bob", "P2"}, {"", "x"}}, 40);
  // What that store wrote for the same save.
  EXPECT_EQ(plaintext(),
            R"({"version":1,"conversations":{"a":{"updated_at_ms":10,"mappings":[{"original":"Alice",)"
            R"("replacement":"P1"},{"original":"x\"y\\z/","replacement":"Q\t1"}]},"b\n":{"updated_at_ms":40,)"
            "\"mappings\":[{\"original\":\"Bob\",\"replacement\":\"P2\"}]},"
            "\"\xc3\xa9\":{\"updated_at_ms\":30,\"mappings\":[]}}}");
}

TEST_F(ConversationStoreTest, ASaveLeavesTheBytesOfEveryOtherConversation) {
  StorePlaintext full;
  for (int i = 0; i < 200; ++i) {
    full.conversations[numbered("c", i, 3)] =
        ConversationRecord{1000u + i, {{numbered("name", i), numbered("P", i)}, {"Zo\xc3\xab \"q\"\x01", "E\t1"}}};
  }
  ASSERT_TRUE(store().write_store(full).has_value());
  const std::string before = plaintext();

  save("c100", {{"new", "N"}}, 5000);
  const std::string after = plaintext();
  // Both offsets are positions in `before`. `begin` holds for `after` too, since nothing ahead of
  // c100 moves. The part from `end` on shifts when the new member has another length, so it is
  // compared as a suffix.
  const auto begin = before.find(R"("c100":)"), end = before.find(R"(,"c101":)");
  EXPECT_EQ(after.substr(0, begin), before.substr(0, begin));
  EXPECT_TRUE(after.ends_with(before.substr(end)));
  full.conversations["c100"] = ConversationRecord{5000, {{"new", "N"}}};
  EXPECT_EQ(after, write_store_plaintext_json(full));

  // "d" sorts after every "c" key, so it is appended at the end. c000 still has the lowest time,
  // 1000, and c100 was stamped 5000 by the save above.
  save("d", {{"n", "N"}}, 6000);  // the 201st: the oldest goes
  full.conversations.erase("c000");
  full.conversations["d"] = ConversationRecord{6000, {{"n", "N"}}};
  EXPECT_EQ(plaintext(), write_store_plaintext_json(full));
}

// Every change must give what reading the whole plaintext, changing the records and
// writing them all gives: the same plaintext, or the same error with the vault untouched.
TEST_F(ConversationStoreTest, ChangesMatchAWholeReadAndRewriteOfAnyPlaintext) {
  // The first two texts are in the writer's own form; the second holds the conversation that
  // "clear" removes, the one that "save" replaces, and a key with escapes. Among the unreadable
  // ones, 18446744073709551616 is 2^64, one more than a 64-bit time can hold, and 01 is not a JSON
  // number.
  const std::string texts[] = {
      R"({"version":1,"conversations":{}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[{"original":"x","replacement":"X"}]},)"
      R"("b":{"updated_at_ms":2,"mappings":[]},"c\u0001\"\\":{"updated_at_ms":3,"mappings":[]}}})",
      // Read as the same store, but not as the writer writes it.
      R"({ "version": 1, "conversations": { "a": { "updated_at_ms": 1, "mappings": [] } } })",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[]}}} )",
      R"({"version":7,"conversations":{"a":{"updated_at_ms":1,"mappings":[]}}})",
      R"({"conversations":{"a":{"updated_at_ms":1,"mappings":[]}},"version":1})",
      R"({"version":1,"conversations":{"a":{"mappings":[],"updated_at_ms":1}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[{"replacement":"X","original":"x"}]}}})",
      R"({"version":1,"x":0,"conversations":{"a":{"updated_at_ms":1,"x":0,)"
      R"("mappings":[{"original":"x","replacement":"X","x":0}]}}})",
      R"({"version":1,"conversations":{"c":{"updated_at_ms":3,"mappings":[]},"a":{"updated_at_ms":1,"mappings":[]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[]},"a":{"updated_at_ms":2,"mappings":[]}}})",
      R"({"version":1,"conversations":{"a\/\u0041":{"updated_at_ms":1,)"
      R"("mappings":[{"original":"\u00e9\ud83d\ude00","replacement":"\u000a\u001F"}]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":-0,"mappings":[]}}})",
      // Not readable.
      R"({"version":1,"conversations":{"a":{"updated_at_ms":01,"mappings":[]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1.0,"mappings":[]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":18446744073709551616,"mappings":[]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[{"original":"x"}]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":{}}}})",
      R"({"version":1,"conversations":{"a":[]}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[{"original":"\ud800","replacement":"X"}]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[{"original":")" "\t"
      R"(","replacement":"X"}]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[{"original":")" "\xc3"
      R"(","replacement":"X"}]}}})",
      R"({"version":1,"conversations":{")" "\xff" R"(":{"updated_at_ms":1,"mappings":[]}}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[]}})",
      R"({"version":1,"conversations":{"a":{"updated_at_ms":1,"mappings":[]}}}})",
      R"([])",
  };
  using Count = std::expected<std::uint32_t, ConversationStoreError>;
  // The same change made twice: `run` performs it on the vault through the store, `apply` performs
  // it on a decoded plaintext in memory and returns the count the store should report.
  struct Change {
    std::string name;
    std::function<Count()> run;
    std::function<std::uint32_t(StorePlaintext&)> apply;
  };
  const Change changes[] = {
      {"save",
       [&]() -> Count {
         const auto saved = store().save_mappings("b", {{"n", "N"}}, 50);
         if (!saved) return std::unexpected(saved.error());
         // save_mappings reports no count, so both sides of this case use 0 to fit the shared
         // comparison.
         return 0u;
       },
       [](StorePlaintext& p) {
         p.conversations.insert_or_assign("b", ConversationRecord{50, {{"n", "N"}}});
         return 0u;
       }},
      {"clear", [&] { return store().clear_conversation("a"); },
       [](StorePlaintext& p) { return static_cast<std::uint32_t>(p.conversations.erase("a")); }},
      {"clear all", [&] { return store().clear_all(); },
       [](StorePlaintext& p) { return static_cast<std::uint32_t>(std::exchange(p.conversations, {}).size()); }},
  };
  for (const auto& text : texts) {
    for (const auto& change : changes) {
      // Sealed anew for every change, because the change before it may have rewritten the vault.
      seal(text);
      const std::string vault = read_bytes(paths_.vault_path);
      // The expected outcome comes from decoding the whole text, error message included, so the
      // changes must agree with read_store_plaintext_json on what is readable as well as on the
      // result.
      auto expected = read_store_plaintext_json(text);
      const Count got = change.run();
      if (!expected) {
        ASSERT_FALSE(got.has_value()) << change.name << " of " << text;
        EXPECT_EQ(got.error().display(), "conversation store JSON error: " + expected.error())
            << change.name << " of " << text;
        // Every write uses a fresh nonce, so even a rewrite of the same plaintext would alter
        // these bytes.
        EXPECT_EQ(read_bytes(paths_.vault_path), vault);
        continue;
      }
      const std::uint32_t count = change.apply(*expected);
      ASSERT_TRUE(got.has_value()) << change.name << " of " << text << ": " << got.error().display();
      EXPECT_EQ(*got, count) << change.name << " of " << text;
      // The result is in the writer's form whatever the input looked like. Clearing "a" from the
      // version 7 text, for example, counts 1 and leaves {"version":1,"conversations":{}}.
      EXPECT_EQ(plaintext(), write_store_plaintext_json(*expected)) << change.name << " of " << text;
    }
  }
}

TEST_F(ConversationStoreTest, EverySaveUsesAFreshNonceUnderTheSameKey) {
  save("k", {{"a", "P1"}}, 10);
  const std::string first = read_bytes(paths_.vault_path), key = read_bytes(paths_.key_path);
  // Same pairs and same time give the same plaintext, so with an unchanged key only a new nonce
  // can make the two files differ.
  save("k", {{"a", "P1"}}, 10);
  const std::string second = read_bytes(paths_.vault_path);
  EXPECT_NE(first, second);
  EXPECT_EQ(read_bytes(paths_.key_path), key);
  EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}}));
  // Each envelope carries its own nonce, so the earlier file still opens under the same key.
  write_bytes(paths_.vault_path, first);
  EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}}));
}

TEST_F(ConversationStoreTest, ReadsKeyFilesStrictly) {
  save("k", {{"a", "P1"}}, 10);
  const std::string key = read_bytes(paths_.key_path);
  struct Case {
    std::string key_file;
    std::string error;  // empty: the pairs load
  };
  // Blanks around the key are ignored, but not inside it: the line feed put at offset 20 is
  // reported as byte 10. Cutting the 44th character removes the padding. An empty file decodes to
  // 0 bytes and so fails on length, while 32 bytes of "k" have the right length and fail only when
  // the vault is opened with them.
  const Case cases[] = {
      {key + "\n", ""},
      {" \t" + key + "\r\n", ""},
      {key.substr(0, 43), "conversation store base64 error: Invalid padding"},
      {key.substr(0, 20) + "\n" + key.substr(20), "conversation store base64 error: Invalid byte 10, offset 20."},
      {base64_encode(std::string(16, 'k')), "conversation store key must decode to 32 bytes"},
      {base64_encode(std::string(33, 'k')), "conversation store key must decode to 32 bytes"},
      {"", "conversation store key must decode to 32 bytes"},
      {base64_encode(std::string(32, 'k')), "conversation store encryption error"},
      {"\xff", "conversation store I/O error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_bytes(paths_.key_path, c.key_file);
    if (c.error.empty()) {
      EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}})) << c.key_file;
    } else {
      EXPECT_EQ(load_error("k"), c.error) << c.key_file;
    }
  }
}

TEST_F(ConversationStoreTest, MissingKeyBesideAVaultIsAnEncryptionError) {
  save("k", {{"a", "P1"}}, 10);
  fs::remove(paths_.key_path);
  // The load creates a new random key, which cannot open a vault sealed under the lost one.
  EXPECT_EQ(load_error("k"), "conversation store encryption error");
  EXPECT_EQ(read_bytes(paths_.key_path).size(), 44u);
  EXPECT_EQ(mode_of(paths_.key_path), 0600u);
  // The second load finds the key file that the first one wrote and fails in the same way; the
  // vault stays unreadable until the old key is put back.
  EXPECT_EQ(load_error("k"), "conversation store encryption error");
}

TEST_F(ConversationStoreTest, AnotherEnvelopeVersionReadsAsEmptyAndIsReplaced) {
  save("old", {{"a", "P1"}}, 10);
  auto doc = envelope();
  doc["version"] = 2;
  write_bytes(paths_.vault_path, doc.dump());
  EXPECT_EQ(load("old"), Pairs{});
  // The save starts from an empty store, because the version 2 envelope reads as one, so "old" is
  // gone afterwards instead of being carried over.
  save("new", {{"b", "P2"}}, 20);
  EXPECT_EQ(envelope().at("version"), 1);
  const auto conversations = read().conversations;
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_TRUE(conversations.contains("new"));
}

TEST_F(ConversationStoreTest, DamagedVaultsFailWithoutBeingWritten) {
  save("k", {{"a", "P1"}}, 10);
  const json good = envelope();
  // Flips one bit and encodes again, so the envelope is still valid JSON and base64 of the same
  // length, and only the authentication of the ciphertext can notice the damage.
  const auto flip_ciphertext = [](json& e) {
    auto bytes = *base64_decode(e["ciphertext"].get<std::string>());
    bytes[3] = static_cast<char>(bytes[3] ^ 0x20);
    e["ciphertext"] = base64_encode(bytes);
  };
  struct Case {
    std::function<void(json&)> damage;
    std::string error;  // a matches() pattern; empty: the pairs load
  };
  // Each error belongs to one stage: reading the envelope, decoding base64, then opening the seal.
  // 4294967296 is 2^32, one more than the version field can hold. "8 bytes!" is valid base64 but
  // shorter than the 12-byte nonce, and "too short" has 9 bytes, fewer than the 16-byte tag alone.
  const Case cases[] = {
      {[](json& e) { e["comment"] = "extra members are ignored"; }, ""},
      {[](json& e) { e.erase("ciphertext"); }, "conversation store JSON error: missing field `ciphertext`"},
      {[](json& e) { e.erase("nonce"); }, "conversation store JSON error: missing field `nonce`"},
      {[](json& e) { e.erase("version"); }, "conversation store JSON error: missing field `version`"},
      {[](json& e) { e["version"] = "1"; },
       "conversation store JSON error: invalid type: string*`version`"},
      {[](json& e) { e["version"] = 4294967296u; },
       "conversation store JSON error: invalid value: *u32 for field `version`"},
      {[](json& e) { e = json::array({e}); },
       "conversation store JSON error: invalid type: sequence, expected struct StoreEnvelope"},
      {[](json& e) { e["nonce"] = "%AAA"; }, "conversation store base64 error: Invalid byte 37, offset 0."},
      {[](json& e) { e["nonce"] = base64_encode("8 bytes!"); }, "conversation store encryption error"},
      {[](json& e) { e["ciphertext"] = base64_encode("too short"); }, "conversation store encryption error"},
      {flip_ciphertext, "conversation store encryption error"},
  };
  for (const auto& c : cases) {
    json damaged = good;
    c.damage(damaged);
    const std::string bytes = damaged.dump();
    write_bytes(paths_.vault_path, bytes);
    if (c.error.empty()) {
      EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}}));
      continue;
    }
    EXPECT_PRED2(matches, c.error, load_error("k"));
    // A save has to read the old vault first, so it must fail with the load's error. Treating the
    // damaged vault as empty would replace it and lose the other conversations.
    const auto saved = store().save_mappings("k", {{"b", "P2"}}, 20);
    ASSERT_FALSE(saved.has_value());
    EXPECT_PRED2(matches, c.error, saved.error().display());
    EXPECT_EQ(read_bytes(paths_.vault_path), bytes);
  }
}

TEST_F(ConversationStoreTest, ClearsCountAndAlwaysRewrite) {
  const auto cleared_on_empty = store().clear_all();
  // Comparing the std::expected directly with a number also fails when the call returned an error,
  // so no separate has_value() check is needed.
  EXPECT_EQ(cleared_on_empty, 0u);
  EXPECT_TRUE(fs::exists(paths_.vault_path));
  EXPECT_TRUE(fs::exists(paths_.key_path));

  save("a", {{"x", "P1"}}, 1);
  save("b", {{"y", "P2"}}, 2);
  save("c", {{"z", "P3"}}, 3);
  const std::string before = read_bytes(paths_.vault_path);
  EXPECT_EQ(store().clear_conversation("unknown"), 0u);
  // Nothing was removed, yet the file differs, because the rewrite seals the same plaintext under
  // a new nonce.
  EXPECT_NE(read_bytes(paths_.vault_path), before);
  EXPECT_EQ(store().clear_conversation("b"), 1u);
  EXPECT_EQ(load("b"), Pairs{});
  EXPECT_EQ(load("a"), (Pairs{{"x", "P1"}}));
  EXPECT_EQ(store().clear_all(), 2u);
  EXPECT_EQ(store().clear_all(), 0u);
  EXPECT_EQ(read().conversations.size(), 0u);
}

TEST_F(ConversationStoreTest, CreatesMissingDirectories) {
  // Vault and key lie under different missing parents, one of them two levels deep, so each path
  // needs its own directories created.
  paths_ = {root_ / "a" / "b" / "vault.enc", root_ / "keys" / "vault.key"};
  save("k", {{"a", "P1"}}, 10);
  EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}}));
}

TEST_F(ConversationStoreTest, NewFilesArePrivateAndReplacedFilesKeepTheirMode) {
  // With a umask of 0 nothing is masked out, so 0600 below must come from the store itself. The
  // umask belongs to the whole process and is put back right after the save.
  const mode_t old_umask = ::umask(0);
  save("k", {{"a", "P1"}}, 10);
  ::umask(old_umask);
  EXPECT_EQ(mode_of(paths_.vault_path), 0600u);
  EXPECT_EQ(mode_of(paths_.key_path), 0600u);
  EXPECT_EQ(mode_of(paths_.vault_path.parent_path()), 0777u);  // directories follow the umask

  // A mode that differs from the 0600 of new files shows whether the replacement takes over the
  // old file's permissions.
  fs::permissions(paths_.vault_path, fs::perms(0640));
  save("k", {{"b", "P2"}}, 20);
  EXPECT_EQ(mode_of(paths_.vault_path), 0640u);
}

TEST_F(ConversationStoreTest, AFailedWriteLeavesThePreviousVaultWhole) {
  save("a", {{"x", "P1"}}, 1);
  save("b", {{"y", "P2"}}, 2);
  const std::string before = read_bytes(paths_.vault_path);
  // Listed after successful saves, so it includes the vault, the key and the lock file, and
  // anything extra found later was left by the failed writes.
  const auto files = names_in(paths_.vault_path.parent_path());

  // Shares the files of the earlier saves. The key already exists, so the failure hits the vault,
  // which is longer than 64 bytes and therefore gets partly written first.
  const ConversationStore failing(paths_, &fill_up_after_part);
  const auto saved = failing.save_mappings("c", {{"z", "P3"}}, 3);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "conversation store I/O error: No space left on device (os error 28)");
  EXPECT_EQ(failing.clear_all().error(), saved.error());

  EXPECT_EQ(read_bytes(paths_.vault_path), before);
  EXPECT_EQ(names_in(paths_.vault_path.parent_path()), files);  // no temporary file left
  EXPECT_EQ(load("a"), (Pairs{{"x", "P1"}}));
  EXPECT_EQ(load("b"), (Pairs{{"y", "P2"}}));
}

TEST_F(ConversationStoreTest, AFailedFirstWriteLeavesOnlyTheLockFile) {
  const ConversationStore failing(paths_, &fill_up_after_part);
  EXPECT_FALSE(failing.save_mappings("c", {{"z", "P3"}}, 3).has_value());
  // A key must exist before anything can be sealed, and writing its 44 characters already fails.
  // Neither key nor vault appears, while the lock file stays because it is never removed.
  EXPECT_EQ(names_in(paths_.key_path.parent_path()), std::vector<std::string>{"conversation-vault.enc.lock"});
}

TEST_F(ConversationStoreTest, ShortWritesStillWriteEverything) {
  const ConversationStore trickling(paths_, &trickle);
  // At 7 bytes per call the 44-character key alone takes at least seven calls, so a writer that
  // ignored the returned count would leave a cut-off file.
  ASSERT_TRUE(trickling.save_mappings("k", {{"a", "P1"}}, 10).has_value());
  EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}}));
}

TEST_F(ConversationStoreTest, WritesThroughASymlinkedVault) {
  const fs::path real = root_ / "elsewhere" / "vault.enc";
  fs::create_directories(real.parent_path());
  fs::create_directories(paths_.vault_path.parent_path());
  // The link dangles at first: its target's directory exists but the target does not. The save
  // must create the target; renaming a new file onto the link would replace the link itself.
  fs::create_symlink(real, paths_.vault_path);
  save("k", {{"a", "P1"}}, 10);
  EXPECT_TRUE(fs::is_symlink(paths_.vault_path));
  EXPECT_TRUE(fs::exists(real));
  EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}}));
}

TEST_F(ConversationStoreTest, AReadOnlyDirectoryFailsWithoutDamage) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  save("k", {{"a", "P1"}}, 10);
  const fs::path dir = paths_.vault_path.parent_path();
  // 0500 still lets files in the directory be opened, but none be created or renamed, which
  // replacing the vault needs.
  fs::permissions(dir, fs::perms(0500));
  const auto saved = store().save_mappings("k", {{"b", "P2"}}, 20);
  // Restored before any assertion can leave the test, since the load below and the removal in
  // TearDown need a usable directory.
  fs::permissions(dir, fs::perms(0700));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "conversation store I/O error: Permission denied (os error 13)");
  EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}}));
}

TEST_F(ConversationStoreTest, RefusesVaultAndKeyFilesThatAreNotSmallRegularFiles) {
  // /dev/zero reports a size of 0 but never ends, so a size limit alone would let it through; the
  // check for a regular file has to catch it.
  const auto link_to_zero = [](const fs::path& path) {
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
  };
  // Pads with trailing blanks, which the key reader ignores, so the key itself stays valid and
  // only the file size decides: 4096 bytes load, 4097 are refused.
  const auto pad_key = [](const fs::path& path, std::size_t size) {
    std::string key = read_bytes(path);
    write_bytes(path, key.append(size - key.size(), ' '));
  };
  struct Case {
    std::string name;
    std::function<void(const ConversationStorePaths&)> damage;
    std::string error;  // empty: the pairs load
  };
  const Case cases[] = {
      {"vault links to /dev/zero", [&](const auto& p) { link_to_zero(p.vault_path); },
       "conversation store I/O error: vault file is not a regular file"},
      {"key links to /dev/zero", [&](const auto& p) { link_to_zero(p.key_path); },
       "conversation store I/O error: key file is not a regular file"},
      {"vault over the cap", [](const auto& p) { fs::resize_file(p.vault_path, kMaxVaultFileBytes + 1); },
       "conversation store I/O error: vault file is larger than 536870912 bytes"},
      {"key over the cap", [&](const auto& p) { pad_key(p.key_path, kMaxKeyFileBytes + 1); },
       "conversation store I/O error: key file is larger than 4096 bytes"},
      {"key at the cap", [&](const auto& p) { pad_key(p.key_path, kMaxKeyFileBytes); }, ""},
  };
  for (const auto& c : cases) {
    // Starts over with new files, because the store refuses to save over the ones the previous
    // case damaged. remove_all deletes a link and not what it points to.
    fs::remove_all(paths_.vault_path.parent_path());
    save("k", {{"a", "P1"}}, 10);
    c.damage(paths_);
    if (c.error.empty()) {
      EXPECT_EQ(load("k"), (Pairs{{"a", "P1"}})) << c.name;
      continue;
    }
    // Footprints stand in for contents here: reading a link to /dev/zero would never finish, and
    // the enlarged vault is over 512 MiB.
    const std::string vault = footprint(paths_.vault_path), key = footprint(paths_.key_path);
    EXPECT_EQ(load_error("k"), c.error) << c.name;
    const auto saved = store().save_mappings("k", {{"b", "P2"}}, 20);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().display(), c.error) << c.name;
    EXPECT_EQ(footprint(paths_.vault_path), vault) << c.name;
    EXPECT_EQ(footprint(paths_.key_path), key) << c.name;
  }
}

TEST_F(ConversationStoreTest, EveryOperationGivesUpOnAVaultLockThatStaysHeld) {
  save("k", {{"a", "P1"}}, 10);
  const std::string before = read_bytes(paths_.vault_path);
  // A vault must exist by now, or the load below would return without asking for the lock. The
  // holder is this same process, so two acquisitions must exclude each other within one process
  // too.
  auto held = FileLock::acquire(store().lock_path(), 0ms);
  ASSERT_TRUE(held.has_value());

  // 50 ms instead of the default 5 seconds, which the four cases below would each wait out in
  // full.
  const ConversationStore impatient(paths_, nullptr, 50ms);
  const auto error_of = [](const auto& result) { return result ? "no error" : result.error().display(); };
  struct Case {
    std::string name;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"load", [&] { return error_of(impatient.load_mappings("k")); }},
      {"save", [&] { return error_of(impatient.save_mappings("k", {{"b", "P2"}}, 20)); }},
      {"clear", [&] { return error_of(impatient.clear_conversation("k")); }},
      {"clear all", [&] { return error_of(impatient.clear_all()); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), "conversation store I/O error: timed out waiting for the vault lock") << c.name;
  }
  EXPECT_EQ(read_bytes(paths_.vault_path), before);
}

TEST_F(ConversationStoreTest, AnOperationWaitingForTheVaultLockGoesOnWhenItIsReleased) {
  save("k", {{"a", "P1"}}, 10);
  // Kept in an optional so that the other thread can release the lock by destroying it, while this
  // thread is blocked inside save().
  std::optional<FileLock> held(*FileLock::acquire(store().lock_path(), 0ms));
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    held.reset();
  });
  save("k", {{"b", "P2"}}, 20);
  // Always reached, since a failed assertion in save() returns only from that helper; destroying a
  // thread that is still joinable would end the whole program.
  release.join();
  EXPECT_EQ(load("k"), (Pairs{{"b", "P2"}}));
}

TEST_F(ConversationStoreTest, EveryChangeRemovesTempFilesThatKilledWritersLeft) {
  save("k", {{"a", "P1"}}, 10);
  const fs::path dir = paths_.vault_path.parent_path();
  // Taken after a save, so the lock file belongs to the expected listing.
  const auto kept = names_in(dir);
  struct Case {
    std::string name;
    std::function<bool()> change;
  };
  const Case cases[] = {
      {"save", [&] { return store().save_mappings("k", {{"a", "P1"}}, 10).has_value(); }},
      {"clear", [&] { return store().clear_conversation("other").has_value(); }},
      {"clear all", [&] { return store().clear_all().has_value(); }},
  };
  for (const auto& c : cases) {
    // One leftover for each of the two files, since every change must clean up after both, even
    // the "clear" case, which finds no conversation to remove. The content is an envelope cut off
    // in the middle.
    for (const char* name : {".conversation-vault.enc.tmp-Ab12Cd", ".conversation-vault.key.tmp-Ab12Cd"}) {
      write_bytes(dir / name, "{\"version\":1,\"nonc");
    }
    ASSERT_TRUE(c.change()) << c.name;
    EXPECT_EQ(names_in(dir), kept) << c.name;
  }
}

TEST(StorePlaintextJson, WhatTheWriterWritesSplitsIntoItsConversations) {
  StorePlaintext store;
  // An empty store must give an empty list and not an empty optional, which would mean that the
  // text is not in the writer's form.
  ASSERT_EQ(split_store_plaintext_json(write_store_plaintext_json(store)), std::vector<StoredConversation>{});
  store.conversations["a"] = {0, {}};
  store.conversations["b \"q\" \\ /"] = {18446744073709551615u, {{"Zo\xc3\xab \xf0\x9f\x98\x80", "P1"}}};
  // The length is given because the key contains a zero byte, at which the literal would otherwise
  // end. The pairs with empty or equal sides show that the writer writes what it is given, without
  // normalising.
  store.conversations[std::string("c\0\x01\x1f\b\f\n\r\t\x7f", 10)] = {10, {{"", ""}, {"x", "x"}}};
  store.conversations["\xc3\xa9"] = {7, {{"a\tb", "c\"d"}, {"e", "f"}}};
  // The members found by the split are views into this string, so it has to outlive them.
  const std::string text = write_store_plaintext_json(store);
  const auto split = split_store_plaintext_json(text);
  ASSERT_TRUE(split.has_value()) << text;
  ASSERT_EQ(split->size(), store.conversations.size());
  auto it = store.conversations.begin();
  for (const auto& c : *split) {
    const auto& [key, record] = *it++;
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.updated_at_ms, record.updated_at_ms);
    // Puts the member between the header and the closing braces of a store of its own. The result
    // equals the writer's output for that one conversation only if the member covers its key and
    // record exactly, with no comma from its neighbours.
    std::string alone = R"({"version":1,"conversations":{)";
    EXPECT_EQ(write_store_plaintext_json(StorePlaintext{1, {{key, record}}}), alone.append(c.member).append("}}"));
  }
}

TEST(StorePlaintextJson, RequiresEveryNamedMember) {
  struct Case {
    std::string text;
    std::string error;  // a matches() pattern; empty: reads
  };
  // The first case has version 7 and unknown members at both levels: it still reads, and the
  // version comes back as 1. The others each lack one named member or give it a type or value that
  // does not fit.
  const Case cases[] = {
      {R"({"version":7,"conversations":{"k":{"updated_at_ms":1,"mappings":[],"x":0}},"x":0})", ""},
      {R"({"conversations":{}})", "missing field `version`"},
      {R"({"version":-1,"conversations":{}})", "invalid type: *u32 for field `version`"},
      {R"({"version":1})", "missing field `conversations`"},
      {R"({"version":1,"conversations":[]})", "invalid type: sequence, expected a map"},
      {R"({"version":1,"conversations":{"k":{"mappings":[]}}})", "missing field `updated_at_ms`"},
      {R"({"version":1,"conversations":{"k":{"updated_at_ms":1}}})", "missing field `mappings`"},
      {R"({"version":1,"conversations":{"k":{"updated_at_ms":1.5,"mappings":[]}}})",
       "invalid type: floating point*u64 for field `updated_at_ms`"},
  };
  for (const auto& c : cases) {
    const auto read = read_store_plaintext_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->version, 1u);
      EXPECT_EQ(read->conversations.at("k"), (ConversationRecord{1, {}}));
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_PRED2(matches, c.error, read.error());
    }
  }
}

}  // namespace
}  // namespace zerav
