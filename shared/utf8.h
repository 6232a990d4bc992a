// Small UTF-8 helpers over byte strings.
#pragma once

#include <cstddef>
#include <string_view>

namespace zerav {

/// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// True when `pos` is 0, the size, or the index of the first byte of a character.
inline bool is_char_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

/// Byte length of the character that starts with `lead` (1 for a stray byte).
inline std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

/// Unicode White_Space trimming, as used for settings, credentials and model answers.
std::string_view trim_unicode_whitespace(std::string_view s);
/// True when `s` holds at least one character that is not Unicode white space.
bool has_non_whitespace(std::string_view s);

}  // namespace zerav
