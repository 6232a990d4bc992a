/*
 * Checks the vault through its public interface: exact lookup, the state left by sequences of
 * stores, emptying, revisions and moves. Two helpers copy the vault's unordered views into sorted
 * containers, so that expectations can be compared as whole values. The store sequences are
 * table-driven, with a fresh vault for each case, and both maps are checked at the end of each.
 */
#include "vault/session_vault.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zerav {
namespace {

using Category = EntityCategory;

// Spelled out rather than `"x" + std::to_string(i)`, which trips a false -Wrestrict in g++ 12.
std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

// Copies the views into owned strings and sorts them, since the hash map's iteration order is not
// fixed.
std::vector<std::string> sorted_fakes(const SessionVault& vault) {
  std::vector<std::string> fakes;
  for (std::string_view f : vault.all_fakes()) fakes.emplace_back(f);
  std::sort(fakes.begin(), fakes.end());
  return fakes;
}

std::map<std::string, std::string> restorable(const SessionVault& vault) {
  std::map<std::string, std::string> out;
  // Dereferencing without a check relies on each listed replacement being found by get_original,
  // as both read the same map.
  for (std::string_view f : vault.all_fakes()) out.emplace(f, std::string(*vault.get_original(f)));
  return out;
}

TEST(SessionVaultTest, NewVaultFindsNothing) {
  SessionVault vault;
  EXPECT_EQ(vault.get_original("anything"), std::nullopt);
  EXPECT_EQ(vault.get_original(""), std::nullopt);
  EXPECT_TRUE(vault.all_fakes().empty());
  EXPECT_TRUE(vault.original_to_fake().empty());
}

TEST(SessionVaultTest, LookupIsByteExactAndBorrowsTheStoredOriginal) {
  SessionVault vault;
  vault.store_mapping_with_restore("Jane Doe", "Mary Major", Category::Person, true);

  auto found = vault.get_original("Mary Major");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "Jane Doe");
  // Equal data pointers show that the result is a view of the string held in the map; equal text
  // alone would also pass for a copy.
  EXPECT_EQ(found->data(), vault.fake_to_original().at("Mary Major").data());

  // Covers case, outer spaces, truncation and a no-break space (bytes C2 A0) in place of the plain
  // one; each must miss because keys are compared byte for byte.
  for (std::string_view near_miss :
       {"mary major", "MARY MAJOR", " Mary Major", "Mary Major ", "Mary", "Mary Majo",
        "Mary\xC2\xA0Major"}) {
    EXPECT_EQ(vault.get_original(near_miss), std::nullopt) << near_miss;
  }
}

struct Store {
  std::string original;
  std::string fake;
  Category category;
  bool restore;
};

// `restorable` is the expected reverse map and `by_original` the expected forward map once all
// stores have run in order. They can differ: a replacement may be gone from the first while an
// entry in the second still has its restore flag set.
struct SequenceCase {
  const char* name;
  std::vector<Store> stores;
  std::map<std::string, std::string> restorable;  // fake -> original
  std::map<std::string, VaultEntry> by_original;
};

