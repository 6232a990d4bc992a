// The model's answer against the user's text: the text before the first NUL, the answer
// after it (without a NUL, the whole input is both). Accepted operations are applied as
// the pipeline applies them, and the redacted text is streamed back through the restorer.
#include <algorithm>

#include "daemon/cloud_operation_pipeline.h"
#include "daemon/cloud_operation_verify.h"
#include "daemon/config.h"
#include "fuzz/fuzz_support.h"
#include "restore/stream_restorer.h"
#include "vault/session_vault.h"

using namespace zerav;

namespace {

void check_resolved(std::string_view text, const std::vector<ResolvedOperation>& operations) {
  std::uint64_t last_end = 0;
  for (const ResolvedOperation& op : operations) {
    fuzz::check(op.start <= op.end && op.end <= text.size(), "an operation's range lies outside the text");
    fuzz::check(text.substr(op.start, op.end - op.start) == op.proposal.target_text,
                "an operation's range does not hold its target text");
    fuzz::check(op.start >= last_end, "operations overlap or are out of order");
    last_end = op.end;
  }
}

void stream_back(const std::string& redacted, const SessionVault& vault) {
  StreamRestorer restorer(vault);
  for (std::size_t pos = 0; pos < redacted.size(); pos += 7) {
    restorer.process_chunk(std::string_view(redacted).substr(pos, 7), vault);
  }
  restorer.finish(vault);
  fuzz::check(restorer.pending().empty(), "the restorer holds text after the answer's end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const auto parts = fuzz::split_nul(input);
  const std::string_view text = parts ? parts->first : input;
  const std::string_view answer = parts ? parts->second : input;
  const auto response = read_operation_response(answer);
  if (!response) return 0;
  for (const float min_confidence : {0.0f, kDefaultCloudMinConfidence}) {
    auto resolved = resolve_operations(text, *response, min_confidence);
    if (!resolved) continue;
    check_resolved(text, *resolved);
    SessionVault vault;
    const RedactionResult result = redaction_result_from_resolved(text, std::move(*resolved), vault);
    fuzz::check(result.original == text, "the result's original is not the text");
    stream_back(result.redacted, vault);
  }
  return 0;
}
