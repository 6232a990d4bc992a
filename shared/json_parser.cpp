#include "shared/json_parser.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "shared/utf8.h"

namespace zerav {
namespace {

using json = nlohmann::json;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool JsonParser::parse_document() {
  skip_blanks();
  if (!parse_value(doc_.value, 0)) return false;
  skip_blanks();
  if (pos_ != text_.size()) return fail("trailing characters");
  return true;
}

std::string JsonParser::error() const {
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

bool JsonParser::fail(std::string_view what) {
  error_ = what;
  error_pos_ = pos_;
  return false;
}

void JsonParser::skip_blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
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
    case 't': return parse_literal("true", true, out);
    case 'f': return parse_literal("false", false, out);
    case 'n': return parse_literal("null", nullptr, out);
    default: return parse_number(out);
  }
}

bool JsonParser::parse_literal(std::string_view word, json value, json& out) {
  if (text_.substr(pos_, word.size()) != word) return fail("expected value");
  pos_ += word.size();
  out = std::move(value);
  return true;
}

bool JsonParser::enter(int depth) {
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

// Integers that fit stay integers (negative, or unsigned up to 2^64 - 1); every other
// number is a double, the classification the library's own reader makes.
bool JsonParser::parse_number(json& out) {
  const auto digit = [this](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  const std::size_t start = pos_;
  std::size_t p = pos_;
  if (p < text_.size() && text_[p] == '-') ++p;
  if (!digit(p)) return fail("expected value");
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
  if (integral) {
    if (*first == '-') {
      std::int64_t v;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        pos_ = p;
        out = v;
        return true;
      }
    } else {
      std::uint64_t v;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        pos_ = p;
        out = v;
        return true;
      }
    }
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || end != last) return fail("number out of range");
  pos_ = p;
  out = d;
  return true;
}

bool JsonParser::parse_hex4(char32_t& out) {
  if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(text_[pos_ + i]);
    if (h < 0) return fail("invalid escape");
    out = (out << 4) | static_cast<char32_t>(h);
  }
  pos_ += 4;
  return true;
}

bool JsonParser::parse_escape(std::string& out) {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return fail("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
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

bool JsonParser::parse_string(std::string& out) {
  ++pos_;  // the opening quote
  for (;;) {
    const std::size_t run = pos_;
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
      if (pos_ + len > text_.size() || !is_valid_utf8(text_.substr(pos_, len))) {
        return fail("invalid UTF-8 in string");
      }
      out.append(text_.data() + pos_, len);
      pos_ += len;
    }
  }
}

}  // namespace zerav
