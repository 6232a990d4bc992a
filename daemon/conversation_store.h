// The encrypted on-disk store of per-conversation original/replacement pairs: one vault
// file sealed with AES-256-GCM-SIV under a random key kept in a second file. Nothing is
// cached; every operation reads the whole vault, and every change rewrites it whole,
// copying the conversations it leaves alone as they were stored.
// Several daemons may use the same files at once (a browser starts one per connection),
// so every operation holds an exclusive lock on a file beside the vault throughout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/file_io.h"
#include "shared/environment.h"
#include "shared/protocol.h"

namespace zerav {

/// Limits applied on every save.
inline constexpr std::size_t kMaxPairsPerConversation = 500;
inline constexpr std::size_t kMaxConversations = 200;
/// The only envelope and plaintext version this store writes.
inline constexpr std::uint32_t kStoreVersion = 1;
/// Larger files are refused unread. The vault's bound is well above the largest vault
/// the limits allow (conversation_store.cpp works it out); a key file is 44 characters,
/// with room for blanks an editor may add.
inline constexpr std::size_t kMaxVaultFileBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMaxKeyFileBytes = 4096;
/// How long an operation waits for another process to release the vault lock. A holder
/// keeps it for one read and one write of the vault: some 150 ms for 200 conversations
/// of 500 names each, so the wait covers a queue of such saves ahead.
inline constexpr std::chrono::milliseconds kVaultLockWait{5000};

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

/// One conversation of a plaintext as stored: its key and time, and its member
/// (`"key":{...}`) byte for byte, viewed in the text it was split from.
struct StoredConversation {
  std::string key;
  std::uint64_t updated_at_ms = 0;
  std::string_view member;
  bool operator==(const StoredConversation&) const = default;
};

/// The vault file: nonce and sealed plaintext, both base64.
struct StoreEnvelope {
  std::uint32_t version = kStoreVersion;
  std::string nonce;
  std::string ciphertext;
  bool operator==(const StoreEnvelope&) const = default;
};

class ConversationStore {
 public:
  /// `write_fn` is the `write(2)` files are written with; tests pass one that fails
  /// part-way, or a short `lock_wait`.
  explicit ConversationStore(ConversationStorePaths paths, WriteFunction write_fn = nullptr,
                             std::chrono::milliseconds lock_wait = kVaultLockWait);

  const ConversationStorePaths& paths() const { return paths_; }
  /// "<vault path>.lock", created with mode 0600 by the first operation that finds a
  /// vault or changes one, and never removed: removing it while another process waits
  /// on it would let a third one lock a new file beside them.
  std::filesystem::path lock_path() const;

  // The four operations below hold the vault lock from the first read to the last write,
  // waiting up to `lock_wait` for it ("conversation store I/O error: timed out waiting
  // for the vault lock"). The changing ones also remove temporary files that a killed
  // writer left beside the vault and the key file.

  /// The stored pairs of `key`, normalised; empty when there are none. Writes nothing,
  /// except a new key file when the vault exists and the key file does not; without a
  /// vault it does not even take the lock.
  std::expected<std::vector<ConversationMapping>, ConversationStoreError> load_mappings(std::string_view key) const;
  /// Replaces the pairs of `key` with the normalised `mappings` (the last 500) stamped
  /// `now_ms`, evicting the least recently saved conversations beyond 200.
  std::expected<void, ConversationStoreError> save_mappings(std::string key, std::vector<ConversationMapping> mappings,
                                                            std::uint64_t now_ms) const;
  /// Removes `key`; 1 if it was there, else 0. The vault is rewritten either way.
  std::expected<std::uint32_t, ConversationStoreError> clear_conversation(std::string_view key) const;
  /// Removes every conversation and returns how many there were.
  std::expected<std::uint32_t, ConversationStoreError> clear_all() const;

  // The building blocks of the operations above. They take no lock: a caller that shares
  // the files with other processes holds the vault lock around them.

  /// The decrypted vault; an empty one when there is no vault file or its envelope
  /// version is not ours. The vault and key files must be regular files within
  /// kMaxVaultFileBytes and kMaxKeyFileBytes.
  std::expected<StorePlaintext, ConversationStoreError> read_store() const;
  /// Seals `plaintext` under a fresh nonce and replaces the vault file.
  std::expected<void, ConversationStoreError> write_store(const StorePlaintext& plaintext) const;
  /// The 32 key bytes, from the key file, or new random ones written to it when there is
  /// none (an existing key is never replaced).
  std::expected<std::string, ConversationStoreError> load_or_create_key() const;
  /// `replace_file_atomically` with the store's write function.
  std::expected<void, ConversationStoreError> write_private_file(const std::filesystem::path& path,
                                                                 std::string_view bytes) const;

 private:
  /// The decrypted plaintext as read_store() finds it: an empty store's when it would be empty.
  std::expected<std::string, ConversationStoreError> read_plaintext() const;
  std::expected<void, ConversationStoreError> write_plaintext(std::string_view plaintext) const;
  std::expected<FileLock, ConversationStoreError> lock_vault() const;
  /// The lock, and the stale temporary files gone.
  std::expected<FileLock, ConversationStoreError> begin_change() const;

  ConversationStorePaths paths_;
  WriteFunction write_fn_;
  std::chrono::milliseconds lock_wait_;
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
/// The conversations of `text` in key order, when it is byte for byte what
/// write_store_plaintext_json writes for some store; nothing otherwise, even when it
/// reads as the same store.
std::optional<std::vector<StoredConversation>> split_store_plaintext_json(std::string_view text);

}  // namespace zerav
