/*
 * Sends a document to the daemon in base64 pieces, passes the decoded pieces of the redacted copy
 * to a callback, and reads and writes whole files. The upload runs in lockstep: each request waits
 * for a pong, except that the last one is answered by the copy's header, after which the pieces
 * are received without further requests. A caller that writes them to an AtomicFile and commits
 * only once redact_file() has succeeded never exposes part of a copy.
 */
#include "tools/client/file_redaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "shared/base64.h"
#include "tools/client/frame_io.h"

namespace zerav {
namespace {

// The daemon's error message as ours; any other answer as it came.
std::expected<DaemonResponse, ClientError> answer_of(std::expected<Reply, ClientError> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&reply->response)) return std::unexpected(ClientError{error->message});
  return std::move(reply->response);
}

ClientError unexpected_answer(std::string_view wanted, const DaemonResponse& got) {
  return ClientError{fmt::format("expected {} from the daemon, got {}", wanted, encode_response(got))};
}

}  // namespace

std::expected<response::RedactedFile, ClientError> redact_file(
    DaemonSession& session, const FileToRedact& file,
    const std::function<std::expected<void, ClientError>(std::string_view piece)>& write_piece,
    const TransferProgress& progress) {
  auto report = [&](TransferStage stage, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(stage, done, total);
  };
  const std::uint64_t size = file.bytes.size();
  // Rounds up: 524,288 bytes make one piece and 524,289 make two. An empty file makes none, so the
  // loop is skipped and the announcement itself must be answered with the header.
  const auto pieces = static_cast<std::uint32_t>((size + kUploadPieceBytes - 1) / kUploadPieceBytes);
  const std::string id = session.next_id();
  auto answer = answer_of(
      session.call(request::RedactFile{id, file.session_id, file.filename, size, pieces, file.auth_token}));
  // Each turn first checks the answer to the request before it, the announcement when i is 0. The
  // answer to the last piece therefore leaves the loop unchecked and is examined as the header
  // below.
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (!answer) return std::unexpected(answer.error());
    if (!std::holds_alternative<response::Pong>(*answer)) return std::unexpected(unexpected_answer("pong", *answer));
    // substr cuts the last piece short: of 600,000 bytes, piece 1 starts at 524,288 and holds
    // 75,712.
    const std::string_view piece = file.bytes.substr(std::size_t{i} * kUploadPieceBytes, kUploadPieceBytes);
    report(TransferStage::kSending, std::size_t{i} * kUploadPieceBytes + piece.size(), size);
    answer = answer_of(session.call(request::FileChunk{id, i, base64_encode(piece)}));
  }
  if (!answer) return std::unexpected(answer.error());
  // `header` points into `answer`, which must not be assigned again while the copy is received.
  const auto* header = std::get_if<response::RedactedFile>(&*answer);
  if (header == nullptr || header->id != id) return std::unexpected(unexpected_answer("redacted_file", *answer));

  std::uint64_t received = 0;
  for (std::uint32_t i = 0; i < header->chunks; ++i) {
    auto next = answer_of(session.receive());
    if (!next) return std::unexpected(next.error());
    const auto* chunk = std::get_if<response::FileChunk>(&*next);
    // Pieces are handed on without an offset, so one missing or out of order would garble the
    // copy.
    if (chunk == nullptr || chunk->id != id || chunk->index != i) {
      return std::unexpected(unexpected_answer(fmt::format("piece {} of the copy", i), *next));
    }
    auto bytes = base64_decode(chunk->data);
    if (!bytes) return std::unexpected(ClientError{fmt::format("piece {} of the copy: {}", i, bytes.error())});
    received += bytes->size();
    if (auto written = write_piece(*bytes); !written) return std::unexpected(written.error());
    report(TransferStage::kReceiving, received, header->size);
  }
  if (received != header->size) {
    return std::unexpected(
        ClientError{fmt::format("the copy has {} bytes where the daemon announced {}", received, header->size)});
  }
  return *header;
}

// The temporary file is in the target's directory because rename() cannot cross file systems:
// out/a.docx is written as out/.a.docx.XXXXXX, where mkstemp replaces the X's in `name` itself.
// The mask can be read only by setting it, hence the two umask calls; a mask of 022 gives mode
// 0644.
std::expected<AtomicFile, ClientError> AtomicFile::create(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary.replace_filename(fmt::format(".{}.XXXXXX", path.filename().string()));
  std::string name = temporary.string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return std::unexpected(ClientError{fmt::format("cannot write {}: {}", path.string(), std::strerror(errno))});
  }
  // mkstemp makes the file private; the copy gets the mode a newly created file would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return AtomicFile(path, name, fd);
}

// The source is left with no descriptor and no temporary name, so its destructor neither closes
// nor deletes what now belongs to the new object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<void, ClientError> AtomicFile::write(std::string_view bytes) {
  if (auto written = write_all(fd_, bytes); !written) {
    return std::unexpected(ClientError{fmt::format("cannot write {}: {}", path_.string(), written.error().message)});
  }
  return {};
}

// Syncing comes before the rename, so that the final name does not reach data still unwritten
// after a crash. The descriptor is closed even when the sync fails, and errno is saved first
// because close() may change it. On failure temporary_ stays set and the destructor deletes the
// file. Call it once, after the last write().
std::expected<void, ClientError> AtomicFile::commit() {
  const bool synced = ::fsync(fd_) == 0;
  const int error = errno;
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  if (!synced || !closed || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(
        ClientError{fmt::format("cannot write {}: {}", path_.string(), std::strerror(synced ? errno : error))});
  }
  temporary_.clear();
  return {};
}

std::expected<std::string, ClientError> read_whole_file(const std::filesystem::path& path) {
  auto failed = [&path](int error) {
    return std::unexpected(ClientError{fmt::format("cannot read {}: {}", path.string(), std::strerror(error))});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
  }
  ::close(fd);
  return bytes;
}

// On an early return the AtomicFile's destructor removes the temporary file, and whatever stood at
// `path` is untouched.
std::expected<void, ClientError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace zerav
