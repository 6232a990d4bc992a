// Reading a CMap's text. It is PostScript, but only a handful of its operators carry
// the maps, so a tokenizer and the blocks between begin...range and end...range are
// enough; anything else is passed over.
#include <algorithm>
#include <charconv>

#include "doc/pdf_cmap.h"
#include "doc/pdf_encodings.h"
#include "doc/pdf_unicode.h"
#include "shared/hex.h"

namespace zerav {
namespace {

enum class TokenKind { kEnd, kHex, kName, kNumber, kKeyword, kArrayOpen, kArrayClose, kOther };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;  // names without the slash, keywords
  std::string bytes;      // hex strings, decoded
  std::int64_t number = 0;
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) { return std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token next() {
    skip_blanks();
    Token t;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    if (c == '<' && s_.substr(pos_).starts_with("<<")) return other(2);
    if (c == '>' && s_.substr(pos_).starts_with(">>")) return other(2);
    if (c == '<') return hex();
    if (c == '[') return simple(TokenKind::kArrayOpen);
    if (c == ']') return simple(TokenKind::kArrayClose);
    if (c == '(') return literal();
    if (c == '/') {
      ++pos_;
      t.kind = TokenKind::kName;
      t.text = regular_run();
      return t;
    }
    if (is_delimiter(c)) return other(1);
    t.text = regular_run();
    const char* end = t.text.data() + t.text.size();
    const auto [p, ec] = std::from_chars(t.text.data() + (t.text.starts_with('+') ? 1 : 0), end, t.number);
    // A fraction keeps its whole part; nothing in a map is fractional.
    const bool number = ec == std::errc() && (p == end || (*p == '.' && std::all_of(p + 1, end, is_digit)));
    t.kind = number ? TokenKind::kNumber : TokenKind::kKeyword;
    return t;
  }

 private:
  void skip_blanks() {
    while (pos_ < s_.size()) {
      if (is_space(s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  std::string_view regular_run() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delimiter(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  Token simple(TokenKind kind) {
    ++pos_;
    Token t;
    t.kind = kind;
    return t;
  }

  Token other(std::size_t n) {
    pos_ += n;
    Token t;
    t.kind = TokenKind::kOther;
    return t;
  }

  // Characters other than hex digits are passed over; an odd last digit stands for its
  // high half.
  Token hex() {
    Token t;
    t.kind = TokenKind::kHex;
    int high = -1;
    for (++pos_; pos_ < s_.size() && s_[pos_] != '>'; ++pos_) {
      const int v = hex_digit_value(s_[pos_]);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        t.bytes += static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
    if (high >= 0) t.bytes += static_cast<char>(high << 4);
    if (pos_ < s_.size()) ++pos_;
    return t;
  }

  // Literal strings carry no maps; they are skipped with their nesting and escapes.
  Token literal() {
    int depth = 0;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '\\') {
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        ++pos_;
        break;
      }
    }
    Token t;
    t.kind = TokenKind::kOther;
    return t;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// A source code of one to four bytes.
std::optional<std::uint32_t> code_of(const Token& t) {
  if (t.kind != TokenKind::kHex || t.bytes.empty() || t.bytes.size() > 4) return std::nullopt;
  std::uint32_t code = 0;
  for (unsigned char b : t.bytes) code = code << 8 | b;
  return code;
}

// A destination: UTF-16BE in a hex string (a lone byte is taken as a character), or a
// glyph name. Empty when it cannot be read.
std::u16string dest_of(const Token& t) {
  std::u16string units;
  if (t.kind == TokenKind::kName) {
    for (char32_t c : pdf_glyph_name_text(t.text)) append_utf16(units, c);
    return units;
  }
  if (t.kind != TokenKind::kHex || t.bytes.size() > 512) return units;
  const std::string bytes = t.bytes.size() % 2 != 0 ? '\0' + t.bytes : t.bytes;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
  return units;
}

}  // namespace

class PdfCMapReader {
 public:
  PdfCMapReader(std::string_view text, PdfCMap& cmap) : lexer_(text), cmap_(cmap) {}

  void read() {
    std::string last_name;
    for (Token t = next(); t.kind != TokenKind::kEnd; t = next()) {
      if (t.kind == TokenKind::kName) last_name = t.text;
      if (t.kind != TokenKind::kKeyword) continue;
      if (t.text == "begincodespacerange") read_codespaces();
      else if (t.text == "beginbfchar") read_pairs(false);
      else if (t.text == "begincidchar") read_pairs(true);
      else if (t.text == "beginbfrange") read_text_ranges();
      else if (t.text == "begincidrange") read_cid_ranges();
      else if (t.text == "usecmap") cmap_.base_cmap_ = last_name;
    }
  }

 private:
  Token next() {
    if (pending_) {
      Token t = std::move(*pending_);
      pending_.reset();
      return t;
    }
    return lexer_.next();
  }

  // A keyword ends a block, normally its end...range; any other is handed back to
  // `read`, so that a missing end loses one block at most.
  bool ends_block(Token& t) {
    if (t.kind != TokenKind::kEnd && t.kind != TokenKind::kKeyword) return false;
    pending_ = std::move(t);
    return true;
  }

  void read_codespaces() {
    for (;;) {
      Token low = next();
      if (ends_block(low)) return;
      if (low.kind != TokenKind::kHex) continue;
      Token high = next();
      if (ends_block(high)) return;
      const std::size_t n = low.bytes.size();
      if (high.kind != TokenKind::kHex || n == 0 || n > 4 || high.bytes.size() != n) continue;
      if (cmap_.codespaces_.size() >= PdfCMap::kMaxCodespaces) continue;
      PdfCodespace space;
      space.bytes = static_cast<std::uint8_t>(n);
      for (std::size_t k = 0; k < n; ++k) {
        space.low[k] = static_cast<std::uint8_t>(low.bytes[k]);
        space.high[k] = static_cast<std::uint8_t>(high.bytes[k]);
      }
      cmap_.codespaces_.push_back(space);
    }
  }

  void read_pairs(bool cids) {
    for (;;) {
      Token src = next();
      if (ends_block(src)) return;
      const auto code = code_of(src);
      if (!code) continue;
      Token dst = next();
      if (ends_block(dst)) return;
      if (cids) {
        if (dst.kind == TokenKind::kNumber && dst.number >= 0 && dst.number <= UINT32_MAX)
          cmap_.add_cids(*code, *code, static_cast<std::uint32_t>(dst.number));
      } else if (const std::u16string units = dest_of(dst); !units.empty()) {
        cmap_.add_text_step(*code, *code, units);
      }
    }
  }

  void read_cid_ranges() {
    for (;;) {
      Token low = next();
      if (ends_block(low)) return;
      if (low.kind != TokenKind::kHex) continue;
      Token high = next();
      if (ends_block(high)) return;
      Token cid = next();
      if (ends_block(cid)) return;
      const auto lo = code_of(low), hi = code_of(high);
      if (lo && hi && cid.kind == TokenKind::kNumber && cid.number >= 0 && cid.number <= UINT32_MAX)
        cmap_.add_cids(*lo, *hi, static_cast<std::uint32_t>(cid.number));
    }
  }

  void read_text_ranges() {
    for (;;) {
      Token low = next();
      if (ends_block(low)) return;
      if (low.kind != TokenKind::kHex) continue;
      Token high = next();
      if (ends_block(high)) return;
      Token dst = next();
      if (ends_block(dst)) return;
      const auto lo = code_of(low), hi = code_of(high);
      if (dst.kind == TokenKind::kArrayOpen) {
        const auto dests = read_dest_array(lo && hi && *lo <= *hi ? std::uint64_t{*hi} - *lo + 1 : 0);
        if (lo && hi) cmap_.add_text_list(*lo, dests);
      } else if (const std::u16string units = dest_of(dst); lo && hi && !units.empty()) {
        cmap_.add_text_step(*lo, *hi, units);
      }
    }
  }

  // The destinations of a range, one per code, keeping no more than the range has codes
  // or one range may map. An unreadable one stays as an empty (unmapped) entry.
  std::vector<std::u16string> read_dest_array(std::uint64_t codes) {
    const std::uint64_t keep = std::min<std::uint64_t>(codes, PdfCMap::kMaxRangeCodes);
    std::vector<std::u16string> dests;
    for (;;) {
      Token t = next();
      if (t.kind == TokenKind::kArrayClose || ends_block(t)) return dests;
      if (dests.size() < keep) dests.push_back(dest_of(t));
    }
  }

  Lexer lexer_;
  PdfCMap& cmap_;
  std::optional<Token> pending_;
};

PdfCMap PdfCMap::parse(std::string_view text) {
  PdfCMap cmap;
  PdfCMapReader(text, cmap).read();
  cmap.finish();
  return cmap;
}

}  // namespace zerav
