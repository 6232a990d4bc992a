/*
 * Checks that streamed answers get their originals back wherever the chunks are cut, and that text
 * is held back exactly as long as it must be. Hand-written cases state the expected output and
 * held text; random ones run StreamRestorer beside PlainScanRestorer on one vault and compare
 * their replacements, output and held text. Pairs go into the vault before a restorer is built
 * from it or told of them through update(); chunks then pass through process_chunk(), and finish()
 * ends an answer. Random generators start from fixed seeds, so a failing case can be run again.
 */
#include "restore/stream_restorer.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "restore/plain_scan_restorer.h"

namespace zerav {
namespace {

// A pair to put into a vault. With `restore` false the vault gets the pair but the restorer must
// leave its replacement as it stands; the default lets the tables below write just two strings.
struct Store {
  std::string original;
  std::string fake;
  bool restore = true;
};

// Stores in list order, which matters when a replacement occurs twice: the later pair decides its
// original and whether it is restored.
void store_all(SessionVault& vault, const std::vector<Store>& stores) {
  for (const auto& s : stores) {
    vault.store_mapping_with_restore(s.original, s.fake, EntityCategory::Person, s.restore);
  }
}

// `expected` needs one entry per chunk, an empty string where all is held, because the outputs are
// compared as a whole vector.
struct ChunkCase {
  const char* name;
  std::vector<Store> stores;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;  // one output per chunk
  std::string pending;                // held after the last chunk
};

// finish() is not called here, so `pending` shows what a chunk left behind. With "ab" for 1 and
// "ba" for 2, "abba" gives "12"; then "bab" gives "2" and holds "b", which could still become
// "ba". With "abcdef" and "abc", "abcde" is held whole; the "x" after it rules out the longer one,
// so "abc" is restored and "dex" follows as it stands.
TEST(StreamRestorerTest, RestoresChunkByChunk) {
  const std::vector<Store> name_pair = {{"Jane Doe", "Mary Major"}, {"Jane", "Mary"}};
  const std::vector<Store> eight = {{"Alice Smith", "Mallory8"}};
  const std::vector<Store> shared_start = {{"Kate", "Robby"}, {"Joe", "Robb"}};
  const std::vector<ChunkCase> cases = {
      {"nothing restorable: every chunk back at once", {{"A", "Mary", false}},
       {"Mary is he", "re, Ma"}, {"Mary is he", "re, Ma"}, ""},
      {"empty vault", {}, {"Ma", "ry"}, {"Ma", "ry"}, ""},
      {"only an empty replacement: it never matches", {{"A", ""}}, {"x", ""}, {"x", ""}, ""},
      {"an empty replacement beside a real one", {{"A", ""}, {"B", "F"}}, {"xFx"}, {"xBx"}, ""},
      {"replacement cut by a chunk boundary", eight, {"Hello Mallo", "ry8, bye"},
       {"Hello ", "Alice Smith, bye"}, ""},
      {"a chunk that only begins a replacement", eight, {"Mal", "lory8"}, {"", "Alice Smith"}, ""},
      {"answer ending inside a replacement keeps it back", eight, {"See you, Mall"},
       {"See you, "}, "Mall"},
      {"held text that turns out not to be a replacement", eight, {"a Mallo", "w b"},
       {"a ", "Mallow b"}, ""},
      {"longer one held although the shorter is complete: it completes", shared_start,
       {"Robb", "y!"}, {"", "Kate!"}, ""},
      {"longer one held although the shorter is complete: it does not", shared_start,
       {"Robb", " and"}, {"", "Joe and"}, ""},
      {"a longer one already contradicted does not block", shared_start, {"Robbx"}, {"Joex"}, ""},
      {"contradicted only by the next chunk", {{"X", "abcdef"}, {"Y", "abc"}}, {"abcde", "x"},
       {"", "Ydex"}, ""},
      {"full name restored whole, given name elsewhere", name_pair,
       {"Mary Major met Mary Mason."}, {"Jane Doe met Jane Mason."}, ""},
      {"inside longer words", {{"Brown", "Smith"}}, {"Smithson and McSmith"},
       {"Brownson and McBrown"}, ""},
      {"other letter case is left alone", name_pair, {"MARY MAJOR and mary"},
       {"MARY MAJOR and mary"}, ""},
      {"multi-byte characters pass whole", {{"Ana", "Zoë"}, {"Kim", "😀x"}},
       {"café Zo", "ë😀 naïve 😀", "x😀!"}, {"café ", "Ana😀 naïve ", "Kim😀!"}, ""},
      {"replacements back to back", {{"1", "ab"}, {"2", "ba"}}, {"abba", "bab"}, {"12", "2"}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionVault vault;
    store_all(vault, c.stores);
    StreamRestorer restorer(vault);
    std::vector<std::string> outputs;
    for (const auto& chunk : c.chunks) outputs.push_back(restorer.process_chunk(chunk, vault));
    EXPECT_EQ(outputs, c.expected);
    EXPECT_EQ(restorer.pending(), c.pending);
  }
}

// At the end nothing can grow any more, so a complete shorter replacement inside the held text
// must be restored. "Morgan Sul" is held as a beginning of "Morgan Sullivan"; finish() turns its
// "Morgan" into "Sam" and leaves " Sul". In "x Mor", "gan Mo" the second chunk settles "Morgan"
// but holds "Mo", which finish() restores to "Bo".
TEST(StreamRestorerTest, FinishReturnsWhatWasHeldRestored) {
  const std::vector<Store> names = {{"Alex Kim", "Morgan Sullivan"}, {"Sam", "Morgan"}, {"Bo", "Mo"}};
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string shown;  // the outputs of every chunk and of finish, joined
  };
  const Case cases[] = {
      {"an answer ending with the start of a replacement", {"Best regards, Morgan Sul"},
       "Best regards, Sam Sul"},
      {"the shorter replacement completes at the end", {"Best regards, Morg", "an"}, "Best regards, Sam"},
      {"held text with a shorter one and a partial rest", {"x Mor", "gan Mo"}, "x Sam Bo"},
      {"nothing held", {"Morgan Sullivan!"}, "Alex Kim!"},
      {"an empty answer", {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionVault vault;
    store_all(vault, names);
    StreamRestorer restorer(vault);
    std::string shown;
    for (const auto& chunk : c.chunks) shown += restorer.process_chunk(chunk, vault);
    shown += restorer.finish(vault);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(restorer.pending(), "");
    // A second finish() must give nothing, or held text would be shown twice.
    EXPECT_EQ(restorer.finish(vault), "");
  }
}

TEST(StreamRestorerTest, SnapshotsReplacementsLongestFirstWithoutEmpty) {
  SessionVault vault;
  store_all(vault, {{"A", "bb"}, {"B", "cccc"}, {"C", ""}, {"D", "a"}, {"E", "dd", false}});
  StreamRestorer restorer(vault);
  EXPECT_EQ(restorer.fakes(), (std::vector<std::string>{"cccc", "bb", "a"}));

  // Stored after the restorer was built and without update(), so "zz" is no replacement for it and
  // passes unchanged, while "a" still becomes "D".
  vault.store_mapping_with_restore("Late", "zz", EntityCategory::Person, true);
  EXPECT_EQ(restorer.process_chunk("zz a", vault), "zz D");
}

TEST(StreamRestorerTest, LooksOriginalsUpAtEachChunk) {
  SessionVault vault;
  store_all(vault, {{"Jane", "Mary"}, {"Paris", "Lyon"}});
  std::unordered_map<std::string, StreamRestorer> restorers;
  // The restorer is moved into the map, so its index and its state have to survive a move.
  restorers.insert_or_assign("s", StreamRestorer(vault));
  StreamRestorer& restorer = restorers.at("s");

  EXPECT_EQ(restorer.process_chunk("Mary in Ly", vault), "Jane in ");
  // No update() is needed when only the original changes: the set of replacements is the same, and
  // originals are asked for at each call. The "Ly" held from the chunk before still completes to
  // "Lyon".
  store_all(vault, {{"Janet", "Mary"}});
  EXPECT_EQ(restorer.process_chunk("on, Mary. ", vault), "Paris, Janet. ");
  // "Mary" is still among the restorer's replacements, but the vault no longer restores it, so the
  // match must come back as it stands.
  store_all(vault, {{"Other", "Mary", false}});
  EXPECT_EQ(restorer.process_chunk("Mary. ", vault), "Mary. ");

  // Emptying and refilling the vault must make remembered answers invalid: "Lyon" now gives
  // "Rome", not "Paris", and "Mary" has no original left.
  vault.destroy();
  store_all(vault, {{"Rome", "Lyon"}});
  EXPECT_EQ(restorer.process_chunk("Lyon with Mary", vault), "Rome with Mary");
  // Moving the vault takes the pairs along. The restorer remembers what a vault answered, and the
  // "Rome" it got from `moved` must not be used for the emptied `vault` in the next call.
  SessionVault moved = std::move(vault);
  EXPECT_EQ(restorer.process_chunk(" Lyon", moved), " Rome");
  EXPECT_EQ(restorer.process_chunk(" Lyon", vault), " Lyon");
}

// ---- The restorer against the plain scan, on random vaults, answers and chunkings ----

// NUL and a capital letter too: the screening treats ASCII bytes in blocks and checks
// ranges of first bytes.
const std::vector<std::string> kChars = {"a", "b", "c", " ", "é", "😀", std::string(1, '\0'), "Z"};
// Bytes that do not form whole characters; the two restorers must still agree on them.
const std::vector<std::string> kStrayBytes = {"\xC3", "\xA9", "\xF0\x9F", "\x80"};

// Makes the inputs of one random test case. All methods draw from the same generator, so adding,
// removing or reordering calls changes everything drawn afterwards for that seed. The numbers also
// depend on the standard library, since uniform_int_distribution does not prescribe how it maps
// the generator's output.
class RandomCase {
 public:
  // One seed in four allows up to 20 replacements, the others up to 7: seed 8 gives 20, seed 9
  // gives 7.
  RandomCase(std::uint32_t seed, bool stray)
      : rng_(seed), stray_(stray), max_fakes_(seed % 4 == 0 ? 20 : 7) {}

  std::string random_char() {
    if (stray_ && pick(6) == 0) return kStrayBytes[pick(kStrayBytes.size())];
    return kChars[pick(kChars.size())];
  }

  // One to `max_chars` characters, so never empty; `max_chars` must be at least 1. The length in
  // bytes can be larger: four emoji take 16 bytes.
  std::string random_text(std::size_t max_chars) {
    std::string s;
    for (std::size_t n = 1 + pick(max_chars); n > 0; --n) s += random_char();
    return s;
  }

  // Replacements that begin with, end with or contain one another, with equal lengths,
  // one-byte ones and now and then an empty one; sometimes enough of them that many
  // continue one beginning in different ways.
  std::vector<Store> random_stores() {
    std::vector<Store> stores;
    std::vector<std::string> fakes;
    for (std::size_t n = 1 + pick(max_fakes_); n > 0; --n) {
      std::string fake;
      // The first replacement has to be made afresh, as there is none to derive it from.
      if (fakes.empty() || pick(3) == 0) {
        fake = random_text(4);
      } else {
        const std::string& base = fakes[pick(fakes.size())];
        switch (pick(4)) {
          case 0: fake = base + random_char(); break;
          // The cut is made at any byte, so it can split a multi-byte character, leave nothing, or
          // keep all of `base` and so store the same replacement twice.
          case 1: fake = base.substr(0, pick(base.size() + 1)); break;
          case 2: fake = random_char() + base; break;
          // Same length as `base`, another ending: "abc" becomes "ab" and a new character. For an
          // empty `base`, size() - 1 wraps to npos, and substr gives an empty string, so the new
          // character stands alone.
          default: fake = base.substr(0, base.size() - 1) + random_char(); break;
        }
      }
      if (pick(12) == 0) fake.clear();
      fakes.push_back(fake);
      stores.push_back({random_text(3), fake, pick(5) != 0});
    }
    return stores;
  }

  // Mixes whole replacements, beginnings of them and single characters, so that matches, near
  // matches and held text all occur. `stores` must not be empty, since pick() needs a bound of at
  // least 1.
  std::string random_answer(const std::vector<Store>& stores, std::size_t pieces) {
    std::string answer;
    for (std::size_t n = 1 + pick(pieces); n > 0; --n) {
      const std::string& fake = stores[pick(stores.size())].fake;
      switch (pick(3)) {
        case 0: answer += fake; break;
        case 1: answer += fake.substr(0, pick(fake.size() + 1)); break;
        default: answer += random_char(); break;
      }
    }
    return answer;
  }

  // Pairs for refilling a destroyed vault: about half of the known replacements, some with another
  // original or no longer restored, and sometimes a new one. The result may be empty.
  std::vector<Store> random_subset(const std::vector<Store>& stores) {
    std::vector<Store> subset;
    for (const auto& s : stores) {
      if (pick(2) == 0) {
        subset.push_back({pick(2) ? s.original : random_text(2), s.fake, pick(4) != 0});
      }
    }
    if (pick(3) == 0) subset.push_back({"new", random_text(3)});
    return subset;
  }

  // What a later redaction stores: new replacements (some continuing or beginning known
  // ones), known ones that stop being restored, and known ones with another original.
  std::vector<Store> random_redaction(const std::vector<Store>& known) {
    std::vector<Store> stores;
    for (std::size_t n = 1 + pick(5); n > 0; --n) {
      // Drawn from all pairs known so far, so `known` must not be empty. Two entries of one
      // redaction may name the same replacement; the later one then holds.
      const Store& base = known[pick(known.size())];
      switch (pick(6)) {
        case 0: stores.push_back({random_text(2), random_text(4), pick(5) != 0}); break;
        case 1: stores.push_back({random_text(2), base.fake + random_char(), true}); break;
        case 2:
          stores.push_back({random_text(2), base.fake.substr(0, pick(base.fake.size() + 1)), true});
          break;
        case 3: stores.push_back({random_text(2), random_char() + base.fake, true}); break;
        case 4: stores.push_back({base.original, base.fake, false}); break;
        default: stores.push_back({random_text(2), base.fake, true}); break;
      }
    }
    return stores;
  }

  // Cuts at bytes, not characters, into pieces of 1 to 12 bytes, with an empty chunk put in front
  // of about one in ten. An empty answer gives no chunks, which leaves just finish() to compare.
  std::vector<std::string> random_chunks(const std::string& answer) {
    std::vector<std::string> chunks;
    for (std::size_t pos = 0; pos < answer.size();) {
      if (pick(10) == 0) chunks.emplace_back();
      const std::size_t n = 1 + pick(std::min<std::size_t>(answer.size() - pos, 12));
      chunks.push_back(answer.substr(pos, n));
      pos += n;
    }
    return chunks;
  }

  // A number from 0 to `bound` - 1. A `bound` of 0 would wrap around and allow the whole range of
  // size_t, so callers pass at least 1.
  std::size_t pick(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng_);
  }

 private:
  std::mt19937 rng_;
  bool stray_;
  std::size_t max_fakes_;
};

// Pairs that one redaction stores between two chunks; both restorers are told which
// replacements changed, and with `new_answer` both drop what they hold, as the daemon does.
struct Redaction {
  std::size_t at = 0;  // before this chunk; chunks.size() for before finish
  std::vector<Store> stores;
  bool new_answer = false;
};

// The views point into `stores`, which must outlive their use and stay unchanged meanwhile.
std::vector<std::string_view> fakes_of(const std::vector<Store>& stores) {
  std::vector<std::string_view> fakes;
  for (const auto& s : stores) fakes.push_back(s.fake);
  return fakes;
}

// Equal lengths come in byte order from StreamRestorer and in the vault's from the scan.
bool same_set(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Runs both restorers over the same chunks; before chunk `refill_at` the vault is
// destroyed and refilled with `refill`, which neither restorer is told about; before
// the chunks the redactions name, the vault changes and both restorers follow.
testing::AssertionResult same_as_plain_scan(const std::vector<Store>& stores,
                                            const std::vector<std::string>& chunks,
                                            std::size_t refill_at,
                                            const std::vector<Store>& refill,
                                            const std::vector<Redaction>& redactions = {}) {
  SessionVault vault;
  store_all(vault, stores);
  StreamRestorer fast(vault);
  PlainScanRestorer plain(vault);
  // Measured on the plain scan's replacements, so that the limit on held text does not rest on the
  // restorer under test.
  auto longest_fake = [&] {
    std::size_t longest = 0;
    for (const auto& f : plain.fakes()) longest = std::max(longest, f.size());
    return longest;
  };
  std::size_t longest = longest_fake();
  // The vault changes first, because update() asks it what holds now. The fast restorer is told
  // just the changed replacements, while the plain one reads the vault again. `longest` is
  // measured anew here but not after a refill, since a refill leaves both restorers' sets as they
  // were.
  auto redact_before = [&](std::size_t i) {
    for (const auto& r : redactions) {
      if (r.at != i) continue;
      store_all(vault, r.stores);
      fast.update(vault, fakes_of(r.stores));
      plain.update(vault);
      if (r.new_answer) {
        fast.discard_pending();
        plain.discard_pending();
      }
      longest = longest_fake();
    }
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // A `refill_at` of chunks.size() or more means no refill; callers use that to switch it off.
    if (i == refill_at) {
      vault.destroy();
      store_all(vault, refill);
    }
    redact_before(i);
    if (!same_set(fast.fakes(), plain.fakes())) {
      return testing::AssertionFailure() << "other replacements at chunk " << i;
    }
    const std::string expected = plain.process_chunk(chunks[i], vault);
    const std::string actual = fast.process_chunk(chunks[i], vault);
    // Equal output alone would not do: a restorer holding too much or too little could still agree
    // on this chunk and differ later.
    if (actual != expected || fast.pending() != plain.pending()) {
      return testing::AssertionFailure() << "chunk " << i << " '" << chunks[i] << "': got '"
                                         << actual << "' holding '" << fast.pending()
                                         << "', want '" << expected << "' holding '"
                                         << plain.pending() << "'";
    }
    // Held text is a proper beginning of some replacement, hence shorter than the longest: with
    // "Robby" as the longest, at most 4 bytes. Without replacements nothing may be held.
    if (!fast.pending().empty() && fast.pending().size() >= longest) {
      return testing::AssertionFailure() << "holds " << fast.pending().size() << " bytes";
    }
  }
  // Redactions placed after the last chunk take effect here, so finish() has to read held text
  // with the replacements of now.
  redact_before(chunks.size());
  const std::string expected = plain.finish(vault);
  const std::string actual = fast.finish(vault);
  if (actual != expected || !fast.pending().empty()) {
    return testing::AssertionFailure() << "finish: got '" << actual << "', want '" << expected << "'";
  }
  return testing::AssertionSuccess();
}

// Names the case in a failure message; "(kept)" marks pairs that are not to be restored.
std::string describe(const std::vector<Store>& stores, const std::string& answer) {
  std::string s = "answer '" + answer + "', fakes:";
  for (const auto& st : stores) s += " '" + st.fake + (st.restore ? "'" : "'(kept)");
  return s;
}

TEST(StreamRestorerTest, MatchesPlainScanForEveryCutOfShortAnswers) {
  for (std::uint32_t seed = 0; seed < 1500; ++seed) {
    RandomCase rc(seed, seed % 3 == 0);
    const auto stores = rc.random_stores();
    // Ten bytes leave at most 9 places to cut, hence at most 512 chunkings per seed.
    const std::string answer = rc.random_answer(stores, 4).substr(0, 10);
    const auto refill = rc.random_subset(stores);
    // There are never more chunks than bytes, save one empty chunk for an empty answer, so
    // answer.size() + 1 is out of reach and even seeds run without a refill.
    const std::size_t refill_at = seed % 2 ? rc.pick(answer.size() + 1) : answer.size() + 1;
    SCOPED_TRACE(describe(stores, answer));
    // Bit i of `cuts` set: a chunk ends after byte i.
    const std::size_t cut_points = answer.empty() ? 0 : answer.size() - 1;
    for (std::size_t cuts = 0; cuts < (std::size_t{1} << cut_points); ++cuts) {
      std::vector<std::string> chunks(1);
      for (std::size_t i = 0; i < answer.size(); ++i) {
        chunks.back() += answer[i];
        // For "abcd", `cuts` 5 (binary 101) gives "a", "bc", "d". The bit of the last byte is
        // never set, so no empty chunk trails.
        if (cuts >> i & 1) chunks.emplace_back();
      }
      ASSERT_TRUE(same_as_plain_scan(stores, chunks, refill_at, refill)) << "cuts " << cuts;
    }
  }
}

TEST(StreamRestorerTest, MatchesPlainScanOnLongAnswers) {
  for (std::uint32_t seed = 0; seed < 1500; ++seed) {
    RandomCase rc(seed + 100000, seed % 3 == 0);
    const auto stores = rc.random_stores();
    const std::string answer = rc.random_answer(stores, 40);
    const auto refill = rc.random_subset(stores);
    SCOPED_TRACE(describe(stores, answer));
    for (int round = 0; round < 20; ++round) {
      const auto chunks = rc.random_chunks(answer);
      const std::size_t refill_at = round % 2 ? rc.pick(chunks.size() + 1) : chunks.size();
      ASSERT_TRUE(same_as_plain_scan(stores, chunks, refill_at, refill)) << "round " << round;
    }
    // The whole answer as one chunk; the refill position 1 lies behind it, so the vault stays as
    // it was.
    ASSERT_TRUE(same_as_plain_scan(stores, {answer}, 1, refill));
  }
}

TEST(StreamRestorerTest, MatchesPlainScanWhenPairsChangeBetweenChunks) {
  for (std::uint32_t seed = 0; seed < 1500; ++seed) {
    RandomCase rc(seed + 200000, seed % 3 == 0);
    const auto stores = rc.random_stores();
    std::vector<Store> known = stores;
    std::vector<Redaction> redactions;
    for (std::size_t n = 1 + rc.pick(3); n > 0; --n) {
      Redaction r;
      r.stores = rc.random_redaction(known);
      r.new_answer = rc.pick(3) == 0;
      // Must come before the move below, which takes the pairs out of `r`. Extending `known` lets
      // later redactions change pairs of earlier ones.
      known.insert(known.end(), r.stores.begin(), r.stores.end());
      redactions.push_back(std::move(r));
    }
    // The answer uses replacements from before and after the redactions.
    const std::string answer = rc.random_answer(stores, 20) + rc.random_answer(known, 20);
    SCOPED_TRACE(describe(known, answer));
    for (int round = 0; round < 10; ++round) {
      const auto chunks = rc.random_chunks(answer);
      // Positions are drawn anew each round and independently, so the redactions may take effect
      // in another order than they were made.
      for (auto& r : redactions) r.at = rc.pick(chunks.size() + 1);
      ASSERT_TRUE(same_as_plain_scan(stores, chunks, chunks.size() + 1, {}, redactions)) << "round " << round;
    }
  }
}

// A long session: thousands of replacements sharing a few beginnings (so that some
// share their first four bytes by the thousand) come and go, redaction after
// redaction; the restorer must match a fresh one and the plain scan throughout.
TEST(StreamRestorerTest, FollowsLongSessionsOfChanges) {
  std::mt19937 rng(5);
  auto pick = [&](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng);
  };
  const std::vector<std::string> beginnings = {"ACCT-", "Mary", "Mar", "+1 555 ", "é😀", "x", "ab",
                                               "Zoë "};
  auto random_fake = [&] {
    // Some of one length and one beginning, as account numbers come.
    const bool fixed = pick(3) == 0;
    // "DE89 " with 3 or 4 digits allows 11,000 different replacements that share their first four
    // bytes, which fills one bucket of the index far beyond the others.
    std::string fake = fixed ? "DE89 " : beginnings[pick(beginnings.size())];
    for (std::size_t n = fixed ? 3 + pick(2) : pick(5); n > 0; --n) fake += static_cast<char>('0' + pick(10));
    return fake;
  };
  SessionVault vault;
  StreamRestorer restorer;
  std::size_t checked_answers = 0;
  for (int step = 0; step < 600; ++step) {
    // Growing, then shrinking almost to nothing, then growing again.
    const std::size_t removals_in_6 = step < 200 ? 1 : step < 400 ? 5 : 2;
    std::vector<Store> stores;
    const auto present = vault.all_fakes();
    // `present` is read once per step, so the same replacement can be drawn repeatedly and
    // update() also gets names that occur twice.
    for (std::size_t n = 1 + pick(60); n > 0; --n) {
      if (!present.empty() && pick(6) < removals_in_6) {
        const std::string fake(present[pick(present.size())]);
        stores.push_back({"orig " + fake, fake, false});
      } else {
        const std::string fake = random_fake();
        stores.push_back({"orig " + fake, fake, true});
      }
    }
    store_all(vault, stores);
    restorer.update(vault, fakes_of(stores));
    // The restorer that followed every change must hold the same set, in the same order, as one
    // built from the vault just now.
    ASSERT_EQ(restorer.fakes(), StreamRestorer(vault).fakes()) << "step " << step;
    if (step % 10 != 0 || vault.all_fakes().empty()) continue;
    std::string answer;
    // Asked for again, because store_all() changed the vault after `present` was read.
    const auto fakes = vault.all_fakes();
    for (int words = 0; words < 60; ++words) {
      const std::string_view fake = fakes[pick(fakes.size())];
      answer += pick(3) == 0 ? std::string(fake.substr(0, pick(fake.size() + 1))) : std::string(fake);
      answer += pick(2) == 0 ? " " : "";
    }
    PlainScanRestorer plain(vault);
    std::string expected;
    std::string actual;
    // Every fiftieth step uses chunks of up to 200 bytes, the other checked steps up to 16, so
    // both long scans and frequent holding occur.
    const std::size_t longest_chunk = step % 50 == 0 ? 200 : 16;
    for (std::size_t pos = 0; pos < answer.size();) {
      const std::size_t n = 1 + pick(longest_chunk);
      const std::string chunk = answer.substr(pos, n);
      expected += plain.process_chunk(chunk, vault);
      actual += restorer.process_chunk(chunk, vault);
      ASSERT_EQ(restorer.pending(), plain.pending()) << "step " << step;
      pos += n;
    }
    expected += plain.finish(vault);
    actual += restorer.finish(vault);
    ASSERT_EQ(actual, expected) << "step " << step;
    ++checked_answers;
  }
  // Answers are compared at most 60 times in 600 steps, and not while the vault is empty; this
  // makes sure that enough comparisons took place.
  EXPECT_GT(checked_answers, 40u);
}

TEST(StreamRestorerTest, StartsEmptyAndFollowsRedactions) {
  SessionVault vault;
  StreamRestorer restorer;
  // Without replacements nothing can grow, so "Ma" is not held; after the update below the same
  // text leaves "Ma" pending.
  EXPECT_EQ(restorer.process_chunk("Mary Ma", vault), "Mary Ma");
  store_all(vault, {{"Jane", "Mary"}});
  restorer.update(vault, std::vector<std::string_view>{"Mary"});
  EXPECT_EQ(restorer.process_chunk("Mary Ma", vault), "Jane ");
  EXPECT_EQ(restorer.pending(), "Ma");
  // Held text stays across an update, and is read with the replacements of now.
  store_all(vault, {{"Jane", "Mary", false}, {"Rome", "Mars"}});
  restorer.update(vault, std::vector<std::string_view>{"Mary", "Mars"});
  EXPECT_EQ(restorer.fakes(), (std::vector<std::string>{"Mars"}));
  EXPECT_EQ(restorer.pending(), "Ma");
  // The held "Ma" grows to "Mary", which is no longer restored and so comes out as it stands.
  EXPECT_EQ(restorer.process_chunk("ry, Mars", vault), "Mary, Rome");
  EXPECT_EQ(restorer.process_chunk(" Mar", vault), " ");
  restorer.discard_pending();
  EXPECT_EQ(restorer.finish(vault), "");
  // The last replacement gone: nothing to match, nothing held.
  store_all(vault, {{"Rome", "Mars", false}});
  restorer.update(vault, std::vector<std::string_view>{"Mars"});
  EXPECT_TRUE(restorer.fakes().empty());
  EXPECT_EQ(restorer.process_chunk("Mars Ma", vault), "Mars Ma");
}

TEST(StreamRestorerTest, UpdateTakesEverythingAgainWhenTheVaultChangedElsewhere) {
  SessionVault vault;
  store_all(vault, {{"Jane", "Mary"}});
  StreamRestorer restorer(vault);
  store_all(vault, {{"Paris", "Lyon"}, {"Rome", "Nice"}, {"none", ""}});
  // Names no change, so the new pairs can be noticed just by the vault's number of restorable
  // replacements differing from the restorer's. The empty replacement must still be left out.
  restorer.update(vault, {});
  EXPECT_EQ(restorer.fakes(), (std::vector<std::string>{"Lyon", "Mary", "Nice"}));
  EXPECT_EQ(restorer.process_chunk("Nice, Mary", vault), "Rome, Jane");
  vault.destroy();
  restorer.update(vault, {});
  EXPECT_TRUE(restorer.fakes().empty());
  EXPECT_EQ(restorer.process_chunk("Mary", vault), "Mary");
}

}  // namespace
}  // namespace zerav
