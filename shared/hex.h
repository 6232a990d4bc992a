// Hexadecimal digits, as the formats we read write them (JSON escapes, PDF strings and
// CMaps, percent-encoded part names).
#pragma once

namespace zerav {

/// 0 to 15 for a hexadecimal digit of either case, else -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zerav
