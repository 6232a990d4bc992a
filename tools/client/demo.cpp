#include "tools/client/demo.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tools/client/commands.h"
#include "tools/client/demo_documents.h"
#include "tools/client/file_redaction.h"

namespace zerav {

// The values in demo_private_values must appear here byte for byte, since the checks look for
// exact matches. Change both together.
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

// At "{name}" the text from brace to brace is looked up and replaced, and the scan goes on after
// the closing brace, so inserted values are not scanned again. Anything not in the map is copied
// one character at a time: "{x}" comes out unchanged.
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

// Narrows a reply to the one kind the step expects; a failed call, an error response and any other
// kind each become a ClientError, the last two naming the step. Response cannot be deduced, so
// callers spell it out. The reply is taken by value so that its payload can be moved out.
template <typename Response>
std::expected<Response, ClientError> expect_reply(std::expected<Reply, ClientError> reply, std::string_view step) {
  if (!reply) return std::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&reply->response)) {
    return std::unexpected(ClientError{fmt::format("{} failed: {}", step, error->message)});
  }
  if (auto* wanted = std::get_if<Response>(&reply->response)) return std::move(*wanted);
  return std::unexpected(ClientError{fmt::format("{}: unexpected response {}", step, reply->body)});
}

// Sorts a copy, so the report keeps its own order. Comparing two sorted lists ignores the order in
// which pairs come back but still notices a missing or doubled pair.
std::vector<ConversationMapping> sorted(std::vector<ConversationMapping> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.original, a.replacement) < std::tie(b.original, b.replacement);
  });
  return pairs;
}

// The two checks can differ. If an entity covered "Jane Doe and" instead of "Jane Doe", the name
// would be gone from the prompt, yet no entity would have exactly that original, so only the
// second check would fail.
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
    // The original is the default, so a value that has no entity, or one not restored in
    // responses, reads the same in both answers. The comparison after restoring then still holds
    // for it.
    stand_ins[placeholder] = std::string(value);
    for (const Entity& e : report.redaction.entities) {
      if (e.original == value && e.restore_in_responses) stand_ins[placeholder] = e.replacement;
    }
  }
  report.answer_with_originals = fill(kAnswerTemplate, originals);
  report.answer_from_ai = fill(kAnswerTemplate, stand_ins);
}

std::optional<std::string> stand_in_for(const RedactionResult& redaction, std::string_view value) {
  for (const Entity& e : redaction.entities) {
    if (e.original == value) return e.replacement;
  }
  return std::nullopt;
}

// Runs of white space as one space: a PDF reader lays out lines its own way.
std::string collapsed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    // A space is added only after a non-space, so "a \n\n b" becomes "a b". White space at the
    // start vanishes, and a run at the end leaves one space.
    if (!space) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

// What `reader` sees in a copy: none of the document's private values, and for each the
// stand-in the prompt got.
void check_copy_text(DemoReport& report, const DemoDocument& document, std::string_view reader,
                     const std::expected<std::string, ClientError>& text) {
  // A copy that cannot be read adds one failed check in place of the usual two, and the demo goes
  // on.
  if (!text) {
    report.checks.push_back(
        {fmt::format("{}: the copy reads back with {} ({})", document.name, reader, text.error().message), false});
    return;
  }
  bool hidden = true;
  bool replaced = true;
  for (std::string_view value : document.values) {
    hidden &= text->find(value) == std::string::npos;
    auto stand_in = stand_in_for(report.redaction, value);
    replaced &= stand_in && text->find(*stand_in) != std::string::npos;
  }
  report.checks.push_back(
      {fmt::format("{}: read back with {}, the copy holds none of its private values", document.name, reader), hidden});
  report.checks.push_back(
      {fmt::format("{}: read back with {}, it holds the prompt's stand-in for each", document.name, reader), replaced});
}

// "letter.docx" becomes "letter.redacted.docx". Only the last extension moves behind the suffix,
// and any directory in name is dropped, so the copy lands directly in dir.
std::filesystem::path copy_path(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path file = name;
  return dir / (file.stem().string() + ".redacted" + file.extension().string());
}

