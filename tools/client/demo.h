// A scripted walk through one conversation with the daemon: a prompt full of
// private data is redacted, an AI answer written with the stand-ins is streamed back
// and restored, and the pairs go through the encrypted conversation vault.
#pragma once

#include <cstddef>
#include <expected>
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

struct DemoReport {
  RedactionResult redaction;
  std::string answer_with_originals;  // what the user should finally read
  std::string answer_from_ai;         // the same answer as the AI writes it, with the stand-ins
  std::string restored;               // what came back from the streamed restore requests
  std::size_t chunks = 0;
  std::vector<ConversationMapping> saved;
  std::vector<ConversationMapping> loaded;
  std::vector<DemoCheck> checks;

  bool passed() const;
};

/// Runs the scenario through `session`; the answer is streamed in pieces of
/// `chunk_size` bytes. An error when the daemon cannot be reached or answers a step
/// with an error (the redaction, typically, when no engine is configured).
std::expected<DemoReport, ClientError> run_demo(DaemonSession& session, std::size_t chunk_size = 7);

/// The report as readable text.
std::string format_demo(const DemoReport& report);

}  // namespace zerav
