/*
 * Keeps the replacement pairs of each conversation in one encrypted vault file, with the key in a
 * second file. A change takes the lock, decrypts the vault, splits the plaintext into one piece of
 * JSON text per conversation, alters the pieces concerned, joins them and seals the result under a
 * new nonce. The pieces not concerned are thus copied as text, without being parsed and written
 * again. Loading takes the same lock but parses the whole plaintext. The store object keeps no
 * vault content between calls, so the files are the only shared state.
 */
#include "daemon/conversation_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <unordered_set>
#include <utility>

#include "daemon/gcm_siv.h"
#include "shared/base64.h"
#include "shared/json_reader.h"
#include "shared/json_writer.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

namespace fs = std::filesystem;

// The largest vault the limits allow. Each conversation arrives in one request frame of
// at most 1 MiB, and its stored record is never longer than that request: strings are
// escaped exactly as a request must escape them, and the record's fixed members are
// shorter than the request's. Sealing adds the 16-byte tag, base64 a third, the envelope
// a few bytes: about 267 MiB.
constexpr std::uint64_t kLargestRequest = 1'048'576;
constexpr std::uint64_t kLargestPlaintext = kMaxConversations * kLargestRequest + 64;
// Base64 writes four characters for each started group of three bytes, which is what (n + 2) / 3 *
// 4 computes: 16 bytes give 18 / 3 * 4 = 24.
constexpr std::uint64_t kLargestVault = (kLargestPlaintext + gcm_siv::kTagSize + 2) / 3 * 4 + 64;
// read_plaintext refuses a vault above the cap, so raising a limit without the cap would let the
// store write a vault it cannot read back.
static_assert(kLargestVault < kMaxVaultFileBytes, "the vault cap must stay above the largest legal vault");

ConversationStoreError file_error(const FileError& error, std::string_view subject) {
  return ConversationStoreError::io(describe(error, subject));
}

/// Turns a text error from a helper into the store error `make` builds from it.
template <typename T>
std::expected<T, ConversationStoreError> lift(std::expected<T, std::string> result,
                                              ConversationStoreError (*make)(std::string)) {
  if (!result) return std::unexpected(make(std::move(result).error()));
  return std::move(*result);
}

// Asks only whether stat succeeds. A file that exists but may not be opened still counts as
// present, so the read that follows reports the error instead of the file being taken for a
// missing one.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, ConversationStoreError> read_file(const fs::path& path, std::size_t max_bytes,
                                                             std::string_view subject) {
  auto content = read_regular_file(path, max_bytes);
  if (!content) return std::unexpected(file_error(content.error(), subject));
  return std::move(*content);
}

// The plaintext around its conversations.
static_assert(kStoreVersion == 1, "the head below spells the version");
// The full writer, join_conversations and the splitter share these two texts, so the pieces fit
// together only while all three use the same ones.
constexpr std::string_view kPlaintextHead = R"({"version":1,"conversations":{)";
constexpr std::string_view kPlaintextTail = "}}";

// Writes one member without a separating comma, for example
// "k":{"updated_at_ms":5,"mappings":[{"original":"a","replacement":"b"}]}.
// split_store_plaintext_json matches these names, their order and the lack of blanks literally, so
// a change here needs the same change there; otherwise vaults take the slower path through the
// full reader.
void append_conversation(std::string& out, std::string_view key, const ConversationRecord& record) {
  JsonWriter w(out);
  w.key(key).begin_object().key("updated_at_ms").uint(record.updated_at_ms).key("mappings").begin_array();
  for (const auto& mapping : record.mappings) write_json(w, mapping);
  w.end_array().end_object();
}

std::string join_conversations(const std::vector<StoredConversation>& conversations) {
  // Counts one byte per conversation for its comma, so the appends below fit without growing the
  // string.
  std::size_t size = kPlaintextHead.size() + conversations.size() + kPlaintextTail.size();
  for (const auto& c : conversations) size += c.member.size();
  std::string out;
  out.reserve(size);
  out.append(kPlaintextHead);
  for (const auto& c : conversations) {
    // Output longer than the head means a conversation has already been written, so this one needs
    // a comma before it.
    if (out.size() > kPlaintextHead.size()) out += ',';
    out.append(c.member);
  }
  return out.append(kPlaintextTail);
}

