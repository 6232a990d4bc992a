// The encrypted on-disk store of per-conversation original/replacement pairs: one vault
// file sealed with AES-256-GCM-SIV under a random key kept in a second file. Nothing is
// cached; every operation reads the whole vault, and every change rewrites it whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/environment.h"
#include "shared/protocol.h"

namespace zerav {

/// Limits applied on every save.
inline constexpr std::size_t kMaxPairsPerConversation = 500;
inline constexpr std::size_t kMaxConversations = 200;
/// The only envelope and plaintext version this store writes.
inline constexpr std::uint32_t kStoreVersion = 1;

class ConversationStoreError {
 public:
  enum class Kind { Io, Json, Base64, Encryption, KeyLength };

  static ConversationStoreError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static ConversationStoreError json(std::string cause) { return {Kind::Json, std::move(cause)}; }
  static ConversationStoreError base64(std::string cause) { return {Kind::Base64, std::move(cause)}; }
  static ConversationStoreError encryption() { return {Kind::Encryption, {}}; }
  static ConversationStoreError key_length() { return {Kind::KeyLength, {}}; }

  Kind kind() const { return kind_; }
  /// The OS, JSON reader or base64 decoder text; empty for the other kinds.
  const std::string& cause() const { return cause_; }
  /// E.g. "conversation store I/O error: Permission denied",
  /// "conversation store encryption error".
  std::string display() const;

  bool operator==(const ConversationStoreError&) const = default;

 private:
  ConversationStoreError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string cause_;
};

struct ConversationStorePaths {
  std::filesystem::path vault_path;
  std::filesystem::path key_path;

  /// ZERAV_CONVERSATION_VAULT and ZERAV_CONVERSATION_VAULT_KEY_FILE as given, each
  /// falling back to $HOME/.zerav/conversation-vault.{enc,key}; no paths when either
  /// cannot be determined.
  static std::optional<ConversationStorePaths> from_env(const Environment& env);

  bool operator==(const ConversationStorePaths&) const = default;
};

struct ConversationRecord {
  std::uint64_t updated_at_ms = 0;
  std::vector<ConversationMapping> mappings;
  bool operator==(const ConversationRecord&) const = default;
};

/// The decrypted vault. The map's key order is also the order of ties when the
/// oldest conversations are evicted.
struct StorePlaintext {
  std::uint32_t version = kStoreVersion;
  std::map<std::string, ConversationRecord> conversations;
  bool operator==(const StorePlaintext&) const = default;
};

/// The vault file: nonce and sealed plaintext, both base64.
struct StoreEnvelope {
  std::uint32_t version = kStoreVersion;
  std::string nonce;
  std::string ciphertext;
  bool operator==(const StoreEnvelope&) const = default;
};

/// The `write(2)` the store writes files with; tests pass one that fails part-way.
using WriteFunction = ssize_t (*)(int fd, const void* buf, std::size_t count);

class ConversationStore {
 public:
  explicit ConversationStore(ConversationStorePaths paths, WriteFunction write_fn = nullptr);

  const ConversationStorePaths& paths() const { return paths_; }

  /// The stored pairs of `key`, normalised; empty when there are none. Writes nothing,
  /// except a new key file when the vault exists and the key file does not.
  std::expected<std::vector<ConversationMapping>, ConversationStoreError> load_mappings(std::string_view key) const;
  /// Replaces the pairs of `key` with the normalised `mappings` (the last 500) stamped
  /// `now_ms`, evicting the least recently saved conversations beyond 200.
  std::expected<void, ConversationStoreError> save_mappings(std::string key, std::vector<ConversationMapping> mappings,
                                                            std::uint64_t now_ms) const;
  /// Removes `key`; 1 if it was there, else 0. The vault is rewritten either way.
  std::expected<std::uint32_t, ConversationStoreError> clear_conversation(std::string_view key) const;
  /// Removes every conversation and returns how many there were.
  std::expected<std::uint32_t, ConversationStoreError> clear_all() const;

  /// The decrypted vault; an empty one when there is no vault file or its envelope
  /// version is not ours.
  std::expected<StorePlaintext, ConversationStoreError> read_store() const;
  /// Seals `plaintext` under a fresh nonce and replaces the vault file.
  std::expected<void, ConversationStoreError> write_store(const StorePlaintext& plaintext) const;
  /// The 32 key bytes, from the key file, or new random ones written to it.
  std::expected<std::string, ConversationStoreError> load_or_create_key() const;
  /// Replaces `path` with `bytes` atomically: a temporary file beside it, written and
  /// flushed to disk, then renamed over it. A new file gets mode 0600, an existing one
  /// keeps its mode; missing parent directories are created. On failure the previous
  /// file is untouched and the temporary file removed.
  std::expected<void, ConversationStoreError> write_private_file(const std::filesystem::path& path,
                                                                 std::string_view bytes) const;

 private:
  ConversationStorePaths paths_;
  WriteFunction write_fn_;
};

/// Drops pairs with an empty side or equal sides and, of pairs sharing a replacement,
/// all but the last; survivors keep their relative order.
std::vector<ConversationMapping> normalize_mappings(std::vector<ConversationMapping> mappings);

/// Compact JSON with the members in their fixed order.
std::string write_store_plaintext_json(const StorePlaintext& plaintext);
std::string write_store_envelope_json(const StoreEnvelope& envelope);
/// Every named member required, others ignored; the plaintext comes back as version 1.
std::expected<StorePlaintext, std::string> read_store_plaintext_json(std::string_view text);
std::expected<StoreEnvelope, std::string> read_store_envelope_json(std::string_view text);

}  // namespace zerav
