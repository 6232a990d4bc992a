// Records that describe what a redaction found and did.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json_reader.h"
#include "shared/json_writer.h"

namespace zerav {

/// Half-open byte range [start, end) in UTF-8 text.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Span&) const = default;
};

/// The kind of a private value. The numbering is the declaration order.
enum class EntityCategory : std::uint8_t {
  Person,
  Email,
  Phone,
  Address,
  DateOfBirth,
  Date,
  Financial,
  Medical,
  Organization,
  Location,
  NationalId,
  CreditCard,
  CodeSecret,
  DigitalId,
};
inline constexpr int kEntityCategoryCount = 14;

enum class DetectionSource : std::uint8_t { Pattern, Model, UserDefined };

/// Wire names ("date_of_birth", "model", ...).
std::string_view wire_name(EntityCategory c);
std::string_view wire_name(DetectionSource s);
/// Exact, case-sensitive lookup of a wire name.
std::optional<EntityCategory> entity_category_from_wire(std::string_view name);
std::optional<DetectionSource> detection_source_from_wire(std::string_view name);

struct Entity {
  Span span;
  EntityCategory category = EntityCategory::Person;
  std::string original;
  std::string replacement;
  float confidence = 0.0f;
  DetectionSource source = DetectionSource::Model;
  bool restore_in_responses = false;
  bool operator==(const Entity&) const = default;
};

struct RedactionResult {
  std::string original;
  std::string redacted;
  std::vector<Entity> entities;
  bool operator==(const RedactionResult&) const = default;
};

struct SessionStats {
  std::uint32_t prompts_protected = 0;
  std::uint32_t entities_redacted = 0;
  std::map<EntityCategory, std::uint32_t> by_category;
  bool operator==(const SessionStats&) const = default;
};

// JSON shapes: objects with the fields in declaration order; enumerations as their
// wire names. Readers take the object's fields out of the tree and name the field
// that failed.
void write_json(JsonWriter& w, const Span& v);
void write_json(JsonWriter& w, const Entity& v);
void write_json(JsonWriter& w, const RedactionResult& v);
void write_json(JsonWriter& w, const SessionStats& v);

std::expected<Span, std::string> read_span(const StrictJson& doc, nlohmann::json& v);
std::expected<Entity, std::string> read_entity(const StrictJson& doc, nlohmann::json& v);
std::expected<RedactionResult, std::string> read_redaction_result(const StrictJson& doc, nlohmann::json& v);
std::expected<SessionStats, std::string> read_session_stats(const StrictJson& doc, nlohmann::json& v);

}  // namespace zerav
