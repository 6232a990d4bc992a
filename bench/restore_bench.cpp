// Restoring a streamed 4 MiB answer, the shipped restorer beside the plain scan, for
// sessions with 10, 100 and 1,000 restorable replacements and 64-byte and 4 KiB chunks.
// About one word in ten of the answer is a replacement.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "restore/plain_scan_restorer.h"
#include "restore/stream_restorer.h"
#include "shared/utf8.h"
#include "vault/session_vault.h"

namespace zerav {
namespace {

constexpr std::size_t kAnswerBytes = 4 << 20;

class Words {
 public:
  explicit Words(std::uint32_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng_);
  }

  std::string lower_word(std::size_t min_len, std::size_t max_len) {
    std::string w;
    for (std::size_t n = min_len + pick(max_len - min_len + 1); n > 0; --n) {
      w += static_cast<char>('a' + pick(26));
    }
    return w;
  }

  std::string capitalised() {
    std::string w = lower_word(3, 8);
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }

  std::string digits(std::size_t n) {
    std::string s;
    for (; n > 0; --n) s += static_cast<char>('0' + pick(10));
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Surrogates as a session collects them: full names whose given names repeat (so
// replacements share beginnings), given names alone, e-mail addresses, phone numbers
// and account numbers.
std::vector<std::string> make_fakes(std::size_t count, Words& words) {
  std::vector<std::string> given;
  for (std::size_t i = 0; i < 8 + count / 10; ++i) given.push_back(words.capitalised());
  std::map<std::string, bool> seen;
  std::vector<std::string> fakes;
  while (fakes.size() < count) {
    std::string fake;
    const std::string& first = given[words.pick(given.size())];
    switch (words.pick(6)) {
      case 0: fake = first; break;
      case 1: fake = words.lower_word(3, 7) + "." + words.lower_word(3, 8) + "@example.org"; break;
      case 2: fake = "+1 555 01" + words.digits(2) + " " + words.digits(4); break;
      case 3: fake = "ACCT-" + words.digits(8); break;
      default: fake = first + " " + words.capitalised(); break;
    }
    if (seen.try_emplace(fake, true).second) fakes.push_back(std::move(fake));
  }
  return fakes;
}

std::string make_answer(const std::vector<std::string>& fakes, Words& words) {
  static const char* const kOther[] = {"café", "naïve", "Zürich", "😀", "—", "2024",
                                       "Über"};
  std::string answer;
  answer.reserve(kAnswerBytes + 64);
  while (answer.size() < kAnswerBytes) {
    const std::size_t roll = words.pick(100);
    if (roll < 10) {
      answer += fakes[words.pick(fakes.size())];
    } else if (roll < 13) {
      answer += kOther[words.pick(std::size(kOther))];
    } else {
      answer += words.lower_word(1, 9);
    }
    answer += words.pick(12) == 0 ? ". " : " ";
  }
  return answer;
}

// Cut at whole characters, as the extension sends them.
std::vector<std::string_view> cut(std::string_view text, std::size_t chunk_bytes) {
  std::vector<std::string_view> chunks;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = std::min(pos + chunk_bytes, text.size());
    while (!is_char_boundary(text, end)) --end;
    chunks.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return chunks;
}

struct Fixture {
  SessionVault vault;
  std::string answer;
};

const Fixture& fixture(std::size_t fake_count) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[fake_count];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    Words words(static_cast<std::uint32_t>(fake_count));
    const auto fakes = make_fakes(fake_count, words);
    for (const auto& fake : fakes) {
      slot->vault.store_mapping_with_restore("orig-" + fake, fake, EntityCategory::Person, true);
    }
    slot->answer = make_answer(fakes, words);
  }
  return *slot;
}

template <typename Restorer>
void restore_answer(benchmark::State& state, std::size_t fake_count, std::size_t chunk_bytes) {
  const Fixture& f = fixture(fake_count);
  const auto chunks = cut(f.answer, chunk_bytes);
  for (auto _ : state) {
    Restorer restorer(f.vault);
    std::size_t shown = 0;
    for (std::string_view chunk : chunks) shown += restorer.process_chunk(chunk, f.vault).size();
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.answer.size()));
}

}  // namespace
}  // namespace zerav

int main(int argc, char** argv) {
  using namespace zerav;
  for (std::size_t fakes : {10, 100, 1000}) {
    for (std::size_t chunk : {64, 4096}) {
      const std::string suffix = std::to_string(fakes) + "_fakes/" + std::to_string(chunk) + "B";
      benchmark::RegisterBenchmark(
          ("plain_scan/" + suffix).c_str(),
          [=](benchmark::State& s) { restore_answer<PlainScanRestorer>(s, fakes, chunk); })
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(
          ("stream_restorer/" + suffix).c_str(),
          [=](benchmark::State& s) { restore_answer<StreamRestorer>(s, fakes, chunk); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
