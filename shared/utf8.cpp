/*
 * Validates UTF-8 and trims Unicode white space from both ends of a string. Trimming decodes one
 * character at a time, forward from the start and then backward from the end, and returns a view
 * into the caller's bytes.
 */
#include "shared/utf8.h"

#include <cstdint>
#include <cstring>

namespace zerav {
namespace {

// Decodes the character at `pos` of valid UTF-8; advances `pos`.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t len = utf8_sequence_length(lead);
  if (len == 1 || pos + len > s.size()) {
    ++pos;
    return lead;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. E3 80 80 gives 3, then 0xC0, then 0x3000.
  char32_t cp = lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return cp;
}

// The White_Space property of Unicode.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time: most text and all markup is ASCII.
    std::uint64_t block;
    while (i + 8 <= n && (std::memcpy(&block, s.data() + i, 8), (block & 0x8080808080808080u) == 0)) i += 8;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    // C0 and C1 could encode only values below 0x80, so they are refused as leads.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte cannot rule out: E0 80 AF decodes to 0x2F, and F4 90 80 80 to
    // 0x110000.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(decode_at(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the last character's first byte.
    std::size_t start = end - 1;
    while (start > begin && !is_char_boundary(s, start)) --start;
    std::size_t next = start;
    if (!is_unicode_whitespace(decode_at(s, next))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool has_non_whitespace(std::string_view s) { return !trim_unicode_whitespace(s).empty(); }

}  // namespace zerav
