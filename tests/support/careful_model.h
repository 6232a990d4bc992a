// A loopback model that plays a careful engine: it reads the document's text out of the
// prompt the daemon sends, picks up to about fifteen private-looking values in it (names
// written as two capitalised words, numbers of four or more digits, e-mail addresses and
// dates), and answers with operations the daemon accepts: each target copied exactly,
// offsets where a target occurs more than once, and replacements that neither contain
// nor make any original.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_chat_server.h"

namespace zerav::testing {

/// One value the careful engine proposes to change.
struct CarefulProposal {
  std::string kind;         // "person", "email", "date" or "number"
  std::string original;     // exactly as the text holds it
  std::string replacement;  // of the same kind and shape
  std::size_t start = 0;    // UTF-8 byte offsets of the occurrence the engine points at
  std::size_t end = 0;
  std::size_t occurrences = 0;  // non-overlapping occurrences of `original` in the text
};

/// The document's text in a prompt the daemon sends: the operation prompt (between
/// "# Original Prompt" and "# JSON Only") or the repair prompt (between "# Original
/// Prompt" and "# Field Taxonomy"); nullopt for any other text.
std::optional<std::string> document_in_prompt(std::string_view prompt);

/// The values the careful engine changes in `text`, at most `limit`, taken from the kinds
/// in turn, each kind in text order, one proposal per distinct value.
std::vector<CarefulProposal> careful_proposals(std::string_view text, std::size_t limit = 15);

/// `text` with every original replaced as the daemon replaces them: in one pass, the
/// longest original first at each position.
std::string replaced_as_the_daemon_does(std::string_view text, const std::vector<CarefulProposal>& proposals);

/// The model's JSON answer for `proposals`: transforms for names and addresses, shifts
/// for dates and numbers; char_start and char_end for a value the text holds more than
/// once.
std::string careful_operations(const std::vector<CarefulProposal>& proposals);

/// The user message of a chat-completion request body; nullopt when there is none.
std::optional<std::string> user_message(std::string_view request_body);

/// The proposals the careful engine makes for `request`, a request the daemon sent;
/// nullopt when the request holds no document.
std::optional<std::vector<CarefulProposal>> careful_proposals_for(const RecordedRequest& request);

/// A FakeChatServer responder: 200 with the careful engine's answer, or 400 when the
/// request holds no prompt it knows.
ScriptedReply careful_reply(const RecordedRequest& request);

}  // namespace zerav::testing
