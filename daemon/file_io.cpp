#include "daemon/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace zerav {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, FileError>;

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::string_view kTempRandom = "XXXXXX";  // filled in by mkstemp(3)

std::unexpected<FileError> os_failure(int err) { return std::unexpected(FileError::os(err)); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result create_parent_directories(const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_failure(ec.value());
  return {};
}

// Renaming over a symbolic link would replace the link; write where it points instead,
// also when it points to a file that does not exist yet.
fs::path resolve_link(fs::path path) {
  constexpr int kMaxHops = 40;
  std::error_code ec;
  for (int hop = 0; hop < kMaxHops && fs::is_symlink(fs::symlink_status(path, ec)); ++hop) {
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
  }
  return path;
}

/// A file beside the target that is removed again unless it was renamed into place.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }

  Result close() {
    if (::close(std::exchange(fd_, -1)) != 0) return os_failure(errno);
    return {};
  }

  Result rename_to(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return os_failure(errno);
    committed_ = true;
    return {};
  }

 private:
  int fd_;
  fs::path path_;
  bool committed_ = false;
};

std::expected<std::unique_ptr<TempFile>, FileError> create_temp_beside(const fs::path& target) {
  std::string name = ".";
  name.append(target.filename().string()).append(kTempInfix).append(kTempRandom);
  std::string temp = fs::path(target).replace_filename(name).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return os_failure(errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<TempFile>(fd, fs::path(std::move(temp)));
}

Result write_all(WriteFunction write_fn, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write_fn(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return std::unexpected(FileError{FileError::Kind::WriteZero, 0, 0});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable. Some file systems refuse fsync on a directory; the
// data is already safe then, so a failure here is not reported.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<std::string, FileError> read_up_to(int fd, std::size_t max_bytes, std::size_t expected_size) {
  std::string out;
  out.reserve(std::min(expected_size, max_bytes));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return out;
    // The size seen by fstat is only a hint: the file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return std::unexpected(FileError{FileError::Kind::TooLarge, 0, max_bytes});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string describe(const FileError& error, std::string_view subject) {
  switch (error.kind) {
    case FileError::Kind::Os: return errno_text(error.os_error);
    case FileError::Kind::NotRegular: return fmt::format("{} is not a regular file", subject);
    case FileError::Kind::TooLarge: return fmt::format("{} is larger than {} bytes", subject, error.limit);
    case FileError::Kind::WriteZero: return "failed to write whole buffer";
    case FileError::Kind::TimedOut: return fmt::format("timed out waiting for the {}", subject);
  }
  return {};
}

std::expected<std::string, FileError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{FileError::Kind::NotRegular, 0, 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(FileError{FileError::Kind::TooLarge, 0, max_bytes});
  return read_up_to(fd.get(), max_bytes, static_cast<std::size_t>(size));
}

std::expected<void, FileError> replace_file_atomically(const fs::path& path, std::string_view bytes,
                                                       WriteFunction write_fn) {
  const fs::path target = resolve_link(path);
  if (auto created = create_parent_directories(target); !created) return created;
  mode_t mode = 0600;
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  auto temp = create_temp_beside(target);
  if (!temp) return std::unexpected(temp.error());
  // Set explicitly: the umask must not narrow 0600, and a replaced file keeps its mode.
  if (::fchmod((*temp)->fd(), mode) != 0) return os_failure(errno);
  if (auto written = write_all(write_fn, (*temp)->fd(), bytes); !written) return written;
  if (::fsync((*temp)->fd()) != 0) return os_failure(errno);
  if (auto closed = (*temp)->close(); !closed) return closed;
  if (auto renamed = (*temp)->rename_to(target); !renamed) return renamed;
  sync_directory(target.parent_path());
  return {};
}

bool is_temp_file_of(std::string_view name, std::string_view target_name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(target_name)) return false;
  name.remove_prefix(target_name.size());
  return name.starts_with(kTempInfix) && name.size() == kTempInfix.size() + kTempRandom.size();
}

void remove_stale_temp_files(const fs::path& path) {
  const fs::path target = resolve_link(path);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string target_name = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temp_file_of(it->path().filename().string(), target_name)) ::unlink(it->path().c_str());
  }
}

std::expected<FileLock, FileError> FileLock::acquire(const fs::path& path, std::chrono::milliseconds wait) {
  if (auto created = create_parent_directories(path); !created) return std::unexpected(created.error());
  // O_NONBLOCK: a FIFO in the lock file's place must not stop the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(errno);
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_failure(errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(FileError{FileError::Kind::TimedOut, 0, 0});
    // Short pauses, as the holders of this lock keep it for one read and one write.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing the last descriptor of the open file releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zerav
