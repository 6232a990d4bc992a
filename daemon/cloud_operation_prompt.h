// The user messages sent to the cloud privacy engine: the operation prompt for a
// text, and the repair prompt that quotes a failed answer back to the model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zerav {

// The fixed policy blocks that the prompts are built from. ASCII, lines joined by a
// single LF, no LF after the last line. Their bytes are what the model is told, so
// they change only together with the engine's behaviour.

/// One `field/category` pair per line; the field is the model's `legacy_field`.
extern const std::string_view FIELD_TAXONOMY;
/// The three operations, when to restore, and the action words.
extern const std::string_view OPERATION_POLICY;
/// What counts as private and what must be left alone.
extern const std::string_view CONTEXT_POLICY;
/// Questions the model asks itself before it emits an operation.
extern const std::string_view NEGATIVE_DECISION_RUBRIC;
/// How to cut `target_text` and when to give offsets.
extern const std::string_view BOUNDARY_POLICY;
/// Ten worked examples, each an original text and its compact JSON answer.
extern const std::string_view DECISION_EXAMPLES;
/// The JSON contract of the answer.
extern const std::string_view REQUIRED_JSON;

/// The first prompt for `original`: task lines, every policy block with the examples,
/// then the original text inserted as is (never escaped or shortened), then
/// "# JSON Only". Deterministic: equal inputs give equal bytes.
std::string render_operation_prompt(std::string_view original);

/// The most bytes of the issues, and of the previous answer, that a repair prompt quotes.
inline constexpr std::size_t kRepairQuoteBytes = 64 * 1024;

/// The second prompt, after the answer `previous_answer` failed verification with
/// `issues`: the issues, the previous answer and the original first (all inserted as
/// is), then the policy blocks without the examples. An issues text or an answer longer
/// than kRepairQuoteBytes is cut at the last character that starts within that bound,
/// and "\n[cut: N more bytes not shown]" follows it.
std::string render_repair_prompt(std::string_view original, std::string_view previous_answer,
                                 std::string_view issues);

}  // namespace zerav
