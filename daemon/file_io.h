// File primitives for the daemon's own files: bounded reads that accept regular files
// only, atomic private replacement, and an exclusive lock between processes. Several
// daemons may share these files (a browser starts one per connection), so nothing here
// assumes the process is alone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zerav {

struct FileError {
  enum class Kind {
    Os,          ///< `os_error` holds the errno value; a directory read as a file is EISDIR
    NotRegular,  ///< a FIFO, device or socket where a regular file was expected
    TooLarge,    ///< longer than `limit` bytes
    WriteZero,   ///< write(2) accepted nothing
    TimedOut,    ///< another process still held the lock at the deadline
  };

  static FileError os(int err) { return {Kind::Os, err, 0}; }

  Kind kind = Kind::Os;
  int os_error = 0;
  std::uint64_t limit = 0;

  bool operator==(const FileError&) const = default;
};

/// "Broken pipe (os error 32)".
std::string errno_text(int err);

/// The cause as text for a message about `subject`: "Permission denied (os error 13)",
/// "<subject> is not a regular file", "<subject> is larger than <limit> bytes",
/// "failed to write whole buffer", "timed out waiting for the <subject>".
std::string describe(const FileError& error, std::string_view subject);

/// The whole content of the file at `path`, at most `max_bytes` long. Symbolic links are
/// followed, but what they lead to must be a regular file: the file is opened without
/// blocking and checked before a byte is read, so a FIFO or a device fails at once. A
/// file larger than `max_bytes` fails without being read whole.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

/// The `write(2)` files are written with; tests pass one that fails part-way.
using WriteFunction = ssize_t (*)(int fd, const void* buf, std::size_t count);

/// Replaces `path` with `bytes` atomically: a temporary file beside it (see
/// `is_temp_file_of`), written and flushed to disk, then renamed over it, so a reader or
/// a killed writer never sees part of the content. A symbolic link is written through,
/// not replaced. A new file gets mode 0600, an existing one keeps its mode; missing
/// parent directories are created. On failure the previous file is untouched and the
/// temporary file removed.
std::expected<void, FileError> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       WriteFunction write_fn = &::write);

/// True when `name` is the name `replace_file_atomically` gives its temporary files for
/// a target named `target_name`: "." + target_name + ".tmp-" + six characters.
bool is_temp_file_of(std::string_view name, std::string_view target_name);

/// Removes the temporary files that writes of `path` left behind when they were killed.
/// Only safe while holding a lock that every writer of `path` holds; failures are
/// ignored, as the next write tries again.
void remove_stale_temp_files(const std::filesystem::path& path);

/// An exclusive flock(2) on a lock file, held until destruction. flock rather than
/// fcntl locks: those belong to the process, so a second lock from the same process
/// would not wait, and closing any descriptor of the file would drop them.
class FileLock {
 public:
  /// Opens `path`, creating it with mode 0600 and its missing parent directories, and
  /// takes the lock, trying again at short intervals until `wait` has passed.
  static std::expected<FileLock, FileError> acquire(const std::filesystem::path& path,
                                                    std::chrono::milliseconds wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace zerav
