// The conversation vault as the daemon reads it back: the envelope file decrypted with a
// fixed key, the plaintext inside, the key file, and the strict base64 of both files.
// The first byte chooses what the rest is:
//   0  the vault file, read through ConversationStore::read_store;
//   1  the plaintext, sealed under the fixed key, then read back the same way;
//   2  the key file, read through load_or_create_key.
// Every input is also read directly as an envelope, a plaintext and base64.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/conversation_store.h"
#include "daemon/gcm_siv.h"
#include "fuzz/fuzz_support.h"
#include "shared/base64.h"

using namespace zerav;

namespace {

namespace fs = std::filesystem;

const std::string kKey(gcm_siv::kKeySize, '\x5a');
const std::string kNonce(gcm_siv::kNonceSize, '\x11');

// The folder of the vault and key files, in a plain buffer so that the handler that
// removes the folder at exit can still read its name.
char scratch[4096];

const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::snprintf(scratch, sizeof scratch, "%s/zerav-fuzz-vault-XXXXXX", base.c_str());
    fuzz::check(::mkdtemp(scratch) != nullptr, "mkdtemp");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch, ec);
    });
    return fs::path(scratch);
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ConversationStore store() {
  return ConversationStore({scratch_dir() / "vault.enc", scratch_dir() / "vault.key"});
}

std::expected<StorePlaintext, ConversationStoreError> read_vault(std::string_view vault_file) {
  const ConversationStore s = store();
  write_file(s.paths().key_path, base64_encode(kKey));
  write_file(s.paths().vault_path, vault_file);
  return s.read_store();
}

void read_sealed_plaintext(std::string_view plaintext) {
  const auto sealed = gcm_siv::seal(kKey, kNonce, plaintext);
  fuzz::check(sealed.has_value(), "sealing a plaintext");
  const auto read =
      read_vault(write_store_envelope_json({kStoreVersion, base64_encode(kNonce), base64_encode(*sealed)}));
  const auto direct = read_store_plaintext_json(plaintext);
  fuzz::check(read.has_value() == direct.has_value(), "the vault and the plaintext reader disagree");
  if (read) fuzz::check(*read == *direct, "the vault reads another plaintext than the plaintext reader");
}

void read_key(std::string_view key_file) {
  const ConversationStore s = store();
  write_file(s.paths().key_path, key_file);
  s.load_or_create_key();
}

void read_directly(std::string_view text) {
  if (const auto plaintext = read_store_plaintext_json(text)) {
    const auto again = read_store_plaintext_json(write_store_plaintext_json(*plaintext));
    fuzz::check(again && *again == *plaintext, "a plaintext changes when written and read again");
    for (const auto& [key, record] : plaintext->conversations) normalize_mappings(record.mappings);
  }
  if (const auto envelope = read_store_envelope_json(text)) {
    const auto again = read_store_envelope_json(write_store_envelope_json(*envelope));
    fuzz::check(again && *again == *envelope, "an envelope changes when written and read again");
  }
  // The decoder refuses every spelling but the canonical one.
  if (const auto decoded = base64_decode(text)) {
    fuzz::check(base64_encode(*decoded) == text, "base64 accepted a spelling it does not write");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  read_directly(input);
  if (input.empty()) return 0;
  const std::string_view rest = input.substr(1);
  switch (static_cast<unsigned char>(input[0]) % 3) {
    case 0: read_vault(rest); break;
    case 1: read_sealed_plaintext(rest); break;
    case 2: read_key(rest); break;
  }
  return 0;
}
