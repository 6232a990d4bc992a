// Base64 with the standard alphabet ("+", "/") and "=" padding. The decoder is strict:
// the text must be exactly what the encoder would produce for some bytes, so a value
// has one spelling and a damaged one is refused rather than half-read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zerav {

/// The padded encoding of `bytes`: 4 characters per started group of 3 bytes.
std::string base64_encode(std::string_view bytes);

/// Decodes padded standard base64. Refused, with the reason as text: a byte outside the
/// alphabet or a misplaced "=" ("Invalid byte 32, offset 3."), a length that is not a
/// whole number of 4-character groups or wrong padding ("Invalid padding", "Invalid input
/// length"), and a last symbol whose unused low bits are not zero ("Invalid last symbol
/// 67, offset 42."). No white space is skipped.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zerav
