// The streaming restorer in long sessions, each figure beside a baseline measured in the
// same run (bench/README.md lists the rows):
//  - restore/...: restoring a streamed 4 MiB answer (about one word in ten a replacement)
//    with 10 to 10,000 restorable replacements, in 64-byte and 4 KiB chunks, beside the
//    plain scan (up to 1,000) and beside copying the same chunks;
//  - refresh/...: bringing a session's restorer up to date after a redaction stored N new
//    pairs in a session of 1,000 or 10,000, beside copying the N new replacements; and
//    the whole build from a vault, beside the plain scan's snapshot of the same vault;
//  - redact/...: the daemon's `redact` request for a 10 KiB prompt with 30 private values
//    in a session of 0, 2,000 or 10,000 pairs, the model on loopback HTTP and its own time
//    taken out, beside the same request in an empty session;
//  - memory/...: heap bytes of 5,000 sessions' restorers, beside their vaults' bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "daemon/cloud_operation.h"
#include "daemon/dispatch.h"
#include "restore/plain_scan_restorer.h"
#include "restore/stream_restorer.h"
#include "shared/utf8.h"
#include "vault/session_vault.h"

// ---- Live heap bytes, for the memory rows: every allocation through operator new ----

namespace {
std::atomic<std::int64_t> g_live_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace zerav {
namespace {

// ---- How a session's restorer follows its vault after a redaction, as the daemon does ----

void refresh_after_redaction(StreamRestorer& restorer, const SessionVault& vault,
                             std::span<const std::string_view> changed) {
  restorer.update(vault, changed);
  restorer.discard_pending();
}

// ---- Sessions and answers ----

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

void store_restorable(SessionVault& vault, std::span<const std::string> fakes) {
  for (const auto& fake : fakes) {
    vault.store_mapping_with_restore("orig-" + fake, fake, EntityCategory::Person, true);
  }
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
    store_restorable(slot->vault, fakes);
    slot->answer = make_answer(fakes, words);
  }
  return *slot;
}

// ---- restore/: one answer, chunk by chunk; the restorer is made outside the timing ----

template <typename Restorer>
void restore_answer(benchmark::State& state, std::size_t fake_count, std::size_t chunk_bytes) {
  const Fixture& f = fixture(fake_count);
  const auto chunks = cut(f.answer, chunk_bytes);
  for (auto _ : state) {
    state.PauseTiming();
    auto restorer = std::make_unique<Restorer>(f.vault);
    state.ResumeTiming();
    std::size_t shown = 0;
    for (std::string_view chunk : chunks) shown += restorer->process_chunk(chunk, f.vault).size();
    shown += restorer->finish(f.vault).size();
    benchmark::DoNotOptimize(shown);
    state.PauseTiming();
    restorer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.answer.size()));
}

// The baseline: each chunk copied into a string of its own, as an answer that needs no
// restoring would come back.
void copy_answer(benchmark::State& state, std::size_t chunk_bytes) {
  const Fixture& f = fixture(1000);
  const auto chunks = cut(f.answer, chunk_bytes);
  for (auto _ : state) {
    std::size_t shown = 0;
    for (std::string_view chunk : chunks) {
      std::string out(chunk);
      benchmark::DoNotOptimize(out.data());
      shown += out.size();
    }
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.answer.size()));
}

// ---- refresh/: a session of `session_pairs` gains `new_pairs` more, then forgets them ----

// Manual timings read the calling thread's CPU clock: the machines we measure on are
// shared, and waiting for a core is nobody's cost here. In redact/ the model's thread
// is another thread, so its time is left out by itself.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadClock>;
  static time_point now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(duration(std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec));
  }
};
using Clock = ThreadClock;

struct GrowingSession {
  SessionVault vault;
  std::vector<std::vector<std::string>> groups;  // new pairs, taken in turn
  std::size_t next = 0;

  GrowingSession(std::size_t session_pairs, std::size_t new_pairs) {
    constexpr std::size_t kGroups = 16;
    Words words(static_cast<std::uint32_t>(session_pairs * 7 + new_pairs));
    auto fakes = make_fakes(session_pairs + kGroups * new_pairs, words);
    store_restorable(vault, std::span(fakes).first(session_pairs));
    for (std::size_t g = 0; g < kGroups; ++g) {
      const auto first = fakes.begin() + static_cast<std::ptrdiff_t>(session_pairs + g * new_pairs);
      groups.emplace_back(first, first + static_cast<std::ptrdiff_t>(new_pairs));
    }
  }

  const std::vector<std::string>& take() {
    const auto& group = groups[next];
    next = (next + 1) % groups.size();
    return group;
  }
};

