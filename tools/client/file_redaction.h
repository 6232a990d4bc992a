// A document through a daemon session: announced with redact_file, sent in file_chunk
// pieces, and the redacted copy taken back piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/protocol.h"
#include "tools/client/daemon_session.h"

namespace zerav {

/// Bytes of the file per uploaded piece, before base64: the same size the daemon answers in.
inline constexpr std::size_t kUploadPieceBytes = 524'288;

struct FileToRedact {
  std::string filename;  // as the daemon is told it
  std::string_view bytes;
  std::string session_id;
  std::optional<std::string> auth_token;
};

/// Where the transfer is: `done` of `total` bytes being sent (told before each piece
/// goes), or received.
enum class TransferStage { kSending, kReceiving };
using TransferProgress = std::function<void(TransferStage stage, std::uint64_t done, std::uint64_t total)>;

/// Uploads `file` and hands each decoded piece of the copy to `write_piece` in order.
/// The answer's header on success; the daemon's error message, or what went wrong with
/// the exchange, otherwise (pieces may have been written by then).
std::expected<response::RedactedFile, ClientError> redact_file(
    DaemonSession& session, const FileToRedact& file,
    const std::function<std::expected<void, ClientError>(std::string_view piece)>& write_piece,
    const TransferProgress& progress = {});

/// A file that appears under its name only once complete: written to a temporary file
/// beside it, then renamed over it. Dropped without commit(), it leaves nothing behind.
class AtomicFile {
 public:
  static std::expected<AtomicFile, ClientError> create(const std::filesystem::path& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  std::expected<void, ClientError> write(std::string_view bytes);
  /// Flushes to disk and renames the temporary file to the final name.
  std::expected<void, ClientError> commit();

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path temporary, int fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

/// The bytes of the file at `path`; the error names the path and the cause.
std::expected<std::string, ClientError> read_whole_file(const std::filesystem::path& path);

/// Writes `bytes` to `path` through an AtomicFile.
std::expected<void, ClientError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zerav
