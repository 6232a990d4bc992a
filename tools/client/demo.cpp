#include "tools/client/demo.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tools/client/commands.h"

namespace zerav {

const std::string_view kDemoPrompt =
    "Hi, my name is Jane Doe and I need help writing a complaint to my bank.\n"
    "You can reach me at jane.doe@gmail.com or (415) 867-2209.\n"
    "They charged my card 4111 1111 1111 1111 twice and moved money out of my account "
    "DE89 3704 0044 0532 0130 00.\n"
    "For the identity check they asked for my SSN, 123-45-6789; I was born on 14 March 1987.\n"
    "The login came from 84.17.43.201, and my API key sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu may have leaked.\n"
    "Please draft the letter.";

namespace {

// The AI's answer, in terms of the values it may repeat back: identities only.
constexpr std::string_view kAnswerTemplate =
    "Dear Customer Care,\n\n"
    "my name is {name} and I am writing about two unauthorised charges on my card. "
    "Please reply to {email} or call me at {phone}.\n"
    "The suspicious sign-in came from {ip}; please block it at once.\n\n"
    "Sincerely,\n{name}\n";

const std::map<std::string, std::string_view> kAnswerValues = {
    {"{name}", "Jane Doe"}, {"{email}", "jane.doe@gmail.com"}, {"{phone}", "(415) 867-2209"}, {"{ip}", "84.17.43.201"}};

std::string fill(std::string_view pattern, const std::map<std::string, std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string_view::npos;
    auto it = close == std::string_view::npos ? values.end()
                                              : values.find(std::string(pattern.substr(i, close - i + 1)));
    if (it == values.end()) {
      out.push_back(pattern[i++]);
    } else {
      out += it->second;
      i = close + 1;
    }
  }
  return out;
}

template <typename Response>
std::expected<Response, ClientError> expect_reply(std::expected<Reply, ClientError> reply, std::string_view step) {
  if (!reply) return std::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&reply->response)) {
    return std::unexpected(ClientError{fmt::format("{} failed: {}", step, error->message)});
  }
  if (auto* wanted = std::get_if<Response>(&reply->response)) return std::move(*wanted);
  return std::unexpected(ClientError{fmt::format("{}: unexpected response {}", step, reply->body)});
}

std::vector<ConversationMapping> sorted(std::vector<ConversationMapping> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.original, a.replacement) < std::tie(b.original, b.replacement);
  });
  return pairs;
}

void check_redaction(DemoReport& report) {
  bool hidden = true;
  bool listed = true;
  for (std::string_view value : demo_private_values()) {
    hidden &= report.redaction.redacted.find(value) == std::string::npos;
    listed &= std::any_of(report.redaction.entities.begin(), report.redaction.entities.end(),
                          [&](const Entity& e) { return e.original == value; });
  }
  report.checks.push_back({"the redacted prompt holds none of the private values", hidden});
  report.checks.push_back({"every private value is listed as an entity", listed});
}

void write_answers(DemoReport& report) {
  std::map<std::string, std::string> originals;
  std::map<std::string, std::string> stand_ins;
  for (const auto& [placeholder, value] : kAnswerValues) {
    originals[placeholder] = std::string(value);
    stand_ins[placeholder] = std::string(value);
    for (const Entity& e : report.redaction.entities) {
      if (e.original == value && e.restore_in_responses) stand_ins[placeholder] = e.replacement;
    }
  }
  report.answer_with_originals = fill(kAnswerTemplate, originals);
  report.answer_from_ai = fill(kAnswerTemplate, stand_ins);
}

}  // namespace

const std::vector<std::string_view>& demo_private_values() {
  static const std::vector<std::string_view> values = {
      "Jane Doe",      "jane.doe@gmail.com",  "(415) 867-2209", "4111 1111 1111 1111", "DE89 3704 0044 0532 0130 00",
      "123-45-6789",   "14 March 1987",       "84.17.43.201",   "sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu"};
  return values;
}

bool DemoReport::passed() const {
  return std::all_of(checks.begin(), checks.end(), [](const DemoCheck& c) { return c.passed; });
}

std::expected<DemoReport, ClientError> run_demo(DaemonSession& session, std::size_t chunk_size) {
  DemoReport report;
  const std::string session_id(kDemoSession);
  auto redacted = expect_reply<response::RedactionResult>(
      session.call(request::Redact{session.next_id(), std::string(kDemoPrompt), session_id, std::nullopt}),
      "the redaction");
  if (!redacted) return std::unexpected(redacted.error());
  report.redaction = std::move(redacted->result);
  check_redaction(report);

  write_answers(report);
  report.chunks = utf8_chunks(report.answer_from_ai, chunk_size).size();
  CommandOutput restored = run_restore(session, session_id, report.answer_from_ai, chunk_size);
  if (restored.exit_code != 0) return std::unexpected(ClientError{restored.err});
  report.restored = std::move(restored.out);
  report.checks.push_back({"the restored answer equals the answer written with the originals",
                           report.restored == report.answer_with_originals});

  for (const Entity& e : report.redaction.entities) report.saved.push_back({e.original, e.replacement});
  const std::string key(kDemoConversation);
  auto saved = expect_reply<response::Pong>(
      session.call(request::SaveConversationMappings{session.next_id(), key, report.saved}), "saving the pairs");
  if (!saved) return std::unexpected(saved.error());
  auto loaded = expect_reply<response::ConversationMappings>(
      session.call(request::LoadConversationMappings{session.next_id(), key}), "loading the pairs");
  if (!loaded) return std::unexpected(loaded.error());
  report.loaded = std::move(loaded->mappings);
  report.checks.push_back({"the pairs loaded back equal the pairs saved", sorted(report.saved) == sorted(report.loaded)});

  auto ended = expect_reply<response::Pong>(session.call(request::EndSession{session_id}), "ending the session");
  if (!ended) return std::unexpected(ended.error());
  report.checks.push_back({"the session ended", ended->id == session_id});
  return report;
}

std::string format_demo(const DemoReport& report) {
  std::string out;
  auto section = [&out](std::string_view title) { out += fmt::format("\n== {} ==\n", title); };
  section("Prompt, as the user wrote it");
  out += report.redaction.original + "\n";
  section("Prompt, as the AI provider receives it");
  out += report.redaction.redacted + "\n";
  section(fmt::format("Entities ({})", report.redaction.entities.size()));
  for (const Entity& e : report.redaction.entities) {
    out += fmt::format("  {:<13} {:<38} -> {:<30} {}\n", wire_name(e.category), fmt::format("\"{}\"", e.original),
                       fmt::format("\"{}\"", e.replacement), e.restore_in_responses ? "restored" : "not restored");
  }
  section(fmt::format("AI answer, streamed back in {} chunks", report.chunks));
  out += report.answer_from_ai;
  section("AI answer, as the user reads it");
  out += report.restored;
  section("Conversation vault");
  out += fmt::format("saved {} pairs under \"{}\", loaded {} back\n", report.saved.size(), kDemoConversation,
                     report.loaded.size());
  section("Checks");
  for (const DemoCheck& c : report.checks) out += fmt::format("  [{}] {}\n", c.passed ? "ok" : "FAILED", c.what);
  return out;
}

}  // namespace zerav
