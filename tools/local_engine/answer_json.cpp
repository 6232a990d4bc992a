#include "tools/local_engine/answer_json.h"

#include "shared/json_writer.h"

namespace zerav {
namespace {

void write_operation(JsonWriter& w, const Operation& op) {
  const OperationPolicy& policy = policy_for(op.kind);
  w.begin_object();
  w.field("op", policy.op).field("target_text", op.target_text).field("replacement", op.replacement);
  if (op.with_offsets) w.key("char_start").uint(op.start).key("char_end").uint(op.end);
  w.field("legacy_field", policy.legacy_field)
      .field("legacy_category", policy.legacy_category)
      .field("legacy_action", policy.legacy_action);
  w.key("restore_in_responses").boolean(policy.restore_in_responses);
  w.key("confidence").float32(policy.confidence);
  w.field("risk", policy.risk).field("rationale", policy.rationale);
  w.end_object();
}

}  // namespace

std::string render_operations_answer(const std::vector<Operation>& operations) {
  std::string out;
  out.reserve(64 + operations.size() * 320);
  JsonWriter w(out);
  w.begin_object().key("operations").begin_array();
  for (const Operation& op : operations) write_operation(w, op);
  w.end_array();
  w.key("provider_safe").boolean(true).key("intent_preserved").boolean(true);
  w.end_object();
  return out;
}

std::string render_chat_completion(std::string_view id, std::string_view model, std::string_view content) {
  std::string out;
  out.reserve(content.size() + content.size() / 8 + 256);
  JsonWriter w(out);
  w.begin_object().field("id", id).field("object", "chat.completion");
  w.field("model", model);
  w.key("choices").begin_array().begin_object();
  w.key("index").uint(0);
  w.key("message").begin_object().field("role", "assistant").field("content", content).end_object();
  w.field("finish_reason", "stop");
  w.end_object().end_array();
  w.end_object();
  return out;
}

std::string render_error_body(std::string_view message, std::string_view type) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("error").begin_object().field("message", message).field("type", type);
  w.end_object().end_object();
  return out;
}

}  // namespace zerav
