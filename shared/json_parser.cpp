/*
 * Reads JSON text either into a library tree (JsonParser) or value by value for a caller
 * (JsonCursor). Both share the lexer's text_, pos_ and recorded error: a step starts at pos_,
 * moves it past what it accepted, and on failure records the spot and returns false for callers to
 * hand up. Strings go through one template, parse_string, which writes to a sink, so the same
 * checks serve decoding, discarding, locating and rewriting in place. The container code skips
 * blanks; value readers expect pos_ on the value's first byte.
 */
#include "shared/json_parser.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "shared/hex.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

using json = nlohmann::json;

// Encodes a code point as one to four bytes, with six payload bits in each byte after the first:
// U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, so C3 A9. Surrogates must not arrive here; parse_escape
// refuses or combines them first.
template <typename Out>
void append_utf8(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string sink that keeps nothing: strings that are only checked.
struct Discard {
  void append(const char*, std::size_t) {}
  void push_back(char) {}
};

// A string sink that only notes where the string lies in the text, as long as it is
// the text itself, without escapes.
struct RawView {
  const char* begin = nullptr;
  std::size_t size = 0;
  bool raw = true;

  // Pieces that touch, such as an ASCII run and the multi-byte character after it, stay one view.
  // A gap means that an escape stood between them.
  void append(const char* from, std::size_t n) {
    if (begin == nullptr) {
      begin = from;
    } else if (from != begin + size) {
      raw = false;
    }
    size += n;
  }
  void push_back(char) { raw = false; }
};

// True when one of the eight bytes of `w` ends a run of plain string bytes: a quote, a
// backslash, a control character or a byte of a multi-byte character.
bool ends_run(std::uint64_t w) {
  // A byte below the compared limit borrows and sets its high bit; `& ~w` drops bytes whose high
  // bit was set already. A borrow can also mark a neighbouring byte, but only when a real match
  // started it, so the yes or no is exact although the position is not. parse_string finds the
  // position byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHigh);
}

// A string sink that writes over the text being read. Decoding never makes a string
// longer, so the write position stays at or behind the read position.
struct InPlace {
  char* to;
  std::size_t size = 0;

  void append(const char* from, std::size_t n) {
    std::memmove(to + size, from, n);
    size += n;
  }
  void push_back(char c) { to[size++] = c; }
};

// The C++ type returned picks the library's number kind: int64 becomes number_integer, uint64
// number_unsigned, double number_float. ObjectReader::u64 and u32 depend on that split.
json number_value(const JsonScalar& n) {
  switch (n.type) {
    case JsonType::NegativeInteger: return n.negative;
    case JsonType::Integer: return n.integer;
    default: return n.floating;
  }
}

constexpr std::size_t kClockEvery = 64 * 1024;

}  // namespace

std::string_view json_type_name(JsonType type) {
  switch (type) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "boolean";
    case JsonType::NegativeInteger: return "negative integer";
    case JsonType::Integer: return "integer";
    case JsonType::Float: return "floating point";
    case JsonType::String: return "string";
    case JsonType::Array: return "sequence";
    case JsonType::Object: return "map";
  }
  return "value";
}

// ---- lexing -------------------------------------------------------------------------

std::string JsonLexer::error() const {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < error_pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", error_, line, column);
}

bool JsonLexer::fail(std::string_view what) {
  error_ = what;
  error_pos_ = pos_;
  return false;
}

bool JsonLexer::parse_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("expected value");
  pos_ += word.size();
  return true;
}

