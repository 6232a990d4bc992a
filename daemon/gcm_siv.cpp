#include "daemon/gcm_siv.h"

#include <gcrypt.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstring>

namespace zerav::gcm_siv {
namespace {

// The first release with GCM-SIV.
constexpr const char* kMinimumGcryptVersion = "1.10.0";

// libgcrypt wants one initialisation per process before first use. Secure memory is
// off because it would need privileges and would print warnings on stderr, which
// carries nothing but our log.
bool gcrypt_ready() {
  static const bool ready = [] {
    if (gcry_check_version(kMinimumGcryptVersion) == nullptr) return false;
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ready;
}

class CipherHandle {
 public:
  CipherHandle() = default;
  CipherHandle(const CipherHandle&) = delete;
  CipherHandle& operator=(const CipherHandle&) = delete;
  ~CipherHandle() {
    if (hd_ != nullptr) gcry_cipher_close(hd_);
  }

  /// Ready for one message: key, nonce and associated data are in.
  std::expected<void, Error> start(std::string_view key, std::string_view nonce, std::string_view aad) {
    if (key.size() != kKeySize) return std::unexpected(Error::BadKeySize);
    if (nonce.size() != kNonceSize) return std::unexpected(Error::BadNonceSize);
    if (!gcrypt_ready()) return std::unexpected(Error::Cipher);
    if (gcry_cipher_open(&hd_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0 ||
        gcry_cipher_setkey(hd_, key.data(), key.size()) != 0 ||
        gcry_cipher_setiv(hd_, nonce.data(), nonce.size()) != 0) {
      return std::unexpected(Error::Cipher);
    }
    if (!aad.empty() && gcry_cipher_authenticate(hd_, aad.data(), aad.size()) != 0) {
      return std::unexpected(Error::Cipher);
    }
    return {};
  }

  gcry_cipher_hd_t get() const { return hd_; }

 private:
  gcry_cipher_hd_t hd_ = nullptr;
};

}  // namespace

std::expected<std::string, Error> seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                       std::string_view aad) {
  CipherHandle cipher;
  if (auto started = cipher.start(key, nonce, aad); !started) return std::unexpected(started.error());
  std::string out;
  out.reserve(plaintext.size() + kTagSize);
  out.assign(plaintext);
  // GCM-SIV derives the keystream from the tag, so the whole message goes in one call.
  if (gcry_cipher_encrypt(cipher.get(), out.data(), out.size(), nullptr, 0) != 0) {
    return std::unexpected(Error::Cipher);
  }
  out.resize(plaintext.size() + kTagSize);
  if (gcry_cipher_gettag(cipher.get(), out.data() + plaintext.size(), kTagSize) != 0) {
    return std::unexpected(Error::Cipher);
  }
  return out;
}

std::expected<std::string, Error> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                       std::string_view aad) {
  if (sealed.size() < kTagSize) return std::unexpected(Error::Truncated);
  CipherHandle cipher;
  if (auto started = cipher.start(key, nonce, aad); !started) return std::unexpected(started.error());
  const std::size_t text_size = sealed.size() - kTagSize;
  const std::string_view tag = sealed.substr(text_size);
  // The expected tag goes in before decryption: the decrypt call itself compares it
  // and wipes the output on a mismatch.
  if (gcry_cipher_set_decryption_tag(cipher.get(), tag.data(), tag.size()) != 0) {
    return std::unexpected(Error::Cipher);
  }
  std::string out(sealed.substr(0, text_size));
  const gcry_error_t decrypted = gcry_cipher_decrypt(cipher.get(), out.data(), out.size(), nullptr, 0);
  if (gcry_err_code(decrypted) == GPG_ERR_CHECKSUM) return std::unexpected(Error::Authentication);
  if (decrypted != 0) return std::unexpected(Error::Cipher);
  if (gcry_cipher_checktag(cipher.get(), tag.data(), tag.size()) != 0) {
    return std::unexpected(Error::Authentication);
  }
  return out;
}

std::expected<std::string, std::string> random_bytes(std::size_t n) {
  // getentropy (Linux and macOS alike) serves at most 256 bytes per call and retries
  // interrupted reads itself; it never returns a short read.
  constexpr std::size_t kMaxPerCall = 256;
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const std::size_t step = n - done < kMaxPerCall ? n - done : kMaxPerCall;
    if (getentropy(out.data() + done, step) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += step;
  }
  return out;
}

}  // namespace zerav::gcm_siv