/// The conversations of `plaintext`. A plaintext not in the writer's form is read whole
/// (failing as the reader does) and first written again in that form.
std::expected<std::vector<StoredConversation>, ConversationStoreError> stored_conversations(std::string& plaintext) {
  // The usual path. It fails for text that is valid JSON but not exactly as the writer puts it,
  // for instance with blanks between tokens or with keys out of order.
  if (auto split = split_store_plaintext_json(plaintext)) return std::move(*split);
  ZERAV_TRY(store, lift(read_store_plaintext_json(plaintext), &ConversationStoreError::json));
  // Replaces the caller's string, so the pieces returned below are cut from the text the caller
  // now holds.
  plaintext = write_store_plaintext_json(store);
  // What the reader accepted, the writer writes in a form that splits.
  if (auto split = split_store_plaintext_json(plaintext)) return std::move(*split);
  return std::unexpected(ConversationStoreError::json("the plaintext as written does not split"));
}

/// Keeps the kMaxConversations most recently saved, in key order; of equal times, the
/// earlier keys.
void evict_oldest(std::vector<StoredConversation>& conversations) {
  if (conversations.size() <= kMaxConversations) return;
  std::vector<std::size_t> order(conversations.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions instead of records, newest first. Stability keeps equal times in key order, so
  // the cut below drops the later keys among them.
  std::ranges::stable_sort(order, std::greater<>{}, [&](std::size_t i) { return conversations[i].updated_at_ms; });
  order.resize(kMaxConversations);
  // Puts the survivors back in key order, which the splitter and the binary search in
  // save_mappings depend on. If the limit were 2, times 5, 9, 7 would give the positions 1, 2, 0,
  // and 1 and 2 would be kept.
  std::ranges::sort(order);
  std::vector<StoredConversation> kept;
  kept.reserve(order.size());
  for (const std::size_t i : order) kept.push_back(std::move(conversations[i]));
  conversations = std::move(kept);
}

/// How append_json_string writes each byte: as itself, or as one fixed escape.
struct WrittenBytes {
  std::array<bool, 256> as_itself{};
  std::vector<std::pair<char, std::string>> escapes;
};

// Builds the table by passing each of the 256 byte values through the real writer, so the splitter
// follows the writer's escaping without a list of its own. It is built on first use, and the
// language makes that initialisation safe between threads.
const WrittenBytes& written_bytes() {
  static const WrittenBytes table = [] {
    WrittenBytes t;
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      std::string written;
      append_json_string(written, std::string_view(&c, 1));
      // Removes the quotes the writer puts around the text. A single remaining byte means no
      // escape was needed.
      const std::string_view inner = std::string_view(written).substr(1, written.size() - 2);
      if (inner.size() == 1) {
        t.as_itself[static_cast<std::size_t>(b)] = true;
      } else {
        t.escapes.emplace_back(c, inner);
      }
    }
    return t;
  }();
  return table;
}

/// Reads text only in the exact form the store's writer gives it.
class WrittenForm {
 public:
  // Keeps only a view, so the text must outlive the object.
  explicit WrittenForm(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }

  // Moves on only when it matches. A failed attempt leaves the position alone, which lets callers
  // test for a closing text first and then go on with the next element.
  bool literal(std::string_view s) {
    if (!text_.substr(pos_).starts_with(s)) return false;
    pos_ += s.size();
    return true;
  }

  bool number(std::uint64_t& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // The writer puts no leading zeros, so "007" is refused while "0" passes. No digits at all, or
    // a number over 64 bits, fails in from_chars below.
    if (pos_ - start > 1 && text_[start] == '0') return false;
    return std::from_chars(text_.data() + start, text_.data() + pos_, out).ec == std::errc();
  }

