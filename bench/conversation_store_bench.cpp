// The conversation store at its limits (200 conversations of 500 pairs): one load and
// one save, beside the floor under both, reading, opening and parsing the vault alone.
// BM_RatiosToBaseline runs the three in turn and reports each operation's time over the
// baseline's in the same round, so a busy machine slows both sides of a ratio alike.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/conversation_store.h"
#include "daemon/gcm_siv.h"
#include "shared/base64.h"
#include "shared/json_reader.h"

namespace zerav {
namespace {

namespace fs = std::filesystem;

// Times the conversation store on one full vault in a temporary directory, which the four
// benchmarks share. The baseline reads, opens and parses the vault file by hand, while the others
// go through load_mappings and save_mappings on the same file. Saves go to that shared file, so
// whatever runs after them sees their result. The two name tables here, combined with counters,
// supply the stored pairs.
constexpr std::array<const char*, 8> kFirst = {"Alice", "Bartholomew", "Chen", "Dolores",
                                               "Emeka", "Francesca", "Gus", "Hildegard"};
constexpr std::array<const char*, 8> kLast = {"Johnson", "Okonkwo", "Li", "Fernandez-Ruiz",
                                              "Smith", "Van der Berg", "Ng", "Kowalczyk"};

// Originals and replacements of 10 to 30 bytes: names and e-mail addresses.
std::vector<ConversationMapping> realistic_pairs(int conversation) {
  std::vector<ConversationMapping> pairs;
  pairs.reserve(kMaxPairsPerConversation);
  for (int i = 0; i < static_cast<int>(kMaxPairsPerConversation); ++i) {
    const std::string first = kFirst[(i + conversation) % kFirst.size()];
    const std::string last = kLast[(i / 8) % kLast.size()];
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      pairs.push_back({first + " " + last + " " + n, "Person " + std::to_string(conversation) + "-" + n});
    } else {
      pairs.push_back({first + "." + n + "@mail.example", "user" + n + "@redacted.example"});
    }
  }
  return pairs;
}

struct FullVault {
  fs::path dir;
  ConversationStore store;

  static FullVault& get() {
    // Built on the first call only. Each benchmark calls get() before its loop, so filling the
    // vault is not timed.
    static FullVault vault = make();
    return vault;
  }

  ~FullVault() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, as an exception leaving a
    // destructor would end the program.
    fs::remove_all(dir, ec);
  }

 private:
  static FullVault make() {
    std::string dir = (fs::temp_directory_path() / "zerav-store-bench-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the store's paths can be formed only after
    // this call.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    ConversationStore store({fs::path(dir) / "vault.enc", fs::path(dir) / "vault.key"});
    StorePlaintext plaintext;
    for (int c = 0; c < static_cast<int>(kMaxConversations); ++c) {
      plaintext.conversations["conversation-" + std::to_string(c)] = {1'700'000'000'000u + c, realistic_pairs(c)};
    }
    if (!store.write_store(plaintext)) std::abort();
    // Returned as a temporary, which is constructed directly in the static of get(). A second
    // FullVault object here would delete the directory when it was destroyed.
    return FullVault{dir, std::move(store)};
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

double vault_bytes() { return static_cast<double>(fs::file_size(FullVault::get().store.paths().vault_path)); }

void BM_LoadMappings(benchmark::State& state) {
  const auto& store = FullVault::get().store;
  for (auto _ : state) {
    auto pairs = store.load_mappings("conversation-100");
    if (!pairs || pairs->size() != kMaxPairsPerConversation) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["vault_bytes"] = vault_bytes();
}

void BM_SaveMappings(benchmark::State& state) {
  const auto& store = FullVault::get().store;
  // The same pairs that make() stored under this id, so saving them replaces like with like.
  const auto pairs = realistic_pairs(100);
  // Starts above every timestamp make() gives out, and grows before each save.
  std::uint64_t now = 1'800'000'000'000u;
  for (auto _ : state) {
    // The newest conversation is saved each time, so the vault stays at its limits.
    if (!store.save_mappings("conversation-100", pairs, ++now)) state.SkipWithError("save failed");
  }
  state.counters["vault_bytes"] = vault_bytes();
}

// What any load must do at least: read the file, decode and open the envelope, and
// parse the plaintext with the same strict reader, with no records built.
bool read_open_parse(const ConversationStorePaths& paths, const std::string& key) {
  auto envelope = parse_json_strict(read_file(paths.vault_path));
  const auto nonce = base64_decode(envelope->value.at("nonce").get_ref<const std::string&>());
  const auto sealed = base64_decode(envelope->value.at("ciphertext").get_ref<const std::string&>());
  const auto plaintext = gcm_siv::open(key, *nonce, *sealed);
  auto doc = parse_json_strict(*plaintext);
  benchmark::DoNotOptimize(doc);
  return doc.has_value();
}

void BM_BaselineReadOpenParse(benchmark::State& state) {
  const auto& paths = FullVault::get().store.paths();
  // The key is read and decoded once, outside the loop, so the baseline counts only work on the
  // vault.
  const auto key = *base64_decode(read_file(paths.key_path));
  for (auto _ : state) {
    if (!read_open_parse(paths, key)) state.SkipWithError("baseline failed");
  }
  state.counters["vault_bytes"] = vault_bytes();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The upper middle for an even count; with 21 values it is index 10, with ten on either side.
  // The list must not be empty.
  return values[values.size() / 2];
}

void BM_RatiosToBaseline(benchmark::State& state) {
  const auto& store = FullVault::get().store;
  const auto key = *base64_decode(read_file(store.paths().key_path));
  const auto pairs = realistic_pairs(100);
  // Above the starting time in BM_SaveMappings, so timestamps keep rising when this runs after it.
  std::uint64_t now = 1'900'000'000'000u;
  std::vector<double> load_ratios, save_ratios;
  for (auto _ : state) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const bool baseline = read_open_parse(store.paths(), key);
    const auto t1 = Clock::now();
    const auto loaded = store.load_mappings("conversation-100");
    const auto t2 = Clock::now();
    const auto saved = store.save_mappings("conversation-100", pairs, ++now);
    const auto t3 = Clock::now();
    // SkipWithError does not leave the loop body, so the ratios of this round are still recorded.
    if (!baseline || !loaded || !saved) state.SkipWithError("round failed");
    const double base = std::chrono::duration<double>(t1 - t0).count();
    // Each clock reading ends one operation and starts the next. A 40 ms baseline and a 50 ms load
    // give 1.25.
    load_ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / base);
    save_ratios.push_back(std::chrono::duration<double>(t3 - t2).count() / base);
  }
  state.counters["load_over_baseline"] = median(load_ratios);
  state.counters["save_over_baseline"] = median(save_ratios);
}

BENCHMARK(BM_BaselineReadOpenParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMappings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMappings)->Unit(benchmark::kMillisecond);
// A fixed, odd number of rounds gives the median a true middle value. The time shown by the
// library covers all three operations of a round.
BENCHMARK(BM_RatiosToBaseline)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
}  // namespace zerav

BENCHMARK_MAIN();
