/*
 * Converts redaction records to and from JSON text. On the way out, the write_json overloads nest:
 * a result writes its entities, and an entity writes its span. On the way back, the read functions
 * mirror that nesting over a parsed tree and return either a full record or an error string, so a
 * failure deep in a span surfaces through the entity and the result. Two name tables, indexed by
 * enumerator value, serve both directions and keep writer and reader in step.
 */
#include "shared/types.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace zerav {
namespace {

// Indexed by the enumerator's value, so the order must follow EntityCategory's declaration:
// NationalId is 10, and entry 10 is "national_id". Inserting a category in one place alone shifts
// the names after it.
constexpr std::array<std::string_view, kEntityCategoryCount> kCategoryNames = {
    "person",   "email",        "phone",    "address",    "date_of_birth",
    "date",     "financial",    "medical",  "organization", "location",
    "national_id", "credit_card", "code_secret", "digital_id",
};

constexpr std::array<std::string_view, 3> kSourceNames = {"pattern", "model", "user_defined"};

}  // namespace

// The index is unchecked, so c must be a declared enumerator.
std::string_view wire_name(EntityCategory c) { return kCategoryNames[static_cast<std::size_t>(c)]; }

std::string_view wire_name(DetectionSource s) { return kSourceNames[static_cast<std::size_t>(s)]; }

// Inverse of wire_name: the position of the match is the enumerator's value, so "phone" at index 2
// becomes Phone.
std::optional<EntityCategory> entity_category_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    if (kCategoryNames[i] == name) return static_cast<EntityCategory>(i);
  }
  return std::nullopt;
}

std::optional<DetectionSource> detection_source_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<DetectionSource>(i);
  }
  return std::nullopt;
}

}  // namespace zerav

namespace zerav {
namespace {

using json = nlohmann::json;

// The caller passes the lookup that fits Enum. An unknown name becomes an error that carries the
// field's key but not the rejected value.
template <typename Enum>
std::expected<Enum, std::string> read_enum(ObjectReader& r, std::string_view key,
                                           std::optional<Enum> (*from_wire)(std::string_view)) {
  ZERAV_TRY(name, r.take_string(key));
  const auto e = from_wire(name);
  if (!e) return std::unexpected(fmt::format("unknown variant for field `{}`", key));
  return *e;
}

}  // namespace

void write_json(JsonWriter& w, const Span& v) {
  w.begin_object().key("start").uint(v.start).key("end").uint(v.end).end_object();
}

void write_json(JsonWriter& w, const Entity& v) {
  w.begin_object().key("span");
  // The span is a nested object: the key is already written, and this call supplies its value.
  write_json(w, v.span);
  w.field("category", wire_name(v.category))
      .field("original", v.original)
      .field("replacement", v.replacement)
      .key("confidence")
      .float32(v.confidence)
      .field("source", wire_name(v.source))
      .key("restore_in_responses")
      .boolean(v.restore_in_responses)
      .end_object();
}

void write_json(JsonWriter& w, const RedactionResult& v) {
  w.begin_object().field("original", v.original).field("redacted", v.redacted).key("entities").begin_array();
  for (const auto& e : v.entities) write_json(w, e);
  w.end_array().end_object();
}

void write_json(JsonWriter& w, const SessionStats& v) {
  w.begin_object()
      .key("prompts_protected")
      .uint(v.prompts_protected)
      .key("entities_redacted")
      .uint(v.entities_redacted)
      .key("by_category")
      .begin_object();
  // The map iterates in enumerator order, so equal stats give equal text. Categories without an
  // entry are left out.
  for (const auto& [category, count] : v.by_category) w.key(wire_name(category)).uint(count);
  w.end_object().end_object();
}

std::expected<Span, std::string> read_span(const StrictJson& doc, json& v) {
  if (auto bad = not_an_object(v, "struct Span")) return std::unexpected(*bad);
  ObjectReader r(doc, v);
  ZERAV_TRY(start, r.u64("start"));
  ZERAV_TRY(end, r.u64("end"));
  return Span{start, end};
}

std::expected<Entity, std::string> read_entity(const StrictJson& doc, json& v) {
  if (auto bad = not_an_object(v, "struct Entity")) return std::unexpected(*bad);
  ObjectReader r(doc, v);
  // Fields are read in declaration order, so when several are bad the error is about the first of
  // them.
  Entity e;
  ZERAV_TRY(span_value, r.value("span"));
  ZERAV_TRY(span, read_span(doc, *span_value));
  e.span = span;
  ZERAV_TRY(category, read_enum<EntityCategory>(r, "category", entity_category_from_wire));
  e.category = category;
  ZERAV_TRY(original, r.take_string("original"));
  e.original = std::move(original);
  ZERAV_TRY(replacement, r.take_string("replacement"));
  e.replacement = std::move(replacement);
  ZERAV_TRY(confidence, r.value("confidence"));
  // Counterpart of the writer, which puts out NaN as null. A record read this way does not compare
  // equal to itself, since NaN differs from NaN.
  if (confidence->is_null()) {
    e.confidence = std::numeric_limits<float>::quiet_NaN();
  } else if (confidence->is_number()) {
    // Integers pass is_number too, so a confidence of 1 reads as 1.0f.
    e.confidence = confidence->get<float>();
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected f32 for field `confidence`",
                                       describe_json_type(*confidence)));
  }
  ZERAV_TRY(source, read_enum<DetectionSource>(r, "source", detection_source_from_wire));
  e.source = source;
  ZERAV_TRY(restore, r.boolean("restore_in_responses"));
  e.restore_in_responses = restore;
  return e;
}