// Each document through the daemon in the prompt's session, its copy written to `dir`
// and read back by the readers the tests use.
std::expected<void, ClientError> redact_documents(DaemonSession& session, const std::filesystem::path& dir,
                                                  DemoReport& report) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const DemoDocument& document : demo_documents()) {
    // The pieces are gathered in memory and written only after redact_file succeeds, so a
    // redaction that fails halfway writes no partial copy.
    std::string copy;
    auto header = redact_file(session, {document.name, document.bytes, std::string(kDemoSession), std::nullopt},
                              [&copy](std::string_view piece) -> std::expected<void, ClientError> {
                                copy += piece;
                                return {};
                              });
    if (!header) {
      return std::unexpected(
          ClientError{fmt::format("redacting {} failed: {}", document.name, header.error().message)});
    }
    DemoDocumentReport done{document.name, document.hiding, header->entities_found, copy_path(dir, document.name), {}};
    // A copy that cannot be written ends the demo, unlike one that cannot be read back, which is
    // reported as a failed check.
    if (auto written = write_file_atomically(done.copy, copy); !written) return std::unexpected(written.error());

    std::expected<std::string, ClientError> shown;
    if (document.kind == DocumentKind::kOffice) {
      shown = read_office_text(done.copy, OfficeReading::kShown);
      check_copy_text(report, document, "zipfile and ElementTree",
                      read_office_text(done.copy, OfficeReading::kEverything));
    } else {
      shown = read_pdf_text(done.copy);
      check_copy_text(report, document, "pdftotext",
                      shown ? std::expected<std::string, ClientError>(collapsed(*shown)) : shown);
      auto sound = check_pdf(done.copy);
      report.checks.push_back({fmt::format("{}: qpdf --check finds the copy sound{}", document.name,
                                           sound ? "" : " (" + sound.error().message + ")"),
                               sound.has_value()});
    }
    done.shown = shown ? *shown : fmt::format("(cannot be read: {})\n", shown.error().message);
    report.documents.push_back(std::move(done));
  }
  return {};
}

std::string indented(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // find returns npos, the largest size, when no line feed is left, so min picks the end of the
    // text and the last line needs no line feed. Lines of only spaces and form feeds are dropped:
    // "a\n\nb" gives two indented lines.
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.find_first_not_of(" \f") != std::string_view::npos) out += fmt::format("  {}\n", line);
    at = end + 1;
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& demo_private_values() {
  static const std::vector<std::string_view> values = {
      "Jane Doe",      "jane.doe@gmail.com",  "(415) 867-2209", "4111 1111 1111 1111", "DE89 3704 0044 0532 0130 00",
      "123-45-6789",   "14 March 1987",       "84.17.43.201",   "sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu"};
  return values;
}

// all_of is true for an empty list, so a report without checks counts as passed.
bool DemoReport::passed() const {
  return std::all_of(checks.begin(), checks.end(), [](const DemoCheck& c) { return c.passed; });
}

std::expected<DemoReport, ClientError> run_demo(DaemonSession& session, std::size_t chunk_size,
                                                const std::filesystem::path& copies_dir) {
  DemoReport report;
  const std::string session_id(kDemoSession);
  auto redacted = expect_reply<response::RedactionResult>(
      session.call(request::Redact{session.next_id(), std::string(kDemoPrompt), session_id, std::nullopt}),
      "the redaction");
  if (!redacted) return std::unexpected(redacted.error());
  report.redaction = std::move(redacted->result);
  // Needs report.redaction to be filled, as does write_answers below.
  check_redaction(report);

  write_answers(report);
  // Cuts the same text with the same size as run_restore does, so the count equals the number of
  // restore requests of a complete run.
  report.chunks = utf8_chunks(report.answer_from_ai, chunk_size).size();
  CommandOutput restored = run_restore(session, session_id, report.answer_from_ai, chunk_size);
  if (restored.exit_code != 0) return std::unexpected(ClientError{restored.err});
  report.restored = std::move(restored.out);
  report.checks.push_back({"the restored answer equals the answer written with the originals",
                           report.restored == report.answer_with_originals});

  // All entities are saved, including those not restored in responses, and repeated ones stay
  // repeated.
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

  if (auto documents = redact_documents(session, copies_dir, report); !documents) {
    return std::unexpected(documents.error());
  }

  // Ending the session comes last because the restore requests and the documents name the same
  // session. This request carries the session id instead of a fresh number, and the check below
  // expects the Pong to return it.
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
    // The quotes are added by an inner format call so that they count towards the column width.
    // Longer values are not cut; they push the rest of the line to the right.
    out += fmt::format("  {:<13} {:<38} -> {:<30} {}\n", wire_name(e.category), fmt::format("\"{}\"", e.original),
                       fmt::format("\"{}\"", e.replacement), e.restore_in_responses ? "restored" : "not restored");
  }
  section(fmt::format("AI answer, streamed back in {} chunks", report.chunks));
  // No line feed is added here, since the answer template ends with one.
  out += report.answer_from_ai;
  section("AI answer, as the user reads it");
  out += report.restored;
  section("Conversation vault");
  out += fmt::format("saved {} pairs under \"{}\", loaded {} back\n", report.saved.size(), kDemoConversation,
                     report.loaded.size());
  for (const DemoDocumentReport& d : report.documents) {
    section(fmt::format("Document {}, as the AI provider receives it", d.name));
    out += fmt::format("private values: {}\n", d.hiding);
    out += fmt::format("the daemon replaced {} values; the copy reads:\n", d.entities_found);
    out += indented(d.shown);
    out += fmt::format("copy written to {}\n", d.copy.string());
  }
  section("Checks");
  // Failed checks are printed beside the passed ones, in the order they were made, so the text
  // alone shows which step went wrong.
  for (const DemoCheck& c : report.checks) out += fmt::format("  [{}] {}\n", c.passed ? "ok" : "FAILED", c.what);
  return out;
}

}  // namespace zerav