// Order matters within a case. When A and then B are stored with F, F leads to B alone, yet A's
// entry still names F. When A is stored with F and then G, both lead back to A, but A's entry
// names only G.
TEST(SessionVaultTest, StoreSequences) {
  const std::vector<SequenceCase> cases = {
      {"later original takes over a shared replacement",
       {{"A", "F", Category::Person, true}, {"B", "F", Category::Email, true}},
       {{"F", "B"}},
       {{"A", {"F", true, Category::Person}}, {"B", {"F", true, Category::Email}}}},
      {"a non-restorable store of the same replacement ends its restoration",
       {{"A", "F", Category::Person, true}, {"B", "F", Category::Person, false}},
       {},
       {{"A", {"F", true, Category::Person}}, {"B", {"F", false, Category::Person}}}},
      {"an original replaced anew keeps its old replacement restorable",
       {{"A", "F", Category::Phone, true}, {"A", "G", Category::Phone, true}},
       {{"F", "A"}, {"G", "A"}},
       {{"A", {"G", true, Category::Phone}}}},
      {"a non-restorable pair is kept by original only",
       {{"A", "F", Category::Date, false}},
       {},
       {{"A", {"F", false, Category::Date}}}},
      {"restoring again after a non-restorable store",
       {{"A", "F", Category::Person, false}, {"B", "F", Category::Person, true}},
       {{"F", "B"}},
       {{"A", {"F", false, Category::Person}}, {"B", {"F", true, Category::Person}}}},
      {"an empty replacement is stored like any other",
       {{"A", "", Category::CodeSecret, true}},
       {{"", "A"}},
       {{"A", {"", true, Category::CodeSecret}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionVault vault;
    for (const auto& s : c.stores) {
      vault.store_mapping_with_restore(s.original, s.fake, s.category, s.restore);
    }
    EXPECT_EQ(restorable(vault), c.restorable);
    // The helper collects into a map, which would hide a replacement listed twice; comparing the
    // raw count catches that.
    EXPECT_EQ(vault.all_fakes().size(), c.restorable.size());
    std::map<std::string, VaultEntry> by_original(vault.original_to_fake().begin(),
                                                  vault.original_to_fake().end());
    EXPECT_EQ(by_original, c.by_original);
    // Replacements that were stored but should no longer lead back, or never did, must give
    // nothing when looked up directly.
    for (const auto& s : c.stores) {
      if (!c.restorable.contains(s.fake)) {
        EXPECT_EQ(vault.get_original(s.fake), std::nullopt);
      }
    }
  }
}

TEST(SessionVaultTest, DestroyEmptiesKeepsCapacityAndStaysUsable) {
  SessionVault vault;
  for (int i = 0; i < 100; ++i) {
    // Even numbers are restorable, so the forward map gets 100 entries and the reverse map 50,
    // "fake0" among them.
    vault.store_mapping_with_restore(numbered("orig", i), numbered("fake", i),
                                     Category::Person, i % 2 == 0);
  }
  const auto buckets = vault.fake_to_original().bucket_count();

  vault.destroy();
  EXPECT_TRUE(vault.all_fakes().empty());
  EXPECT_TRUE(vault.original_to_fake().empty());
  EXPECT_EQ(vault.get_original("fake0"), std::nullopt);
  // An unchanged bucket count shows that emptying kept the table, so refilling to the same size
  // needs no rehash.
  EXPECT_EQ(vault.fake_to_original().bucket_count(), buckets);

  // Reuses an original from before the emptying with a new replacement; "fake0" must stay unknown,
  // which shows that no old pair comes back with it.
  vault.store_mapping_with_restore("orig0", "other", Category::Email, true);
  EXPECT_EQ(vault.get_original("other"), "orig0");
  EXPECT_EQ(vault.get_original("fake0"), std::nullopt);
  EXPECT_EQ(sorted_fakes(vault), std::vector<std::string>{"other"});
}

TEST(SessionVaultTest, RevisionMarksEveryChange) {
  SessionVault a;
  SessionVault b;
  EXPECT_NE(a.revision(), b.revision());

  // Gathers a revision after each step, including a store that changes no pair. After sorting,
  // equal values would be neighbours, so adjacent_find reaching the end proves them all distinct.
  std::vector<std::uint64_t> seen = {a.revision(), b.revision()};
  a.store_mapping_with_restore("Jane", "Mary", Category::Person, true);
  seen.push_back(a.revision());
  a.store_mapping_with_restore("Jane", "Mary", Category::Person, true);  // same pair again
  seen.push_back(a.revision());
  a.destroy();
  seen.push_back(a.revision());
  a.store_mapping_with_restore("Jane", "Mary", Category::Person, true);
  seen.push_back(a.revision());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

  // A move keeps the pairs and their revision; the emptied source gets a new one.
  const std::uint64_t before = a.revision();
  SessionVault c = std::move(a);
  EXPECT_EQ(c.revision(), before);
  EXPECT_NE(a.revision(), before);
  EXPECT_EQ(a.get_original("Mary"), std::nullopt);
  EXPECT_EQ(c.get_original("Mary"), "Jane");
}

// Vaults are move-only, so this also shows that they can be held by value in a hash map, created
// by operator[] and moved out again.
TEST(SessionVaultTest, LivesInASessionTable) {
  std::unordered_map<std::string, SessionVault> sessions;
  sessions["s1"].store_mapping_with_restore("Jane", "Mary", Category::Person, true);
  // Adds "s2" to "s65", leaving "s1" untouched while the table grows around it.
  for (int i = 0; i < 64; ++i) sessions[numbered("s", i + 2)];  // forces rehashing

  SessionVault taken = std::move(sessions.at("s1"));
  // Destroys the moved-from vault; the pairs must survive because `taken` owns them now.
  sessions.erase("s1");
  EXPECT_EQ(taken.get_original("Mary"), "Jane");

  SessionVault other;
  other.store_mapping_with_restore("Old", "Gone", Category::Person, true);
  // The target already holds a pair, so this checks that move assignment drops the old contents
  // instead of merging them with the new.
  other = std::move(taken);
  EXPECT_EQ(other.get_original("Mary"), "Jane");
  EXPECT_EQ(other.get_original("Gone"), std::nullopt);
}

}  // namespace
}  // namespace zerav
