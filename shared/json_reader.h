// Strict JSON reading for records that come from outside: exactly one value (trailing
// JSON blanks allowed), nesting at most 128 levels, UTF-8 and surrogate pairs checked,
// and repeated keys remembered so that decoders can refuse a repeated known field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

/// Inside a function returning std::expected<_, E>: evaluates `expr` (an expected with
/// the same error type), returns its error, or binds its value to a new local `var`.
#define ZERAV_TRY(var, expr)                                         \
  auto var##_result = (expr);                                        \
  if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

namespace zerav {

inline constexpr int kMaxJsonDepth = 128;

/// A parsed document. A key that stood more than once in one object keeps its later
/// value, and the object gains a marker member for it (see repeat_marker), so the fact
/// travels with the object itself and never depends on where it lives in memory.
struct StrictJson {
  nlohmann::json value;

  bool is_repeated(const nlohmann::json& object, std::string_view key) const;
};

/// The name of the member that marks `key` as repeated: a byte that valid UTF-8 never
/// holds, then the key, so no parsed key can be mistaken for a marker. Markers sort
/// after every real key.
std::string repeat_marker(std::string_view key);
/// True for marker members, which code walking all members of an object must skip.
bool is_repeat_marker(std::string_view member_name);

/// Parses `text` as exactly one JSON value. The error text names the position and the
/// cause but never quotes the input.
std::expected<StrictJson, std::string> parse_json_strict(std::string_view text);

/// Reads the known fields of one JSON object, moving strings out of the tree. Error
/// texts name the field but never quote a value: "missing field `id`", "invalid type:
/// negative integer, expected u32 for field `chunks`", "duplicate field `id`".
class ObjectReader {
 public:
  /// `object` must be a JSON object that lives inside `doc`.
  ObjectReader(const StrictJson& doc, nlohmann::json& object) : doc_(doc), object_(object) {}

  std::expected<std::string, std::string> take_string(std::string_view key);
  /// Absent or null: no value.
  std::expected<std::optional<std::string>, std::string> take_optional_string(std::string_view key);
  std::expected<std::uint64_t, std::string> u64(std::string_view key);
  std::expected<std::uint32_t, std::string> u32(std::string_view key);
  std::expected<bool, std::string> boolean(std::string_view key);
  /// Absent or null: false.
  std::expected<bool, std::string> optional_boolean(std::string_view key);
  /// The field's value for nested reading, after the presence and repetition checks.
  std::expected<nlohmann::json*, std::string> value(std::string_view key);
  /// Null or absent: nullptr.
  std::expected<nlohmann::json*, std::string> optional_value(std::string_view key);

  const StrictJson& doc() const { return doc_; }

 private:
  const StrictJson& doc_;
  nlohmann::json& object_;
};

/// An error text when `v` is not an object: "invalid type: string, expected <what>".
std::optional<std::string> not_an_object(const nlohmann::json& v, std::string_view what);

/// "negative integer", "string", "floating point", ... for error texts (no values).
std::string describe_json_type(const nlohmann::json& v);

}  // namespace zerav
