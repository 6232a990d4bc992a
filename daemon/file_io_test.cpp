/*
 * Exercises the file primitives against a real file system, each test in its own scratch
 * directory. Reads are checked for their bound and for refusing what is not a regular file,
 * replacement for its result, mode and leftovers, and the lock for exclusion and release. A forked
 * child that exits in the middle of a write stands for a killed daemon, since its destructors do
 * not run and its temporary file stays behind.
 */
#include "daemon/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace zerav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty here, so compare with non-empty content where
// existence matters.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sorted because directory iteration has no specified order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fields a kind does not use must be zero, as FileError compares all of them.
FileError error_of(FileError::Kind kind, std::uint64_t limit = 0) { return {kind, 0, limit}; }

class FileIoTest : public ::testing::Test {
 protected:
  // The directory is made here rather than in a constructor because ASSERT macros need a function
  // returning void.
  void SetUp() override {
    std::string dir = (fs::path(::testing::TempDir()) / "zerav-file-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST(FileErrorText, NamesTheCause) {
  struct Case {
    FileError error;
    std::string text;
  };
  const Case cases[] = {
      {FileError::os(EPIPE), "Broken pipe (os error 32)"},
      {FileError::os(ENOENT), "No such file or directory (os error 2)"},
      {error_of(FileError::Kind::NotRegular), "vault file is not a regular file"},
      {error_of(FileError::Kind::TooLarge, 4096), "vault file is larger than 4096 bytes"},
      {error_of(FileError::Kind::WriteZero), "failed to write whole buffer"},
      {error_of(FileError::Kind::TimedOut), "timed out waiting for the vault file"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.error, "vault file"), c.text);
}

// The bound is inclusive: three bytes pass with a limit of 3 and fail with 2, and an empty file
// passes with 0. Links are followed, so the one to /dev/zero is judged by the device it leads to.
TEST_F(FileIoTest, ReadsOnlyRegularFilesWithinTheBound) {
  write_bytes(root_ / "abc", "abc");
  write_bytes(root_ / "empty", "");
  fs::create_symlink(root_ / "abc", root_ / "link-to-abc");
  fs::create_symlink("/dev/zero", root_ / "link-to-zero");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  using Read = std::expected<std::string, FileError>;
  struct Case {
    fs::path path;
    std::size_t max_bytes;
    Read expected;
  };
  const Case cases[] = {
      {root_ / "abc", 3, "abc"},
      {root_ / "empty", 0, ""},
      {root_ / "link-to-abc", 3, "abc"},
      {root_ / "abc", 2, std::unexpected(error_of(FileError::Kind::TooLarge, 2))},
      {root_ / "missing", 3, std::unexpected(FileError::os(ENOENT))},
      {root_, 3, std::unexpected(FileError::os(EISDIR))},
      // Neither may block or read without end.
      {root_ / "fifo", 3, std::unexpected(error_of(FileError::Kind::NotRegular))},
      {root_ / "link-to-zero", 3, std::unexpected(error_of(FileError::Kind::NotRegular))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_regular_file(c.path, c.max_bytes), c.expected) << c.path;
}

TEST_F(FileIoTest, TheBoundHoldsWhenTheSizeOnRecordIsWrong) {
  // Files under /proc claim to be empty; the bound must not trust that.
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
  // The recorded size of 0 passes the first check, so the refusal has to come from the count kept
  // while reading, once more than 16 bytes have arrived.
  EXPECT_EQ(read_regular_file("/proc/self/status", 16), std::unexpected(error_of(FileError::Kind::TooLarge, 16)));
}

TEST_F(FileIoTest, ReplacesIntoNewDirectoriesWithAPrivateFile) {
  const fs::path target = root_ / "a" / "b" / "file";
  // With the umask cleared, nothing but the code under test can keep group and others out. The
  // umask belongs to the whole process, so it is put back before any assertion can leave the test.
  const mode_t old_umask = ::umask(0);
  const auto first = replace_file_atomically(target, "one");
  ::umask(old_umask);
  ASSERT_TRUE(first.has_value());
  // The second call finds an existing file and takes over its mode, so the check below covers both
  // the new file and the kept mode.
  ASSERT_TRUE(replace_file_atomically(target, "two").has_value());
  EXPECT_EQ(read_bytes(target), "two");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file"});
}

// Stands for a process killed in the middle of writing: half the bytes, then gone.
ssize_t die_half_way(int fd, const void* buf, std::size_t n) {
  (void)::write(fd, buf, n / 2);
  ::_exit(0);
}

TEST_F(FileIoTest, AKilledWriterLeavesTheOldFileAndATempFileTheNextWriterRemoves) {
  const fs::path target = root_ / "vault.enc";
  write_bytes(target, "old");
  // The child leaves through _exit, so it neither runs the cleanup of the temporary file nor
  // carries on with the parent's tests. Exit code 0 comes only from inside the write function; 1
  // means the replacement returned.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)replace_file_atomically(target, "new content", &die_half_way);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0) << "the write never started";

  EXPECT_EQ(read_bytes(target), "old");
  auto names = names_in(root_);
  ASSERT_EQ(names.size(), 2u);
  // The names are sorted and "." comes before "v", so the temporary file is first.
  EXPECT_TRUE(is_temp_file_of(names[0], "vault.enc")) << names[0];
  remove_stale_temp_files(target);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"vault.enc"});
}

TEST_F(FileIoTest, RemovesOnlyTheTempFilesOfItsTarget) {
  struct Case {
    std::string name;
    bool removed;
  };
  // Each refused name breaks one part of the pattern: five or seven characters instead of six, no
  // leading dot, another target, another suffix, or the target itself.
  const Case cases[] = {
      {".vault.enc.tmp-a1B2c3", true},
      {".vault.enc.tmp-Zz9_x-", true},
      {".vault.enc.tmp-a1B2c", false},
      {".vault.enc.tmp-a1B2c3d", false},
      {"vault.enc.tmp-a1B2c3", false},
      {".vault.key.tmp-a1B2c3", false},
      {".vault.enc.lock", false},
      {"vault.enc", false},
  };
  for (const auto& c : cases) write_bytes(root_ / c.name, "x");
  remove_stale_temp_files(root_ / "vault.enc");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(root_ / c.name), c.removed) << c.name;
}

TEST_F(FileIoTest, ALockIsExclusiveUntilReleased) {
  const fs::path path = root_ / "dir" / "vault.lock";
  // Takes the lock over from `first`, whose destructor then runs at the end of the block. The lock
  // must survive that, which shows that moving leaves the source without a descriptor to close.
  std::optional<FileLock> held;
  {
    auto first = FileLock::acquire(path, 0ms);
    ASSERT_TRUE(first.has_value());
    held.emplace(std::move(*first));
  }
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const auto start = std::chrono::steady_clock::now();
  // Conflicts even within one process, because an flock belongs to the open file and this call
  // opens the path anew.
  const auto refused = FileLock::acquire(path, 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error_of(FileError::Kind::TimedOut));

  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    // Destroying the lock closes its descriptor, which lets the waiting call below succeed on a
    // later try. The 5 s limit leaves ample room beyond the 50 ms pause.
    held.reset();
  });
  const auto waited = FileLock::acquire(path, 5s);
  release.join();
  EXPECT_TRUE(waited.has_value());
}

}  // namespace
}  // namespace zerav
