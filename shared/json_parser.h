// The strict JSON reader behind parse_json_strict, and a cursor over the same grammar.
//
// Written here rather than taken from the JSON library: the library's parser copies
// every byte of a string into a token buffer and lexes one character at a time
// through a generic input adapter, which reads a 1 MiB prompt or a 10 MB vault at well
// under 100 MB/s. This reader scans ASCII runs in bulk and builds the library's own
// tree, so everything downstream uses nlohmann::json as usual. It also limits the
// nesting depth, records repeated keys, checks UTF-8 and surrogate escapes, and reports
// errors with a position but without quoting the input.
//
// JsonCursor reads the same grammar with the same limits and error texts value by value,
// without a tree: a reader takes the members it knows straight into its own records and
// skips the rest, so a large document costs little more than its own bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/json_reader.h"

namespace zerav {

/// The kinds of value that error texts name; numbers as the tree classifies them.
enum class JsonType { Null, Boolean, NegativeInteger, Integer, Float, String, Array, Object };

/// "null", "boolean", "negative integer", "integer", "floating point", "string",
/// "sequence", "map".
std::string_view json_type_name(JsonType type);

/// A value as JsonCursor::value reads it. Integers that fit stay integers (negative, or
/// unsigned up to 2^64 - 1); every other number is a double.
struct JsonScalar {
  JsonType type = JsonType::Null;
  bool boolean = false;
  std::int64_t negative = 0;
  std::uint64_t integer = 0;
  double floating = 0;
};

/// Positions, error texts and the lexing of strings and numbers, shared by both readers.
class JsonLexer {
 public:
  /// "<cause> at line L column C"; meaningful after a failure.
  std::string error() const;

 protected:
  explicit JsonLexer(std::string_view text) : text_(text) {}

  bool fail(std::string_view what);
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool parse_literal(std::string_view word);
  bool parse_number(JsonScalar& out);
  bool parse_hex4(char32_t& out);
  // `Out` is std::string or a sink of json_parser.cpp: one that discards the string,
  // notes where it lies in the text, or decodes it in place.
  template <typename Out>
  bool parse_escape(Out& out);
  template <typename Out>
  bool parse_string(Out& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t error_pos_ = 0;
};

class JsonParser : public JsonLexer {
 public:
  JsonParser(std::string_view text, StrictJson& doc) : JsonLexer(text), doc_(doc) {}

  /// Exactly one value, optionally surrounded by JSON blanks.
  bool parse_document();

 private:
  bool parse_value(nlohmann::json& out, int depth);
  bool enter(int depth);
  bool parse_object(nlohmann::json& out, int depth);
  bool parse_array(nlohmann::json& out, int depth);

  StrictJson& doc_;
};

/// Reads one document value by value. The reader calls, for each value, exactly one of
/// value(), string(), object() or array() (the last two after peek() showed `{` or `[`),
/// then finish(). A call that returns false has failed the whole document: error() says
/// why, at the same place and in the same words as parse_json_strict would. Repeated
/// keys are passed on as they come; telling them apart is the reader's business.
class JsonCursor : public JsonLexer {
 public:
  using Clock = std::chrono::steady_clock;

  /// Skips the blanks before the document's value. Past `deadline` the next value read
  /// fails and timed_out() turns true (the clock is read every 64 KiB of text or so).
  explicit JsonCursor(std::string_view text, Clock::time_point deadline = Clock::time_point::max());

  /// The first byte of the next value, or '\0' at the end of the text.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  /// The offset of the next value (or, after a value, of the byte after it).
  std::size_t position() const { return pos_; }

  /// Any value. Null, booleans and numbers land in `out`; a string is decoded into
  /// `*text` when given; arrays and objects are checked and dropped. `out.type` says
  /// which it was.
  bool value(JsonScalar& out, std::string* text = nullptr);
  /// Any value, checked and dropped.
  bool skip() {
    JsonScalar ignored;
    return value(ignored);
  }
  /// A string, decoded into `out` in place of what it held.
  bool string(std::string& out);
  /// An object: `member(key)` runs after each key and its colon and reads the member's
  /// value; `key` is valid until it returns. A false from `member` stops the reading.
  template <typename F>
  bool object(F&& member);
  /// An array: `element()` runs for each element and reads it.
  template <typename F>
  bool array(F&& element);
  /// After the document's value: only blanks may follow.
  bool finish();

  bool timed_out() const { return timed_out_; }

 private:
  bool in_time();
  bool open();
  bool close_if_empty(char closer);
  bool next(char closer, bool& more);
  bool member_key(std::string& buffer, std::string_view& key);
  template <typename Key>
  bool read_key(Key& key);
  bool skip_object();
  bool skip_array();

  int depth_ = 0;
  Clock::time_point deadline_;
  std::size_t next_check_;
  bool timed_out_ = false;

  friend std::size_t decode_json_string(std::string_view literal, char* out);
};

/// Decodes `literal`, a JSON string with its quotes that a JsonCursor has read without
/// error, into `out`, which may be the literal's own first byte or any byte before it;
/// returns the decoded size.
std::size_t decode_json_string(std::string_view literal, char* out);

template <typename F>
bool JsonCursor::object(F&& member) {
  if (!open()) return false;
  if (close_if_empty('}')) return true;
  std::string buffer;  // for keys with escapes; the others are viewed in the text
  for (bool more = true; more;) {
    std::string_view key;
    if (!member_key(buffer, key) || !member(key) || !next('}', more)) return false;
  }
  return true;
}

template <typename F>
bool JsonCursor::array(F&& element) {
  if (!open()) return false;
  if (close_if_empty(']')) return true;
  for (bool more = true; more;) {
    if (!element() || !next(']', more)) return false;
  }
  return true;
}

}  // namespace zerav