// Scans the JSON grammar by hand before converting, since from_chars alone would also take forms
// such as `inf`. A byte that starts no other value ends up here too and gets `expected value`.
bool JsonLexer::parse_number(JsonScalar& out) {
  const auto digit = [this](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  const std::size_t start = pos_;
  std::size_t p = pos_;
  if (p < text_.size() && text_[p] == '-') ++p;
  if (!digit(p)) return fail("expected value");
  // A leading zero stands alone: in `01` the number ends after the 0, and the caller then fails on
  // the 1.
  if (text_[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  bool integral = true;
  if (p < text_.size() && text_[p] == '.') {
    integral = false;
    if (!digit(++p)) {
      pos_ = p;
      return fail("invalid number");
    }
    while (digit(p)) ++p;
  }
  if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
    integral = false;
    ++p;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digit(p)) {
      pos_ = p;
      return fail("invalid number");
    }
    while (digit(p)) ++p;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + p;
  // Integers too large for their 64-bit type fall through to the double below:
  // 18446744073709551615 stays an integer, 18446744073709551616 becomes a double. The minus sign
  // alone picks the signed type, so `-0` is a NegativeInteger holding 0.
  if (integral) {
    if (*first == '-') {
      if (std::from_chars(first, last, out.negative).ec == std::errc()) {
        pos_ = p;
        out.type = JsonType::NegativeInteger;
        return true;
      }
    } else if (std::from_chars(first, last, out.integer).ec == std::errc()) {
      pos_ = p;
      out.type = JsonType::Integer;
      return true;
    }
  }
  const auto [end, ec] = std::from_chars(first, last, out.floating);
  if (ec != std::errc() || end != last) return fail("number out of range");
  pos_ = p;
  out.type = JsonType::Float;
  return true;
}

bool JsonLexer::parse_hex4(char32_t& out) {
  if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit_value(text_[pos_ + i]);
    if (h < 0) return fail("invalid escape");
    out = (out << 4) | static_cast<char32_t>(h);
  }
  pos_ += 4;
  return true;
}

template <typename Out>
bool JsonLexer::parse_escape(Out& out) {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return fail("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    // Steps back onto the letter after the backslash, so the error points at it.
    default: --pos_; return fail("invalid escape");
  }
  char32_t cp;
  if (!parse_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate in hex escape");
    pos_ += 2;
    char32_t low;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// Starts on the opening quote and, on success, leaves pos_ after the closing one. Each round hands
// the sink a run of plain bytes, possibly empty, then deals with the byte that stopped it. After a
// failure the sink may hold part of the string.
template <typename Out>
bool JsonLexer::parse_string(Out& out) {
  ++pos_;  // the opening quote
  for (;;) {
    const std::size_t run = pos_;
    // Takes eight bytes at a time while a full load fits in the text; memcpy allows any alignment.
    // The byte loop below finds the exact stop and covers a tail shorter than eight.
    for (std::uint64_t w; pos_ + 8 <= text_.size(); pos_ += 8) {
      std::memcpy(&w, text_.data() + pos_, 8);
      if (ends_run(w)) break;
    }
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(out)) return false;
    } else if (c < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      const std::size_t len = utf8_sequence_length(c);
      // The length test comes first because substr would silently shorten a character cut off by
      // the end of the text.
      if (pos_ + len > text_.size() || !is_valid_utf8(text_.substr(pos_, len))) {
        return fail("invalid UTF-8 in string");
      }
      out.append(text_.data() + pos_, len);
      pos_ += len;
    }
  }
}

// ---- the tree -----------------------------------------------------------------------

bool JsonParser::parse_document() {
  skip_blanks();
  if (!parse_value(doc_.value, 0)) return false;
  skip_blanks();
  if (pos_ != text_.size()) return fail("trailing characters");
  return true;
}

bool JsonParser::parse_value(json& out, int depth) {
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{': return parse_object(out, depth + 1);
    case '[': return parse_array(out, depth + 1);
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
      if (!parse_literal("true")) return false;
      out = true;
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      out = false;
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      out = nullptr;
      return true;
    default: {
      JsonScalar n;
      if (!parse_number(n)) return false;
      out = number_value(n);
      return true;
    }
  }
}

bool JsonParser::enter(int depth) {
  // Checked before pos_ moves, so the error points at the bracket that is one too deep: 128 nested
  // arrays pass, the 129th fails. This also bounds the recursion through parse_value.
  if (depth > kMaxJsonDepth) return fail("recursion limit exceeded");
  ++pos_;
  skip_blanks();
  return true;
}

bool JsonParser::parse_object(json& out, int depth) {
  if (!enter(depth)) return false;
  out = json::object();
  auto* object = out.get_ptr<json::object_t*>();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return true;
  }
  for (;;) {
    if (pos_ >= text_.size()) return fail("EOF while parsing an object");
    if (text_[pos_] != '"') return fail("key must be a string");
    std::string key;
    if (!parse_string(key)) return false;
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected `:`");
    ++pos_;
    skip_blanks();
    // Map nodes stay put, so `it` survives the marker's insertion and the nested parsing. With
    // `{"a":1,"a":2}` the second `a` inserts nothing: the marker is added, the 1 is dropped and
    // the 2 is parsed into the same slot. A third `a` finds its marker present.
    auto [it, inserted] = object->try_emplace(std::move(key));
    if (!inserted) {
      object->try_emplace(repeat_marker(it->first));
      it->second = nullptr;
    }
    if (!parse_value(it->second, depth)) return false;
    skip_blanks();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object");
    if (text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    if (text_[pos_] != ',') return fail("expected `,` or `}`");
    ++pos_;
    skip_blanks();
  }
}

bool JsonParser::parse_array(json& out, int depth) {
  if (!enter(depth)) return false;
  out = json::array();
  auto* array = out.get_ptr<json::array_t*>();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return true;
  }
  for (;;) {
    // The element is parsed straight into its slot; the reference from back() holds because nested
    // parsing does not touch this array. For `[1,]` the new slot meets `]` and parse_value fails.
    array->emplace_back();
    if (!parse_value(array->back(), depth)) return false;
    skip_blanks();
    if (pos_ >= text_.size()) return fail("EOF while parsing a list");
    if (text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    if (text_[pos_] != ',') return fail("expected `,` or `]`");
    ++pos_;
    skip_blanks();
  }
}

// ---- the cursor ---------------------------------------------------------------------
//
// Each step checks what the tree's parser checks at the same point, in the same order,
// so that both fail at the same byte with the same words.

JsonCursor::JsonCursor(std::string_view text, Clock::time_point deadline)
    : JsonLexer(text), deadline_(deadline), next_check_(deadline == Clock::time_point::max() ? SIZE_MAX : 0) {
  // Without a deadline next_check_ is SIZE_MAX, so in_time does not reach the clock; with one it
  // is 0, so the first value does.
  skip_blanks();
}

// Runs before a value is read or a container opened, not inside a string, so a long string is read
// to its end first.
bool JsonCursor::in_time() {
  if (pos_ < next_check_) return true;
  if (Clock::now() >= deadline_) {
    timed_out_ = true;
    return fail("operation timed out");
  }
  next_check_ = pos_ + kClockEvery;
  return true;
}

// The type is set before the bytes are checked, so `out` means something only after a true result.
// Nested containers come back here through skip(), as deep as open() allows.
bool JsonCursor::value(JsonScalar& out, std::string* text) {
  if (!in_time()) return false;
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{': out.type = JsonType::Object; return skip_object();
    case '[': out.type = JsonType::Array; return skip_array();
    case '"': {
      out.type = JsonType::String;
      if (text != nullptr) return string(*text);
      Discard ignored;
      return parse_string(ignored);
    }
    case 't': out.type = JsonType::Boolean; out.boolean = true; return parse_literal("true");
    case 'f': out.type = JsonType::Boolean; out.boolean = false; return parse_literal("false");
    case 'n': out.type = JsonType::Null; return parse_literal("null");
    default: return parse_number(out);
  }
}

bool JsonCursor::string(std::string& out) {
  out.clear();
  return parse_string(out);
}

bool JsonCursor::finish() {
  skip_blanks();
  if (pos_ != text_.size()) return fail("trailing characters");
  return true;
}

bool JsonCursor::open() {
  if (!in_time()) return false;
  // depth_ does the work of JsonParser's depth argument; close_if_empty and next lower it when
  // they read the closer. pos_ must be on the opening bracket, which is passed without a look.
  if (depth_ + 1 > kMaxJsonDepth) return fail("recursion limit exceeded");
  ++depth_;
  ++pos_;
  skip_blanks();
  return true;
}

// False means no closer here or no text left. It is not a failure and records no error; the step
// that follows reports what is wrong.
bool JsonCursor::close_if_empty(char closer) {
  if (pos_ >= text_.size() || text_[pos_] != closer) return false;
  ++pos_;
  --depth_;
  return true;
}

bool JsonCursor::next(char closer, bool& more) {
  skip_blanks();
  if (pos_ >= text_.size()) return fail(closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  if (text_[pos_] == closer) {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  if (text_[pos_] != ',') return fail(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  ++pos_;
  skip_blanks();
  more = true;
  return true;
}

template <typename Key>
bool JsonCursor::read_key(Key& key) {
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  if (text_[pos_] != '"') return fail("key must be a string");
  if (!parse_string(key)) return false;
  skip_blanks();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected `:`");
  ++pos_;
  skip_blanks();
  return true;
}

bool JsonCursor::member_key(std::string& buffer, std::string_view& key) {
  const std::size_t at = pos_;
  RawView view;
  if (!read_key(view)) return false;
  if (view.raw) {
    key = std::string_view(view.begin, view.size);
    return true;
  }
  // Decoded again from its opening quote, which now cannot fail.
  const std::size_t after = pos_;
  pos_ = at;
  buffer.clear();
  parse_string(buffer);
  // parse_string stopped right after the closing quote; this returns to the member's value, past
  // the colon that read_key checked.
  pos_ = after;
  key = buffer;
  return true;
}

bool JsonCursor::skip_object() {
  if (!open()) return false;
  if (close_if_empty('}')) return true;
  Discard key;
  for (bool more = true; more;) {
    if (!read_key(key) || !skip() || !next('}', more)) return false;
  }
  return true;
}

bool JsonCursor::skip_array() {
  if (!open()) return false;
  if (close_if_empty(']')) return true;
  for (bool more = true; more;) {
    if (!skip() || !next(']', more)) return false;
  }
  return true;
}

std::size_t decode_json_string(std::string_view literal, char* out) {
  JsonCursor cursor(literal);
  InPlace sink{out};
  cursor.parse_string(sink);
  return sink.size;
}

}  // namespace zerav
