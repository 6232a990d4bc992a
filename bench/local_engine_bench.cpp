// The local engine on a 10 KiB prompt with about 30 private values: detection alone
// beside one pattern scan of the same text, and the whole HTTP round trip on loopback
// beside a round trip that returns a fixed answer.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "tools/local_engine/answer_json.h"
#include "tools/local_engine/detectors.h"
#include "tools/local_engine/engine_server.h"

namespace zerav {
namespace {

// Measures the local engine in layers over one generated text: a single RE2 scan, detection with
// its rendered answer, a whole chat request answered in process, and the same request over
// loopback HTTP. The two HTTP benchmarks each start a server on its own thread, send their
// requests through round_trips, then stop the server and join the thread. One of them returns a
// prepared answer, so the difference between the two is the engine's own work.
constexpr std::size_t kPromptBytes = 10 * 1024;

// Sentences that carry private values, and ordinary ones between them.
constexpr std::string_view kPrivate[] = {
    "My name is Jane Doe and I run the night shift. ",
    "Write to jane.doe@gmail.com or to backup.inbox@proton-mail.ch for the report. ",
    "My cell is (415) 867-2209, the office is +44 20 7946 0958. ",
    "The refund went to card 4111 1111 1111 1111 instead of 5500-0000-0000-0004. ",
    "Salary lands in DE89 3704 0044 0532 0130 00 every month. ",
    "The tax form lists SSN 123-45-6789. ",
    "Our VPN exits at 84.17.43.201 and 2a01:4f8:c17:1f2a::2. ",
    "The deploy key sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu leaked in the logs. ",
    "I was born on 14 March 1987. ",
    "Dr. Okafor signed the note and Mrs. Maria Lopez countersigned. ",
};
constexpr std::string_view kOrdinary[] = {
    "The quarterly review covered three projects, two of which shipped late because of supplier delays. ",
    "Please keep the tone friendly but firm, and avoid legal jargon where a plain word will do. ",
    "Version 1.2.3.4 of the tool fixed the crash, and order #4111111111111112 arrived on Tuesday. ",
    "We met at 10:30 in the main hall; 2024 was a better year than 2023 for the team. ",
    "Summarise the points below in five bullets and suggest a subject line for the e-mail. ",
};

std::string realistic_text() {
  std::string text;
  std::size_t p = 0;
  std::size_t o = 0;
  while (text.size() < kPromptBytes) {
    // Each round adds all five ordinary sentences and one private one, about 500 bytes. The 10 KiB
    // are therefore filled by two passes over the ten private sentences and the start of another
    // round.
    for (int i = 0; i < 5; ++i) text += kOrdinary[o++ % std::size(kOrdinary)];
    text += kPrivate[p++ % std::size(kPrivate)];
  }
  // Cuts to the exact size, possibly in mid-word. The sentences are plain ASCII, so no character
  // is split.
  text.resize(kPromptBytes);
  return text;
}

// An operation prompt of the usual size: about 14 KiB of fixed policy text first.
std::string operation_prompt(std::string_view original) {
  std::string policy;
  while (policy.size() < 14 * 1024) policy += "- Preserve as much user intent as possible. Change only the privacy-bearing text.\n";
  return "# Task\nProtect the user from exposing private data to an AI provider.\n\n" + policy +
         "\n\n# Original Prompt\n" + std::string(original) + "\n\n# JSON Only";
}

std::string chat_request(std::string_view prompt) {
  // ordered_json keeps the keys in the order written. The inner braces of "messages" hold objects
  // rather than key and value pairs, so they become an array of two messages.
  nlohmann::ordered_json body = {{"model", "zerav-local"},
                                 {"messages", {{{"role", "system"}, {"content", "You are Zerav's cloud privacy engine."}},
                                               {{"role", "user"}, {"content", prompt}}}},
                                 {"temperature", 0.0},
                                 {"max_tokens", 1536}};
  return body.dump();
}

void BM_OnePatternScan(benchmark::State& state) {
  std::string text = realistic_text();
  // Compiled once, outside the loop, so only matching is timed. The outer group captures the whole
  // address.
  RE2 email(R"(([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,24}))");
  for (auto _ : state) {
    // FindAndConsume moves input past each match, so every iteration needs a fresh view of the
    // text. The sentence with two addresses occurs twice, which makes four matches a pass.
    re2::StringPiece input(text);
    re2::StringPiece match;
    int found = 0;
    while (RE2::FindAndConsume(&input, email, &match)) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OnePatternScan);

void BM_DetectOperations(benchmark::State& state) {
  std::string text = realistic_text();
  // An extra, untimed detection, run only to report how many operations the text yields.
  state.counters["operations"] = static_cast<double>(detect_operations(text).size());
  for (auto _ : state) benchmark::DoNotOptimize(render_operations_answer(detect_operations(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectOperations);

void BM_AnswerChatRequest(benchmark::State& state) {
  // Wraps the text in the long operation prompt, unlike the two benchmarks above, which work on
  // the bare 10 KiB.
  std::string body = chat_request(operation_prompt(realistic_text()));
  for (auto _ : state) benchmark::DoNotOptimize(answer_chat_request({}, std::nullopt, body));
}
BENCHMARK(BM_AnswerChatRequest);

// Round trips on one keep-alive client, as the daemon keeps its connection.
void round_trips(benchmark::State& state, int port) {
  std::string body = chat_request(operation_prompt(realistic_text()));
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as the daemon's HTTP client does
  for (auto _ : state) {
    // The token must equal the api_key set in BM_HttpRoundTripEngine; the fixed-answer handler
    // does not look at it. A transport failure leaves no response, so that is tested before the
    // status.
    auto response = client.Post("/v1/chat/completions", {{"Authorization", "Bearer k"}}, body, "application/json");
    if (!response || response->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(response);
  }
}

void BM_HttpRoundTripFixedAnswer(benchmark::State& state) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  // Rendered once before the server starts. The handler holds it by reference, so it has to
  // outlive the serving thread.
  const std::string fixed = render_chat_completion("id", "zerav-local", render_operations_answer({}));
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(fixed, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // The port is bound before this thread starts, so it is already known here. The wait below holds
  // back the first request until the server reports that it is running.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  round_trips(state, port);
  // Stopping makes listen_after_bind return, which lets join finish. Destroying a thread that was
  // not joined would end the program.
  server.stop();
  serving.join();
}
// The server works on other threads, whose CPU time the benchmark's thread does not show, so wall
// time is used.
BENCHMARK(BM_HttpRoundTripFixedAnswer)->UseRealTime();

void BM_HttpRoundTripEngine(benchmark::State& state) {
  EngineOptions options;
  options.api_key = "k";
  EngineServer server(options);
  // Port 0 lets the system pick a free one, and bind returns the port that the client must use.
  int port = server.bind(0).value();
  std::thread serving([&] { server.serve(); });
  round_trips(state, port);
  server.stop();
  serving.join();
}
BENCHMARK(BM_HttpRoundTripEngine)->UseRealTime();

}  // namespace
}  // namespace zerav

BENCHMARK_MAIN();
