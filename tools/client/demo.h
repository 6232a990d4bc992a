// A scripted walk through one conversation with the daemon: a prompt full of
// private data is redacted, an AI answer written with the stand-ins is streamed back
// and restored, the pairs go through the encrypted conversation vault, and a DOCX and
// a PDF with the same private values come back as redacted copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/protocol.h"
#include "tools/client/daemon_session.h"

namespace zerav {

inline constexpr std::string_view kDemoSession = "demo-session";
inline constexpr std::string_view kDemoConversation = "demo-conversation";

/// The prompt of the demo.
extern const std::string_view kDemoPrompt;

/// The private values that stand in kDemoPrompt.
const std::vector<std::string_view>& demo_private_values();

struct DemoCheck {
  std::string what;
  bool passed = false;
};

struct DemoDocumentReport {
  std::string name;
  std::string hiding;  // where its private values are
  std::uint32_t entities_found = 0;
  std::filesystem::path copy;  // where the redacted copy was written
  std::string shown;           // the copy's text as its reader shows it: what the AI provider receives
};

struct DemoReport {
  RedactionResult redaction;
  std::string answer_with_originals;  // what the user should finally read
  std::string answer_from_ai;         // the same answer as the AI writes it, with the stand-ins
  std::string restored;               // what came back from the streamed restore requests
  std::size_t chunks = 0;
  std::vector<ConversationMapping> saved;
  std::vector<ConversationMapping> loaded;
  std::vector<DemoDocumentReport> documents;
  std::vector<DemoCheck> checks;

  bool passed() const;
};

/// Runs the scenario through `session`; the answer is streamed in pieces of
/// `chunk_size` bytes, and the redacted copies of the documents are written to
/// `copies_dir`. An error when the daemon cannot be reached or answers a step with an
/// error (the redaction, typically, when no engine is configured).
std::expected<DemoReport, ClientError> run_demo(DaemonSession& session, std::size_t chunk_size,
                                                const std::filesystem::path& copies_dir);

/// The report as readable text.
std::string format_demo(const DemoReport& report);

}  // namespace zerav
