// Reading and verifying the model's answer.
//
// A model answer of 2,000 proposals against a 1 MiB text: verified, verified and applied,
// read alone, and the one scan for all targets (also with a few targets of one to three
// bytes among them), beside copying the text and parsing the answer into a JSON tree
// with nlohmann. Every target occurs once in the text; one proposal in four carries
// exact offsets, the others need the search.
//
// Large answers (10 MB and 60 MB, a few proposals and a large array of notes that the
// reader ignores): read alone, and received whole over loopback HTTP and read, beside
// copying the answer and parsing it into a tree. The readings report, from one call,
// the bytes they allocated and the peak of their live heap, both per byte of the answer
// (`alloc_x`, `peak_x`), counted on the calling thread.
//
// Over loopback, with an endpoint that answers at once: one exchange with the 2,000
// proposals, and a whole redaction of the 1 MiB text beside a plain HTTP client's round
// trip with the same request and answer.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "daemon/cloud_operation.h"
#include "daemon/cloud_operation_pipeline.h"
#include "daemon/cloud_operation_verify.h"
#include "shared/json_writer.h"
#include "shared/text_search.h"

namespace {

// Heap use of one thread: every allocation through operator new counts on the thread
// that makes it, so a server thread of the same process does not.
thread_local std::int64_t heap_live = 0;
thread_local std::int64_t heap_peak = 0;
thread_local std::int64_t heap_allocated = 0;

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  heap_allocated += n;
  heap_live += n;
  if (heap_live > heap_peak) heap_peak = heap_live;
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  heap_live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(align, (n + align - 1) / align * align));
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace zerav {
namespace {

constexpr std::size_t kTextBytes = 1 << 20;
constexpr int kProposals = 2000;

struct Fixture {
  std::string text;
  std::string answer;
};

// Four kinds of private values, each numbered so that no target occurs twice or inside
// another; the filler is lower-case words, which none of them contains.
std::string target_for(int n) {
  char buf[48];
  switch (n % 4) {
    case 0: std::snprintf(buf, sizeof buf, "Dana Q%04d Kim", n); break;
    case 1: std::snprintf(buf, sizeof buf, "user%04d@example.test", n); break;
    case 2: std::snprintf(buf, sizeof buf, "+1 555 01%04d", n); break;
    default: std::snprintf(buf, sizeof buf, "ID-%04d-X", n); break;
  }
  return buf;
}

void write_proposal(JsonWriter& w, std::string_view target, std::optional<std::uint64_t> at) {
  w.begin_object().field("op", "transform").field("target_text", target).field("replacement", "[private value]");
  if (at) w.key("char_start").uint(*at).key("char_end").uint(*at + target.size());
  w.field("legacy_field", "full_names").field("legacy_category", "person").field("legacy_action", "redact");
  w.key("restore_in_responses").boolean(true).key("confidence").float32(0.97f);
  w.field("risk", "identifier").field("rationale", "Direct identity.").end_object();
}

Fixture make_fixture() {
  std::mt19937 rng(7);
  auto word = [&] {
    std::string w(2 + rng() % 8, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 26);
    return w;
  };
  Fixture f;
  f.text.reserve(kTextBytes);
  std::vector<std::pair<std::uint64_t, std::string>> placed;
  const std::size_t gap = kTextBytes / kProposals;
  for (int n = 0; n < kProposals; ++n) {
    while (f.text.size() < (n + 1) * gap - 40) f.text += word() + (rng() % 9 == 0 ? ". " : " ");
    placed.emplace_back(f.text.size(), target_for(n));
    f.text += placed.back().second + ", ";
  }
  while (f.text.size() < kTextBytes) f.text += 'z';
  f.text.resize(kTextBytes);

  JsonWriter w(f.answer);
  w.begin_object().key("operations").begin_array();
  for (int n = 0; n < kProposals; ++n) {
    const auto& [at, target] = placed[n];
    write_proposal(w, target, n % 4 == 3 ? std::optional(at) : std::nullopt);
  }
  w.end_array().key("provider_safe").boolean(true).key("intent_preserved").boolean(true).end_object();
  return f;
}

const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

// An answer of about `megabytes` MB: four proposals, then a member the reader does not
// know, an array of small arrays with every kind of value. Few quotes, so that the
// 60 MB answer still fits a chat-completion body under the size limit once escaped.
std::string large_answer(int megabytes) {
  std::string answer;
  answer.reserve(static_cast<std::size_t>(megabytes) * 1000000 + 1000);
  JsonWriter w(answer);
  w.begin_object().key("operations").begin_array();
  for (int n = 0; n < 4; ++n) write_proposal(w, target_for(n), std::nullopt);
  w.end_array().key("provider_safe").boolean(true).key("intent_preserved").boolean(true);
  w.key("notes").begin_array();
  for (std::uint64_t n = 0; answer.size() < static_cast<std::size_t>(megabytes) * 1000000; ++n) {
    w.begin_array().uint(n).float32(0.5f).null().boolean(n % 2 == 0).begin_object().key("k").begin_array();
    for (int i = 0; i < 10; ++i) w.uint(n % 97 + i);
    w.end_array().end_object().end_array();
  }
  w.end_array().end_object();
  return answer;
}

const std::string& large(int megabytes) {
  static const std::string ten = large_answer(10);
  static const std::string sixty = large_answer(60);
  return megabytes == 10 ? ten : sixty;
}

// A chat-completion body carrying `content` as its first choice.
std::string chat_body(std::string_view content) {
  std::string body;
  body.reserve(content.size() + content.size() / 4 + 256);
  JsonWriter w(body);
  w.begin_object().field("id", "chatcmpl-bench").field("object", "chat.completion").key("choices").begin_array();
  w.begin_object().key("index").uint(0).key("message").begin_object().field("role", "assistant");
  w.field("content", content).end_object().field("finish_reason", "stop").end_object().end_array();
  w.key("usage").begin_object().key("total_tokens").uint(1536).end_object().end_object();
  return body;
}

// Bytes allocated and the peak of the live heap during one call, per byte of `size`.
template <typename F>
void count_heap(benchmark::State& state, std::size_t size, F&& call) {
  heap_live = heap_peak = heap_allocated = 0;
  call();
  state.counters["alloc_x"] = static_cast<double>(heap_allocated) / static_cast<double>(size);
  state.counters["peak_x"] = static_cast<double>(heap_peak) / static_cast<double>(size);
}

// A loopback endpoint that answers every request at once with one fixed body.
class Endpoint {
 public:
  explicit Endpoint(std::string body) : body_(std::move(body)) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Endpoint() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  CloudOperationEngine engine() const {
    return *CloudOperationEngine::create({.endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat",
                                          .model = "m",
                                          .api_key = "k",
                                          .timeout_ms = 120000,
                                          .min_confidence = 0.5f});
  }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

void BM_CopyText(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    std::string copy;
    copy.resize(text.size());
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_CopyText)->Unit(benchmark::kMicrosecond);

void BM_VerifyRawOperations(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto check = verify_raw_operations(f.text, f.answer, 0.5f);
  if (!check || check->size() != kProposals) {
    state.SkipWithError("the fixture does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(verify_raw_operations(f.text, f.answer, 0.5f));
  state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_VerifyRawOperations)->Unit(benchmark::kMicrosecond);

// What a redaction does once the model has answered: verify, then apply the operations
// (redacted text, entities, and the pairs stored in a fresh session vault).
void BM_VerifyAndApply(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    SessionVault vault;
    auto resolved = verify_raw_operations(f.text, f.answer, 0.5f);
    benchmark::DoNotOptimize(redaction_result_from_resolved(f.text, std::move(*resolved), vault));
  }
  state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_VerifyAndApply)->Unit(benchmark::kMicrosecond);

// The parts of the above: reading the answer, and the one scan for all targets.
void BM_ReadOperationResponse(benchmark::State& state) {
  const Fixture& f = fixture();
  count_heap(state, f.answer.size(), [&] { benchmark::DoNotOptimize(read_operation_response(f.answer)); });
  for (auto _ : state) benchmark::DoNotOptimize(read_operation_response(f.answer));
  state.SetBytesProcessed(state.iterations() * f.answer.size());
}
BENCHMARK(BM_ReadOperationResponse)->Unit(benchmark::kMicrosecond);

void BM_ParseAnswerTree(benchmark::State& state) {
  const Fixture& f = fixture();
  count_heap(state, f.answer.size(), [&] { benchmark::DoNotOptimize(nlohmann::json::parse(f.answer)); });
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.answer));
  state.SetBytesProcessed(state.iterations() * f.answer.size());
}
BENCHMARK(BM_ParseAnswerTree)->Unit(benchmark::kMicrosecond);

void BM_FindNonOverlapping(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::string> targets;
  for (int n = 0; n < kProposals; ++n) {
    if (n % 4 != 3) targets.push_back(target_for(n));
  }
  const std::vector<std::string_view> views(targets.begin(), targets.end());
  for (auto _ : state) benchmark::DoNotOptimize(find_non_overlapping(f.text, views));
  state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_FindNonOverlapping)->Unit(benchmark::kMicrosecond);

// The same scan with a few short targets beside the others (initials, a short first
// name): each length of one to three bytes costs a pass of its own that skips little.
void BM_FindNonOverlappingWithShortTargets(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::string> targets = {"Q", "Ki", "Dan"};
  for (int n = 0; n < kProposals; ++n) {
    if (n % 4 != 3) targets.push_back(target_for(n));
  }
  const std::vector<std::string_view> views(targets.begin(), targets.end());
  for (auto _ : state) benchmark::DoNotOptimize(find_non_overlapping(f.text, views));
  state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_FindNonOverlappingWithShortTargets)->Unit(benchmark::kMicrosecond);

// ---- large answers (argument: megabytes) ---------------------------------------------

void BM_CopyLargeAnswer(benchmark::State& state) {
  const std::string& answer = large(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string copy(answer);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * answer.size());
}
BENCHMARK(BM_CopyLargeAnswer)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_ParseLargeAnswerTree(benchmark::State& state) {
  const std::string& answer = large(static_cast<int>(state.range(0)));
  count_heap(state, answer.size(), [&] { benchmark::DoNotOptimize(nlohmann::json::parse(answer)); });
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(answer));
  state.SetBytesProcessed(state.iterations() * answer.size());
}
BENCHMARK(BM_ParseLargeAnswerTree)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadLargeAnswer(benchmark::State& state) {
  const std::string& answer = large(static_cast<int>(state.range(0)));
  const auto check = read_operation_response(answer);
  if (!check || check->operations.size() != 4) {
    state.SkipWithError("the large answer does not read");
    return;
  }
  count_heap(state, answer.size(), [&] { benchmark::DoNotOptimize(read_operation_response(answer)); });
  for (auto _ : state) benchmark::DoNotOptimize(read_operation_response(answer));
  state.SetBytesProcessed(state.iterations() * answer.size());
}
BENCHMARK(BM_ReadLargeAnswer)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- over loopback HTTP ---------------------------------------------------------------

// One exchange: the body received, decoded as a chat completion, and the answer read.
bool exchange(const CloudOperationEngine& engine, std::size_t proposals) {
  auto content = engine.request_operations("p", std::nullopt);
  if (!content) return false;
  const auto read = read_operation_response(*content);
  return read && read->operations.size() == proposals;
}

void BM_ExchangeAnswer(benchmark::State& state) {
  const Fixture& f = fixture();
  const Endpoint endpoint(chat_body(f.answer));
  const CloudOperationEngine engine = endpoint.engine();
  if (!exchange(engine, kProposals)) {
    state.SkipWithError("the exchange failed");
    return;
  }
  count_heap(state, f.answer.size(), [&] { benchmark::DoNotOptimize(exchange(engine, kProposals)); });
  for (auto _ : state) benchmark::DoNotOptimize(exchange(engine, kProposals));
  state.SetBytesProcessed(state.iterations() * f.answer.size());
}
BENCHMARK(BM_ExchangeAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ExchangeLargeAnswer(benchmark::State& state) {
  const std::string& answer = large(static_cast<int>(state.range(0)));
  const Endpoint endpoint(chat_body(answer));
  const CloudOperationEngine engine = endpoint.engine();
  if (!exchange(engine, 4)) {
    state.SkipWithError("the exchange failed");
    return;
  }
  count_heap(state, answer.size(), [&] { benchmark::DoNotOptimize(exchange(engine, 4)); });
  for (auto _ : state) benchmark::DoNotOptimize(exchange(engine, 4));
  state.SetBytesProcessed(state.iterations() * answer.size());
}
BENCHMARK(BM_ExchangeLargeAnswer)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A whole redaction of the 1 MiB text with a model that answers at once: the prompt
// sent, the answer received, read and verified, the operations applied. Beside it, the
// same request and answer over the same loopback with a plain HTTP client.
void BM_RedactText(benchmark::State& state) {
  const Fixture& f = fixture();
  const Endpoint endpoint(chat_body(f.answer));
  const CloudOperationEngine engine = endpoint.engine();
  for (auto _ : state) {
    SessionVault vault;
    auto result = redact_text(engine, f.text, vault, std::nullopt);
    if (!result || result->entities.size() != kProposals) state.SkipWithError("the redaction failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_RedactText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RoundTripBaseline(benchmark::State& state) {
  const Fixture& f = fixture();
  const Endpoint endpoint(chat_body(f.answer));
  httplib::Client client("127.0.0.1", endpoint.port());
  client.set_keep_alive(true);
  std::string request;
  JsonWriter w(request);
  w.begin_object().field("model", "m").key("messages").begin_array().begin_object().field("role", "user");
  w.field("content", f.text).end_object().end_array().end_object();
  for (auto _ : state) {
    auto response = client.Post("/v1/chat", request, "application/json");
    if (!response || response->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(state.iterations() * f.text.size());
}
BENCHMARK(BM_RoundTripBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zerav

BENCHMARK_MAIN();
