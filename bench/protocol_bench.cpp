// Decoding a 1 MiB request and encoding a 1 MiB response: the two ends of every
// exchange with the extension. Throughput is reported as bytes per second.
#include <benchmark/benchmark.h>

#include "shared/protocol.h"

namespace zerav {
namespace {

// Prompt-like text: words, punctuation, some non-ASCII and a few characters that
// need escaping, so both the fast path and the escapes are exercised.
std::string prose(std::size_t bytes) {
  static constexpr std::string_view kPieces[] = {"Please ", "review ", "the ", "contract ", "for ",
                                                 "Ren\xC3\xA9\x65 ", "M\xC3\xBCller, ", "\"quoted\" ",
                                                 "line\n", "tab\t", "and ", "reply. "};
  std::string out;
  out.reserve(bytes + 16);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kPieces[i % std::size(kPieces)];
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

void BM_DecodeRedactRequest(benchmark::State& state) {
  std::string body = encode_request(request::Redact{"req-1", prose(1'040'000), "session-1", std::string("tok")});
  for (auto _ : state) {
    auto decoded = decode_request(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeRedactRequest)->Unit(benchmark::kMillisecond);

void BM_EncodeRedactionResult(benchmark::State& state) {
  response::RedactionResult r{"req-1", {prose(512 * 1024), prose(512 * 1024), {}}};
  for (int i = 0; i < 200; ++i) {
    r.result.entities.push_back(Entity{{static_cast<std::uint64_t>(i) * 100, static_cast<std::uint64_t>(i) * 100 + 8},
                                       EntityCategory::Person, "Ren\xC3\xA9\x65 M", "Alex Riv", 0.97f,
                                       DetectionSource::Model, true});
  }
  const DaemonResponse response = std::move(r);
  // The daemon reuses its output buffer from frame to frame; so does the benchmark.
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    encode_response(response, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRedactionResult)->Unit(benchmark::kMillisecond);

// The floor both are measured against: one copy of the same number of bytes.
void BM_CopyBaseline(benchmark::State& state) {
  const std::string text = prose(1'040'000);
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerav

BENCHMARK_MAIN();
