// Compact JSON writer with byte-exact output: no blanks between tokens, keys in the
// order the caller writes them, strings escaped as the extension protocol requires.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zerav {

/// Appends `s` to `out` as a JSON string: `"` and `\` escaped, \b \f \n \r \t as
/// two-character escapes, other bytes below 0x20 as \u00xx (lower-case hex), every
/// other byte (non-ASCII included) copied raw.
void append_json_string(std::string& out, std::string_view s);

/// Appends the shortest decimal that reads back as the same 32-bit float; whole
/// numbers get a ".0" (0.0f -> "0.0"); infinities and NaN are written as null.
void append_json_float(std::string& out, float value);

/// Streams one JSON value into a caller-owned buffer. The caller keeps the
/// begin/end calls balanced; commas are placed automatically.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& uint(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& float32(float value);
  /// A key followed by a string value, the common case.
  JsonWriter& field(std::string_view name, std::string_view value) { return key(name).string(value); }

 private:
  void before_value();

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace zerav
