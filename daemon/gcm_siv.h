// AES-256-GCM-SIV (RFC 8452) sealing over libgcrypt, and the operating system's secure
// random source. A sealed text is the ciphertext followed by the 16-byte tag.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zerav::gcm_siv {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

enum class Error {
  BadKeySize,
  BadNonceSize,
  /// Fewer bytes than a tag.
  Truncated,
  /// The tag does not match: another key, another nonce, or altered bytes.
  Authentication,
  /// The library is missing, too old, or refused the input (e.g. beyond its length limit).
  Cipher,
};

/// Encrypts `plaintext` under `key` (32 bytes) and `nonce` (12 bytes), authenticating
/// `aad` too; the result is `plaintext.size() + kTagSize` bytes.
std::expected<std::string, Error> seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                       std::string_view aad = {});

/// Checks and decrypts what seal() produced with the same key, nonce and `aad`. No
/// plaintext is returned unless the tag matches.
std::expected<std::string, Error> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                       std::string_view aad = {});

/// `n` bytes from the operating system's secure random source, or the OS error text.
std::expected<std::string, std::string> random_bytes(std::size_t n);

}  // namespace zerav::gcm_siv