std::vector<std::string_view> views(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

void forget(SessionVault& vault, const std::vector<std::string>& fakes) {
  for (const auto& fake : fakes) {
    vault.store_mapping_with_restore("orig-" + fake, fake, EntityCategory::Person, false);
  }
}

void refresh_restorer(benchmark::State& state, std::size_t session_pairs, std::size_t new_pairs) {
  GrowingSession session(session_pairs, new_pairs);
  StreamRestorer restorer(session.vault);
  for (auto _ : state) {
    const auto& group = session.take();
    store_restorable(session.vault, group);
    const auto changed = views(group);
    const auto start = Clock::now();
    refresh_after_redaction(restorer, session.vault, changed);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    forget(session.vault, group);
    refresh_after_redaction(restorer, session.vault, changed);
  }
  state.counters["pairs"] = static_cast<double>(restorer.fakes().size());
}

// The baseline: copying the new replacements alone.
void copy_new_pairs(benchmark::State& state, std::size_t new_pairs) {
  GrowingSession session(1000, new_pairs);
  for (auto _ : state) {
    const auto& group = session.take();
    const auto start = Clock::now();
    std::vector<std::string> copy(group.begin(), group.end());
    benchmark::DoNotOptimize(copy.data());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

template <typename Restorer>
void build_from_vault(benchmark::State& state, std::size_t session_pairs) {
  const Fixture& f = fixture(session_pairs);
  for (auto _ : state) {
    Restorer restorer(f.vault);
    benchmark::DoNotOptimize(restorer);
    benchmark::ClobberMemory();
  }
}

// ---- redact/: the daemon's whole request, the model answering on loopback ----

constexpr std::size_t kPromptBytes = 10 * 1024;
constexpr std::size_t kPromptValues = 30;

// A chat-completion server on its own thread, whose answer the benchmark sets before
// each request.
class LoopbackModel {
 public:
  LoopbackModel() {
    server_.set_tcp_nodelay(true);
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackModel() {
    server_.stop();
    serving_.join();
  }

  int port() const { return port_; }
  void answer_with(std::string content) {
    nlohmann::json body = {{"id", "bench"},
                           {"object", "chat.completion"},
                           {"model", "bench"},
                           {"choices",
                            {{{"index", 0},
                              {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                              {"finish_reason", "stop"}}}}};
    std::lock_guard lock(mutex_);
    body_ = body.dump();
  }

 private:
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex mutex_;
  std::string body_;
};

struct Prompt {
  std::string text;
  std::vector<std::pair<std::size_t, std::string>> values;  // where each private value is
};

Prompt make_prompt() {
  Words words(99);
  Prompt p;
  const std::size_t gap = kPromptBytes / kPromptValues;
  for (std::size_t n = 0; n < kPromptValues; ++n) {
    while (p.text.size() + 40 < (n + 1) * gap) p.text += words.lower_word(2, 9) + " ";
    char value[32];
    std::snprintf(value, sizeof value, "Dana Q%04zu Kim", n);
    p.values.emplace_back(p.text.size(), value);
    p.text += std::string(value) + ", ";
  }
  while (p.text.size() < kPromptBytes) p.text += 'z';
  return p;
}

std::string operations_answer(const Prompt& prompt, const std::vector<std::string>& replacements) {
  nlohmann::json operations = nlohmann::json::array();
  for (std::size_t i = 0; i < prompt.values.size(); ++i) {
    const auto& [at, value] = prompt.values[i];
    operations.push_back({{"op", "transform"},
                          {"target_text", value},
                          {"replacement", replacements[i]},
                          {"char_start", at},
                          {"char_end", at + value.size()},
                          {"legacy_category", "person"},
                          {"legacy_action", "redact"},
                          {"restore_in_responses", true},
                          {"confidence", 0.97}});
  }
  return nlohmann::json{{"operations", operations}, {"provider_safe", true}, {"intent_preserved", true}}
      .dump();
}

void redact_in_session(benchmark::State& state, std::size_t session_pairs) {
  static LoopbackModel model;
  static const Prompt prompt = make_prompt();
  auto engine = CloudOperationEngine::create(
      {.endpoint = "http://127.0.0.1:" + std::to_string(model.port()) + "/v1/chat/completions",
       .model = "bench",
       .api_key = "k",
       .timeout_ms = 10000,
       .min_confidence = 0.5f});
  if (!engine) {
    state.SkipWithError("no engine");
    return;
  }
  DaemonState daemon;
  daemon.engine = std::move(*engine);
  GrowingSession session(session_pairs, kPromptValues);
  daemon.sessions["tab"] = std::move(session.vault);
  SessionVault& vault = daemon.sessions["tab"];

  auto redact_once = [&](const std::vector<std::string>& replacements) -> bool {
    model.answer_with(operations_answer(prompt, replacements));
    const auto start = Clock::now();
    auto responses = handle_request(request::Redact{"1", prompt.text, "tab", std::nullopt}, daemon);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (responses.size() != 1 || !std::holds_alternative<response::RedactionResult>(responses[0]))
      return false;
    state.SetIterationTime(elapsed);
    return true;
  };
  // After each request the new pairs leave the session again, so that it keeps its size.
  auto forget_group = [&](const std::vector<std::string>& replacements) {
    for (std::size_t i = 0; i < replacements.size(); ++i) {
      vault.store_mapping_with_restore(prompt.values[i].second, replacements[i], EntityCategory::Person,
                                       false);
    }
    const auto changed = views(replacements);
    refresh_after_redaction(daemon.restorers.at("tab"), vault, changed);
  };
  // The first request loads libcurl and connects.
  const auto& first = session.take();
  if (!redact_once(first)) {
    state.SkipWithError("redaction failed");
    return;
  }
  forget_group(first);
  for (auto _ : state) {
    const auto& group = session.take();
    if (!redact_once(group)) {
      state.SkipWithError("redaction failed");
      return;
    }
    forget_group(group);
  }
  state.counters["pairs"] = static_cast<double>(vault.fake_to_original().size());
}

// ---- memory/: 5,000 sessions, each with `pairs` pairs, as the daemon keeps them ----

constexpr std::size_t kSessions = 5000;

void sessions_memory(benchmark::State& state, std::size_t pairs) {
  for (auto _ : state) {
    Words words(static_cast<std::uint32_t>(pairs + 5));
    const auto fakes = make_fakes(pairs, words);
    const std::int64_t before = g_live_bytes.load();
    std::unordered_map<std::string, SessionVault> sessions;
    for (std::size_t i = 0; i < kSessions; ++i) {
      store_restorable(sessions["tab-" + std::to_string(i)], fakes);
    }
    const std::int64_t with_vaults = g_live_bytes.load();
    std::unordered_map<std::string, StreamRestorer> restorers;
    for (auto& [id, vault] : sessions) {
      restorers.try_emplace(id, vault);
    }
    const std::int64_t with_restorers = g_live_bytes.load();
    state.counters["restorer_B_per_session"] = static_cast<double>(with_restorers - with_vaults) / kSessions;
    state.counters["vault_B_per_session"] = static_cast<double>(with_vaults - before) / kSessions;
  }
}

}  // namespace
}  // namespace zerav

int main(int argc, char** argv) {
  using namespace zerav;
  for (std::size_t chunk : {64, 4096}) {
    const std::string size = std::to_string(chunk) + "B";
    benchmark::RegisterBenchmark(("restore/copy/" + size).c_str(),
                                 [=](benchmark::State& s) { copy_answer(s, chunk); })
        ->Unit(benchmark::kMillisecond);
    for (std::size_t fakes : {10, 100, 1000, 10000}) {
      const std::string suffix = std::to_string(fakes) + "_fakes/" + size;
      if (fakes <= 1000) {
        benchmark::RegisterBenchmark(
            ("restore/plain_scan/" + suffix).c_str(),
            [=](benchmark::State& s) { restore_answer<PlainScanRestorer>(s, fakes, chunk); })
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RegisterBenchmark(
          ("restore/stream_restorer/" + suffix).c_str(),
          [=](benchmark::State& s) { restore_answer<StreamRestorer>(s, fakes, chunk); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (std::size_t added : {30, 300}) {
    benchmark::RegisterBenchmark(("refresh/copy_new_pairs/" + std::to_string(added) + "_new").c_str(),
                                 [=](benchmark::State& s) { copy_new_pairs(s, added); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    for (std::size_t pairs : {1000, 10000}) {
      benchmark::RegisterBenchmark(
          ("refresh/after_redaction/" + std::to_string(pairs) + "_pairs/" + std::to_string(added) + "_new")
              .c_str(),
          [=](benchmark::State& s) { refresh_restorer(s, pairs, added); })
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (std::size_t pairs : {1000, 10000}) {
    benchmark::RegisterBenchmark(("refresh/build_plain_scan/" + std::to_string(pairs) + "_pairs").c_str(),
                                 [=](benchmark::State& s) { build_from_vault<PlainScanRestorer>(s, pairs); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("refresh/build_whole/" + std::to_string(pairs) + "_pairs").c_str(),
                                 [=](benchmark::State& s) { build_from_vault<StreamRestorer>(s, pairs); })
        ->Unit(benchmark::kMicrosecond);
  }
  for (std::size_t pairs : {0, 2000, 10000}) {
    benchmark::RegisterBenchmark(("redact/10KiB_prompt/" + std::to_string(pairs) + "_pairs").c_str(),
                                 [=](benchmark::State& s) { redact_in_session(s, pairs); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (std::size_t pairs : {0, 1, 10}) {
    benchmark::RegisterBenchmark(("memory/5000_sessions/" + std::to_string(pairs) + "_pairs").c_str(),
                                 [=](benchmark::State& s) { sessions_memory(s, pairs); })
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
