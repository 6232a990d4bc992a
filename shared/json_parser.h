// The strict JSON reader behind parse_json_strict.
//
// Written here rather than taken from the JSON library: the library's parser copies
// every byte of a string into a token buffer and lexes one character at a time
// through a generic input adapter, which reads a 1 MiB prompt or a 10 MB vault at well
// under 100 MB/s. This reader scans ASCII runs in bulk and builds the library's own
// tree, so everything downstream uses nlohmann::json as usual. It also limits the
// nesting depth, records repeated keys, checks UTF-8 and surrogate escapes, and reports
// errors with a position but without quoting the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/json_reader.h"

namespace zerav {

class JsonParser {
 public:
  JsonParser(std::string_view text, StrictJson& doc) : text_(text), doc_(doc) {}

  /// Exactly one value, optionally surrounded by JSON blanks.
  bool parse_document();
  /// "<cause> at line L column C"; meaningful after parse_document() returned false.
  std::string error() const;

 private:
  bool fail(std::string_view what);
  void skip_blanks();
  bool parse_value(nlohmann::json& out, int depth);
  bool parse_literal(std::string_view word, nlohmann::json value, nlohmann::json& out);
  bool enter(int depth);
  bool parse_object(nlohmann::json& out, int depth);
  bool parse_array(nlohmann::json& out, int depth);
  bool parse_number(nlohmann::json& out);
  bool parse_hex4(char32_t& out);
  bool parse_escape(std::string& out);
  bool parse_string(std::string& out);

  std::string_view text_;
  StrictJson& doc_;
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t error_pos_ = 0;
};

}  // namespace zerav
