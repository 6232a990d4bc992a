// Unicode conversions the PDF text code needs beyond shared/utf8.h: UTF-8 and UTF-16 to
// and from code points, forgiving of malformed input (it comes from files).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zerav {

inline constexpr char32_t kReplacementChar = 0xFFFD;

/// Appends `c` as UTF-8; a surrogate or a value past U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view text);

/// The character at `pos`, advancing `pos`; U+FFFD (one byte consumed) where the bytes
/// are not well-formed UTF-8. `pos` must be inside `s`.
char32_t next_utf8_char(std::string_view s, std::size_t& pos);
std::u32string utf8_to_u32(std::string_view s);

/// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
/// Appends `c` as one or two UTF-16 code units.
void append_utf16(std::u16string& out, char32_t c);
/// `utf8` as the bytes of its UTF-16 code units, each high byte first or low byte first:
/// how programs that store text as UTF-16 hold it.
std::string utf16_bytes(std::string_view utf8, bool big_endian);

}  // namespace zerav
