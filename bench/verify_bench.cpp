// Verifying a model answer of 2,000 proposals against a 1 MiB text and applying them,
// beside a plain copy of the same text as the baseline. Every target occurs once in the text; one
// proposal in four carries exact offsets, the others need the search.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cloud_operation_pipeline.h"
#include "daemon/cloud_operation_verify.h"
#include "shared/json_writer.h"
#include "shared/text_search.h"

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
    w.begin_object().field("op", "transform").field("target_text", target).field("replacement", "[private value]");
    if (n % 4 == 3) w.key("char_start").uint(at).key("char_end").uint(at + target.size());
    w.field("legacy_field", "full_names").field("legacy_category", "person").field("legacy_action", "redact");
    w.key("restore_in_responses").boolean(true).key("confidence").float32(0.97f);
    w.field("risk", "identifier").field("rationale", "Direct identity.").end_object();
  }
  w.end_array().key("provider_safe").boolean(true).key("intent_preserved").boolean(true).end_object();
  return f;
}

const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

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
BENCHMARK(BM_CopyText);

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
  for (auto _ : state) benchmark::DoNotOptimize(read_operation_response(f.answer));
}
BENCHMARK(BM_ReadOperationResponse)->Unit(benchmark::kMicrosecond);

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

}  // namespace
}  // namespace zerav

BENCHMARK_MAIN();
