/*
 * Turns JSON text into a tree and the tree into checked field values. parse_json_strict runs
 * JsonParser, which puts a marker member beside a key that repeats; ObjectReader looks fields up
 * through value or optional_value, which refuse a marked key, and its typed readers then test the
 * kind of value they were given. Failures travel up as std::expected error texts that carry field
 * names and kinds of value, not contents.
 */
#include "shared/json_reader.h"

#include <fmt/format.h>

#include "shared/json_parser.h"

#include <limits>
#include <vector>

namespace zerav {
namespace {

using json = nlohmann::json;

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string mistyped(const json& v, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", describe_json_type(v), expected, key);
}

}  // namespace

// repeat_marker writes this byte and is_repeat_marker tests it, char against char, so the match
// holds whether char is signed or not.
constexpr char kRepeatMarkerByte = '\xFF';

std::string repeat_marker(std::string_view key) {
  std::string marker(1, kRepeatMarkerByte);
  marker += key;
  return marker;
}

bool is_repeat_marker(std::string_view member_name) {
  return !member_name.empty() && member_name.front() == kRepeatMarkerByte;
}

bool StrictJson::is_repeated(const json& object, std::string_view key) const {
  // get_ptr gives null for anything but an object, which counts as not repeated. The marker for
  // `a` is the two bytes FF 61.
  const auto* members = object.get_ptr<const json::object_t*>();
  return members != nullptr && members->contains(repeat_marker(key));
}

std::expected<StrictJson, std::string> parse_json_strict(std::string_view text) {
  StrictJson doc;
  JsonParser parser(text, doc);
  // The parser fills `doc` by reference; on failure the partly built tree is dropped with it.
  if (!parser.parse_document()) return std::unexpected(parser.error());
  return doc;
}

// Values are never quoted: the input may be a private prompt or a model's answer
// about one, and these texts reach the log.
std::string describe_json_type(const json& v) {
  JsonType type;
  switch (v.type()) {
    case json::value_t::null: type = JsonType::Null; break;
    case json::value_t::boolean: type = JsonType::Boolean; break;
    // Fits trees from JsonParser, which stores an integer as signed only when it has a minus sign.
    // A json built from a plain C++ int would be described as negative too.
    case json::value_t::number_integer: type = JsonType::NegativeInteger; break;
    case json::value_t::number_unsigned: type = JsonType::Integer; break;
    case json::value_t::number_float: type = JsonType::Float; break;
    case json::value_t::string: type = JsonType::String; break;
    case json::value_t::array: type = JsonType::Array; break;
    case json::value_t::object: type = JsonType::Object; break;
    default: return "value";
  }
  return std::string(json_type_name(type));
}

std::optional<std::string> not_an_object(const json& v, std::string_view what) {
  if (v.is_object()) return std::nullopt;
  return fmt::format("invalid type: {}, expected {}", describe_json_type(v), what);
}

std::expected<json*, std::string> ObjectReader::value(std::string_view key) {
  // The pointer is not tested, as the constructor requires an object. Absence is reported before
  // repetition, and a null value is returned like any other, for the typed readers to refuse.
  auto* object = object_.get_ptr<json::object_t*>();
  const auto it = object->find(key);
  if (it == object->end()) return std::unexpected(missing(key));
  if (doc_.is_repeated(object_, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
  return &it->second;
}

std::expected<json*, std::string> ObjectReader::optional_value(std::string_view key) {
  auto* object = object_.get_ptr<json::object_t*>();
  const auto it = object->find(key);
  if (it == object->end()) return nullptr;
  // Comes before the null test, so `{"a":1,"a":null}` is an error and not an absent field.
  if (doc_.is_repeated(object_, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
  return it->second.is_null() ? nullptr : &it->second;
}

std::expected<std::string, std::string> ObjectReader::take_string(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  auto* s = (*v)->get_ptr<json::string_t*>();
  if (s == nullptr) return std::unexpected(mistyped(**v, "a string", key));
  // Leaves the tree's string moved from, so a field is to be taken once.
  return std::move(*s);
}

std::expected<std::optional<std::string>, std::string> ObjectReader::take_optional_string(
    std::string_view key) {
  auto v = optional_value(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::optional<std::string>();
  auto* s = (*v)->get_ptr<json::string_t*>();
  if (s == nullptr) return std::unexpected(mistyped(**v, "a string", key));
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::uint64_t, std::string> ObjectReader::u64(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  // Accepts what the parser stored as unsigned: 5 passes, while -0, 5.0 and 18446744073709551616
  // are refused for their type.
  if (!(*v)->is_number_unsigned()) return std::unexpected(mistyped(**v, "u64", key));
  return (*v)->get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> ObjectReader::u32(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number_unsigned()) return std::unexpected(mistyped(**v, "u32", key));
  const auto n = (*v)->get<std::uint64_t>();
  // Compared in 64 bits before narrowing, as the cast alone would turn 4294967296 into 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("invalid value: integer above {}, expected u32 for field `{}`",
                                       std::numeric_limits<std::uint32_t>::max(), key));
  }
  return static_cast<std::uint32_t>(n);
}

std::expected<bool, std::string> ObjectReader::boolean(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(mistyped(**v, "a boolean", key));
  return (*v)->get<bool>();
}

std::expected<bool, std::string> ObjectReader::optional_boolean(std::string_view key) {
  auto v = optional_value(key);
  if (!v) return std::unexpected(v.error());
  // The default covers absence and null; a value of another type, such as 0 or "false", is still
  // an error.
  if (*v == nullptr) return false;
  if (!(*v)->is_boolean()) return std::unexpected(mistyped(**v, "a boolean", key));
  return (*v)->get<bool>();
}

}  // namespace zerav