std::expected<RedactionResult, std::string> read_redaction_result(const StrictJson& doc, json& v) {
  if (auto bad = not_an_object(v, "struct RedactionResult")) return std::unexpected(*bad);
  ObjectReader r(doc, v);
  RedactionResult result;
  ZERAV_TRY(original, r.take_string("original"));
  result.original = std::move(original);
  ZERAV_TRY(redacted, r.take_string("redacted"));
  result.redacted = std::move(redacted);
  ZERAV_TRY(entities, r.value("entities"));
  // Iterating a json object would walk its values, so the type has to be settled before the loop.
  if (!entities->is_array()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence for field `entities`",
                                       describe_json_type(*entities)));
  }
  for (auto& item : *entities) {
    // One bad entity fails the whole result; no partial list is returned.
    ZERAV_TRY(entity, read_entity(doc, item));
    result.entities.push_back(std::move(entity));
  }
  return result;
}

std::expected<SessionStats, std::string> read_session_stats(const StrictJson& doc, json& v) {
  if (auto bad = not_an_object(v, "struct SessionStats")) return std::unexpected(*bad);
  ObjectReader r(doc, v);
  SessionStats stats;
  ZERAV_TRY(prompts, r.u32("prompts_protected"));
  stats.prompts_protected = prompts;
  ZERAV_TRY(entities, r.u32("entities_redacted"));
  stats.entities_redacted = entities;
  ZERAV_TRY(by_category, r.value("by_category"));
  if (auto bad = not_an_object(*by_category, "a map for field `by_category`")) return std::unexpected(*bad);
  // The loop below takes the names from the map itself, while this reader fetches the count for a
  // name with the same u32 conversion as the other fields.
  ObjectReader counts(doc, *by_category);
  for (auto& [name, count] : *by_category->get_ptr<json::object_t*>()) {
    // Without this skip a marker key would reach the lookup below and be judged as a category
    // name.
    if (is_repeat_marker(name)) continue;
    const auto category = entity_category_from_wire(name);
    if (!category) return std::unexpected(fmt::format("unknown variant `{}` in `by_category`", name));
    ZERAV_TRY(n, counts.u32(name));
    stats.by_category[*category] = n;
  }
  return stats;
}

}  // namespace zerav
