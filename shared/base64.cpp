/*
 * Converts between bytes and padded base64 text through an alphabet and its inverse table, which
 * is built at compile time. The decoder sets aside the trailing "=", decodes the whole groups of
 * four, checks the symbols left over, then the padding and total length, and writes the last one
 * or two bytes at the end. That order decides which error is reported: in a text with several
 * faults, a byte outside the alphabet comes before wrong padding.
 */
#include "shared/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace zerav {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values stop at 63, so the top bit is set only in this marker; the decoder relies on that
// to test four lookups at once.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

// The scan has no end check: the caller must already know that an invalid byte exists at or after
// `from`.
std::string invalid_byte(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (kDecode[static_cast<unsigned char>(text[i])] != kInvalid) ++i;
  return fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i);
}

std::string invalid_last_symbol(std::string_view text, std::size_t at) {
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Filling with "=" up front means the tail code writes symbols only. For "f" (0x66) it writes 25
  // and 32, "Zg", and the padding is already there.
  std::string out((n + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    o[0] = kAlphabet[in[i] >> 2];
    o[1] = kAlphabet[(in[i] & 3) << 4];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 8) | in[i + 1];
    o[0] = kAlphabet[v >> 10];
    o[1] = kAlphabet[(v >> 4) & 63];
    // The last 4 of the 16 bits move up by two, which leaves the unused low bits zero, as the
    // decoder demands.
    o[2] = kAlphabet[(v << 2) & 63];
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t body = text.size() - pad;
  const std::size_t full = body / 4 * 4;
  const std::size_t rest = body - full;

  // Two leftover symbols give one byte and three give two. A single one holds just 6 bits, so it
  // gets no room and is refused below.
  std::string out(full / 4 * 3 + (rest > 1 ? rest - 1 : 0), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    const std::uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                        d = kDecode[in[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) return std::unexpected(invalid_byte(text, i));
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  for (std::size_t i = full; i < body; ++i) {
    if (kDecode[in[i]] == kInvalid) return std::unexpected(invalid_byte(text, i));
  }
  if (pad > 2) return std::unexpected(std::string("Invalid padding"));
  if (text.size() % 4 != 0) {
    return std::unexpected(std::string(rest == 1 ? "Invalid input length" : "Invalid padding"));
  }
  // A whole number of groups with at most two "=" leaves 0, 2 or 3 symbols in the last
  // group; the bits they carry beyond the last whole byte must be zero.
  if (rest == 2) {
    const std::uint32_t a = kDecode[in[full]], b = kDecode[in[full + 1]];
    // In "Zh==" the "h" is 33, binary 100001, so its low four bits are not zero; "g" (32) passes
    // and yields "f".
    if ((b & 0x0F) != 0) return std::unexpected(invalid_last_symbol(text, full + 1));
    o[0] = static_cast<char>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    const std::uint32_t a = kDecode[in[full]], b = kDecode[in[full + 1]], c = kDecode[in[full + 2]];
    if ((c & 0x03) != 0) return std::unexpected(invalid_last_symbol(text, full + 2));
    const std::uint32_t v = (a << 10) | (b << 4) | (c >> 2);
    o[0] = static_cast<char>(v >> 8);
    o[1] = static_cast<char>(v);
  }
  return out;
}

}  // namespace zerav