  /// A string, its bytes appended to `decoded` unless that is null. UTF-8 is the
  /// caller's to check.
  bool string(std::string* decoded) {
    if (!literal("\"")) return false;
    const auto& written = written_bytes();
    // Each round takes a run of plain bytes, then either the closing quote or one escape. An inner
    // quote cannot end the string early, because the writer escapes it and it therefore arrives as
    // an escape.
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size() && written.as_itself[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      if (decoded != nullptr) decoded->append(text_.substr(run, pos_ - run));
      if (literal("\"")) return true;
      const std::string_view rest = text_.substr(pos_);
      const auto escape =
          std::ranges::find_if(written.escapes, [&](const auto& e) { return rest.starts_with(e.second); });
      // Reached when the text ends before the closing quote, and for an escape the writer would
      // not use, even if JSON allows it.
      if (escape == written.escapes.end()) return false;
      pos_ += escape->second.size();
      if (decoded != nullptr) decoded->push_back(escape->first);
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The encryption and key length errors have fixed texts and show no cause.
std::string ConversationStoreError::display() const {
  switch (kind_) {
    case Kind::Io: return "conversation store I/O error: " + cause_;
    case Kind::Json: return "conversation store JSON error: " + cause_;
    case Kind::Base64: return "conversation store base64 error: " + cause_;
    case Kind::Encryption: return "conversation store encryption error";
    case Kind::KeyLength: return "conversation store key must decode to 32 bytes";
  }
  return {};
}

std::optional<ConversationStorePaths> ConversationStorePaths::from_env(const Environment& env) {
  if (env.empty()) return std::nullopt;
  const auto home = env.find("HOME");
  // A variable gives the complete path; without it the file goes under HOME. With HOME=/home/u the
  // vault becomes /home/u/.zerav/conversation-vault.enc.
  auto locate = [&](const char* variable, const char* file_name) -> std::optional<fs::path> {
    if (const auto it = env.find(variable); it != env.end()) return fs::path(it->second);
    if (home != env.end()) return fs::path(home->second) / ".zerav" / file_name;
    return std::nullopt;
  };
  auto vault = locate("ZERAV_CONVERSATION_VAULT", "conversation-vault.enc");
  auto key = locate("ZERAV_CONVERSATION_VAULT_KEY_FILE", "conversation-vault.key");
  // Both paths are needed, so one that cannot be located leaves the store without any. HOME may be
  // missing as long as both variables are set.
  if (!vault || !key) return std::nullopt;
  return ConversationStorePaths{std::move(*vault), std::move(*key)};
}

// A null `write_fn` selects the system's write(); another function can stand in for it when files
// are written.
ConversationStore::ConversationStore(ConversationStorePaths paths, WriteFunction write_fn,
                                     std::chrono::milliseconds lock_wait)
    : paths_(std::move(paths)), write_fn_(write_fn != nullptr ? write_fn : &::write), lock_wait_(lock_wait) {}

// The lock has a file of its own beside the vault, since the vault itself is replaced on each
// write. The suffix is added to the full name, giving conversation-vault.enc.lock by default.
fs::path ConversationStore::lock_path() const {
  fs::path path = paths_.vault_path;
  return path += ".lock";
}

// The caller has to keep the returned lock in a local variable until its last access to the vault
// or key file.
std::expected<FileLock, ConversationStoreError> ConversationStore::lock_vault() const {
  auto lock = FileLock::acquire(lock_path(), lock_wait_);
  if (!lock) return std::unexpected(file_error(lock.error(), "vault lock"));
  return std::move(*lock);
}

// First step of the operations that change the vault. Stale files may be removed only after the
// lock is held; before that, a temporary file could belong to a writer still at work.
std::expected<FileLock, ConversationStoreError> ConversationStore::begin_change() const {
  ZERAV_TRY(lock, lock_vault());
  // Every writer of these files holds the lock, so any temporary file there now is
  // one whose writer was killed.
  remove_stale_temp_files(paths_.vault_path);
  remove_stale_temp_files(paths_.key_path);
  return lock;
}

// An unknown conversation gives an empty list, not an error, just as a missing vault does. The
// full reader is used here because the pairs themselves are needed, which the splitter does not
// decode.
std::expected<std::vector<ConversationMapping>, ConversationStoreError> ConversationStore::load_mappings(
    std::string_view key) const {
  // A vault that is not there cannot be half-written: answer without making a file.
  if (!metadata_readable(paths_.vault_path)) return std::vector<ConversationMapping>{};
  ZERAV_TRY(lock, lock_vault());
  ZERAV_TRY(store, read_store());
  const auto it = store.conversations.find(std::string(key));
  if (it == store.conversations.end()) return std::vector<ConversationMapping>{};
  // Normalises again on the way out, because the reader accepts pairs that save_mappings would
  // have dropped.
  return normalize_mappings(std::move(it->second.mappings));
}

// Replaces the whole list stored for `key`; pairs saved earlier are not merged in. An error in any
// step before the write leaves the old vault in place.
std::expected<void, ConversationStoreError> ConversationStore::save_mappings(
    std::string key, std::vector<ConversationMapping> mappings, std::uint64_t now_ms) const {
  ZERAV_TRY(lock, begin_change());
  ZERAV_TRY(plaintext, read_plaintext());
  ZERAV_TRY(conversations, stored_conversations(plaintext));
  auto pairs = normalize_mappings(std::move(mappings));
  if (pairs.size() > kMaxPairsPerConversation) {
    // Drops the surplus from the front, so the last pairs stay. This follows normalisation, so
    // that pairs about to be dropped anyway do not use up the limit.
    pairs.erase(pairs.begin(), pairs.end() - static_cast<std::ptrdiff_t>(kMaxPairsPerConversation));
  }
  std::string member;
  // The key has to be written into the member text before the insert below moves it away.
  append_conversation(member, key, ConversationRecord{now_ms, std::move(pairs)});
  // The binary search needs the conversations sorted by key, which the splitter has checked.
  // Inserting at the position found keeps them sorted.
  const auto at = std::ranges::lower_bound(conversations, key, {}, &StoredConversation::key);
  if (at != conversations.end() && at->key == key) {
    at->updated_at_ms = now_ms;
    at->member = member;
  } else {
    conversations.insert(at, StoredConversation{std::move(key), now_ms, member});
  }
  // Runs after the insert, so the new record competes by its own time like the others.
  evict_oldest(conversations);
  return write_plaintext(join_conversations(conversations));
}

// Returns 0 or 1, as the splitter admits a key only once. The vault is written back even if
// nothing matched, so it exists afterwards even when there was none before.
std::expected<std::uint32_t, ConversationStoreError> ConversationStore::clear_conversation(
    std::string_view key) const {
  ZERAV_TRY(lock, begin_change());
  ZERAV_TRY(plaintext, read_plaintext());
  ZERAV_TRY(conversations, stored_conversations(plaintext));
  const auto removed =
      static_cast<std::uint32_t>(std::erase_if(conversations, [&](const auto& c) { return c.key == key; }));
  if (auto written = write_plaintext(join_conversations(conversations)); !written) {
    return std::unexpected(written.error());
  }
  return removed;
}

std::expected<std::uint32_t, ConversationStoreError> ConversationStore::clear_all() const {
  ZERAV_TRY(lock, begin_change());
  // The old content is read to count the conversations. It also means that a vault that cannot be
  // decrypted or parsed stops the call before anything is overwritten.
  ZERAV_TRY(plaintext, read_plaintext());
  ZERAV_TRY(conversations, stored_conversations(plaintext));
  if (auto written = write_store(StorePlaintext{}); !written) return std::unexpected(written.error());
  return static_cast<std::uint32_t>(conversations.size());
}

std::expected<StorePlaintext, ConversationStoreError> ConversationStore::read_store() const {
  ZERAV_TRY(plaintext, read_plaintext());
  return lift(read_store_plaintext_json(plaintext), &ConversationStoreError::json);
}

// Expects the caller to hold the lock. The result is plain JSON text, which changes split and
// read_store parses.
std::expected<std::string, ConversationStoreError> ConversationStore::read_plaintext() const {
  // A missing vault reads as an empty store in the writer's own form, so the callers need no
  // special case for the first save.
  if (!metadata_readable(paths_.vault_path)) return write_store_plaintext_json(StorePlaintext{});
  ZERAV_TRY(key, load_or_create_key());
  ZERAV_TRY(text, read_file(paths_.vault_path, kMaxVaultFileBytes, "vault file"));
  ZERAV_TRY(envelope, lift(read_store_envelope_json(text), &ConversationStoreError::json));
  // A vault from another format version is not ours to read; the next write replaces it.
  if (envelope.version != kStoreVersion) return write_store_plaintext_json(StorePlaintext{});
  ZERAV_TRY(nonce, lift(base64_decode(envelope.nonce), &ConversationStoreError::base64));
  ZERAV_TRY(sealed, lift(base64_decode(envelope.ciphertext), &ConversationStoreError::base64));
  // A nonce of the wrong size cannot have come from our writer: the vault is damaged,
  // just like one whose tag does not match.
  if (nonce.size() != gcm_siv::kNonceSize) return std::unexpected(ConversationStoreError::encryption());
  // Opening also verifies the tag inside `sealed`, so a wrong key and altered data both end in the
  // same encryption error.
  auto plaintext = gcm_siv::open(key, nonce, sealed);
  if (!plaintext) return std::unexpected(ConversationStoreError::encryption());
  return std::move(*plaintext);
}

std::expected<void, ConversationStoreError> ConversationStore::write_store(const StorePlaintext& plaintext) const {
  return write_plaintext(write_store_plaintext_json(plaintext));
}

// Expects the caller to hold the lock. A new random nonce is drawn for each write and stored in
// the envelope beside the ciphertext, because opening the vault needs the same one.
std::expected<void, ConversationStoreError> ConversationStore::write_plaintext(std::string_view plaintext) const {
  ZERAV_TRY(key, load_or_create_key());
  ZERAV_TRY(nonce, lift(gcm_siv::random_bytes(gcm_siv::kNonceSize), &ConversationStoreError::io));
  auto sealed = gcm_siv::seal(key, nonce, plaintext);
  if (!sealed) return std::unexpected(ConversationStoreError::encryption());
  const StoreEnvelope envelope{kStoreVersion, base64_encode(nonce), base64_encode(*sealed)};
  return write_private_file(paths_.vault_path, write_store_envelope_json(envelope));
}

// Creates the key on first use. It is stored as base64 text, so 32 bytes become 44 characters in
// the file.
std::expected<std::string, ConversationStoreError> ConversationStore::load_or_create_key() const {
  if (!metadata_readable(paths_.key_path)) {
    ZERAV_TRY(key, lift(gcm_siv::random_bytes(gcm_siv::kKeySize), &ConversationStoreError::io));
    // The key is on disk before it is returned. If the write fails, nothing is sealed with a key
    // that would be lost afterwards.
    if (auto written = write_private_file(paths_.key_path, base64_encode(key)); !written) {
      return std::unexpected(written.error());
    }
    return key;
  }
  ZERAV_TRY(text, read_file(paths_.key_path, kMaxKeyFileBytes, "key file"));
  if (!is_valid_utf8(text)) return std::unexpected(ConversationStoreError::io("stream did not contain valid UTF-8"));
  // Trimming lets a key file that ends in a line break load. The length is checked after decoding,
  // since the cipher needs the exact size.
  ZERAV_TRY(key, lift(base64_decode(trim_unicode_whitespace(text)), &ConversationStoreError::base64));
  if (key.size() != gcm_siv::kKeySize) return std::unexpected(ConversationStoreError::key_length());
  return key;
}

// Goes through an atomic replacement, so a write that breaks off does not leave half a vault or
// half a key under the real name.
std::expected<void, ConversationStoreError> ConversationStore::write_private_file(const fs::path& path,
                                                                                  std::string_view bytes) const {
  if (auto written = replace_file_atomically(path, bytes, write_fn_); !written) {
    return std::unexpected(file_error(written.error(), "file"));
  }
  return {};
}

std::vector<ConversationMapping> normalize_mappings(std::vector<ConversationMapping> mappings) {
  std::vector<bool> keep(mappings.size(), false);
  // Holds views into `mappings`, so the strings must stay where they are during the first loop.
  // The second loop moves them, and by then the set is no longer searched.
  std::unordered_set<std::string_view> replacements;
  // Walks from the back so that the last pair with a given replacement wins. From (a,X), (b,Y),
  // (c,X) it keeps (c,X) and (b,Y) and drops (a,X); the second loop restores the original order.
  for (std::size_t i = mappings.size(); i-- > 0;) {
    const auto& m = mappings[i];
    // Skipped before the replacement is recorded, so a pair without effect does not push out an
    // earlier valid one with the same replacement.
    if (m.original.empty() || m.replacement.empty() || m.original == m.replacement) continue;
    keep[i] = replacements.insert(m.replacement).second;
  }
  std::vector<ConversationMapping> out;
  out.reserve(replacements.size());
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    if (keep[i]) out.push_back(std::move(mappings[i]));
  }
  return out;
}

// ---- vault records ------------------------------------------------------------

std::string write_store_plaintext_json(const StorePlaintext& plaintext) {
  std::string out(kPlaintextHead);
  // The map is walked in key order, which the splitter checks for when it reads the text back.
  for (const auto& [key, record] : plaintext.conversations) {
    if (out.size() > kPlaintextHead.size()) out += ',';
    append_conversation(out, key, record);
  }
  return out.append(kPlaintextTail);
}

std::string write_store_envelope_json(const StoreEnvelope& envelope) {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .key("version")
      .uint(envelope.version)
      .field("nonce", envelope.nonce)
      .field("ciphertext", envelope.ciphertext)
      .end_object();
  return out;
}

std::expected<StoreEnvelope, std::string> read_store_envelope_json(std::string_view text) {
  ZERAV_TRY(doc, parse_json_strict(text));
  if (auto error = not_an_object(doc.value, "struct StoreEnvelope")) return std::unexpected(*error);
  ObjectReader r(doc, doc.value);
  // The fields are read in a fixed order and the first failure is returned, so only one problem is
  // named.
  ZERAV_TRY(version, r.u32("version"));
  ZERAV_TRY(nonce, r.take_string("nonce"));
  ZERAV_TRY(ciphertext, r.take_string("ciphertext"));
  return StoreEnvelope{version, std::move(nonce), std::move(ciphertext)};
}

std::expected<StorePlaintext, std::string> read_store_plaintext_json(std::string_view text) {
  ZERAV_TRY(doc, parse_json_strict(text));
  if (auto error = not_an_object(doc.value, "struct StorePlaintext")) return std::unexpected(*error);
  ObjectReader r(doc, doc.value);
  ZERAV_TRY(version, r.u32("version"));
  (void)version;  // any readable version is taken as ours
  ZERAV_TRY(conversations, r.value("conversations"));
  if (auto error = not_an_object(*conversations, "a map")) return std::unexpected(*error);
  StorePlaintext out;
  // The pointer cannot be null, because the value was just found to be an object.
  for (auto& [key, value] : *conversations->get_ptr<nlohmann::json::object_t*>()) {
    // Entries recognised as repeat markers are not conversations, so they are passed over before
    // the record checks.
    if (is_repeat_marker(key)) continue;
    if (auto error = not_an_object(value, "struct ConversationRecord")) return std::unexpected(*error);
    ObjectReader record(doc, value);
    ZERAV_TRY(updated_at_ms, record.u64("updated_at_ms"));
    ZERAV_TRY(list, record.value("mappings"));
    ZERAV_TRY(mappings, read_conversation_mappings(doc, *list));
    out.conversations.insert_or_assign(key, ConversationRecord{updated_at_ms, std::move(mappings)});
  }
  return out;
}

std::optional<std::vector<StoredConversation>> split_store_plaintext_json(std::string_view text) {
  // Outside its strings the written form is ASCII, so this checks every string.
  if (!is_valid_utf8(text)) return std::nullopt;
  WrittenForm in(text);
  if (!in.literal(kPlaintextHead)) return std::nullopt;
  std::vector<StoredConversation> out;
  // A conversation starts with a quote, so the tail cannot be mistaken for one. An empty store is
  // the head followed directly by the tail and gives an empty list.
  while (!in.literal(kPlaintextTail)) {
    if (!out.empty() && !in.literal(",")) return std::nullopt;
    // Taken after the comma, so the member text excludes the separator that join_conversations
    // adds again.
    const std::size_t begin = in.pos();
    StoredConversation c;
    // The key is decoded because it is compared and searched for. The strings of the pairs below
    // are only stepped over, which saves decoding text that is copied unchanged.
    if (!in.string(&c.key) || !in.literal(R"(:{"updated_at_ms":)") || !in.number(c.updated_at_ms) ||
        !in.literal(R"(,"mappings":[)")) {
      return std::nullopt;
    }
    for (bool first = true; !in.literal("]}"); first = false) {
      if ((!first && !in.literal(",")) || !in.literal(R"({"original":)") || !in.string(nullptr) ||
          !in.literal(R"(,"replacement":)") || !in.string(nullptr) || !in.literal("}")) {
        return std::nullopt;
      }
    }
    // The writer walks a map: every key greater than the one before.
    if (!out.empty() && !(out.back().key < c.key)) return std::nullopt;
    c.member = text.substr(begin, in.pos() - begin);
    out.push_back(std::move(c));
  }
  // Text after the tail is refused too, since joining the pieces again would silently drop it.
  if (!in.at_end()) return std::nullopt;
  return out;
}

}  // namespace zerav
