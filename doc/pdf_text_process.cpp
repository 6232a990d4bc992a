#include "doc/pdf_text_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <crt_externs.h>
#else
extern char** environ;
#endif

namespace zerav {
namespace {

using Clock = std::chrono::steady_clock;
using Failure = PageTextFailure;
namespace protocol = page_text_protocol;

char** environment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// The reader's environment: this process's, with the settings of the reader's allocator
// (mimalloc, doc/CMakeLists.txt) made ours. Its heap goes on the system's large pages
// where it can (transparent huge pages), from its first segment on: a reader of a
// 100-page file then takes some 600 page faults instead of 1,400, and a tenth less time.
class ReaderEnvironment {
 public:
  ReaderEnvironment() {
    static constexpr std::string_view kSettings[] = {"MIMALLOC_LARGE_OS_PAGES=1", "MIMALLOC_EAGER_COMMIT_DELAY=0"};
    for (char** entry = environment(); entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      const bool ours = std::ranges::any_of(kSettings, [&](std::string_view setting) {
        return variable.starts_with(setting.substr(0, setting.find('=') + 1));
      });
      if (!ours) entries_.emplace_back(variable);
    }
    for (const std::string_view setting : kSettings) entries_.emplace_back(setting);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void own(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Closed in every program this process runs; `nonblocking` for our own ends.
bool set_flags(const Fd& fd, bool nonblocking) {
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return false;
  return !nonblocking || ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) == 0;
}

// The reader's process, killed and reaped when it goes out of scope unless reaped before.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  /// Starts `command` with `in` as its standard input and `out` as its standard output; its
  /// standard error is discarded, since what a library says there is no concern of ours.
  bool start(const std::vector<std::string>& command, int in, int out) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    if (::posix_spawnattr_init(&attributes) != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return false;
    }
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // ignored here, as a daemon's writes must be
    sigemptyset(&none);
    bool ready = ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO) == 0 &&
                 ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO) == 0 &&
                 ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                 ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                 ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                 ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors this process opened without close-on-exec stay here.
    ready = ready && ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
#endif
    ReaderEnvironment reader_environment;
    pid_t pid = -1;
    if (ready && ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), reader_environment.get()) != 0) {
      pid = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    pid_ = pid;
    return pid_ > 0;
  }
  void adopt(pid_t pid) { pid_ = pid; }
  /// Killed, to be reaped later.
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  /// No longer this object's to kill and reap.
  pid_t release() { return std::exchange(pid_, -1); }
  /// Waits for the process to end; its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  /// Its wait status once it ends before `deadline`.
  std::optional<int> wait_until(Clock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return status;
      }
      if (ended < 0 && errno != EINTR) return std::nullopt;
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(1000);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The reader's answer, taken in as it arrives.
class Records {
 public:
  Records(std::size_t pages, std::size_t max_text) : pages_(pages), budget_(max_text) {}

  std::expected<void, Failure> feed(std::string_view bytes) {
    while (!bytes.empty()) {
      switch (state_) {
        case kStatus: {
          const char status = take(bytes);
          if (status == protocol::kLocked) return std::unexpected(Failure{Failure::kLocked});
          if (status == protocol::kUnreadable) return std::unexpected(Failure{Failure::kUnreadable});
          if (status != protocol::kOpened) return stopped();
          state_ = pages_ == 0 ? kDone : kTag;
          break;
        }
        case kTag: {
          const char tag = take(bytes);
          if (tag == protocol::kPageFailed) {
            texts_.emplace_back();
            page_done();
          } else if (tag == protocol::kPageText) {
            length_ = 0;
            length_bytes_ = 0;
            state_ = kLength;
          } else {
            return stopped();
          }
          break;
        }
        case kLength:
          length_ |= std::uint32_t{static_cast<unsigned char>(take(bytes))} << (8 * length_bytes_);
          if (++length_bytes_ < 4) break;
          if (length_ > budget_) return std::unexpected(Failure{Failure::kTooMuchText, texts_.size() + 1});
          budget_ -= length_;
          texts_.emplace_back(std::string());
          texts_.back()->reserve(length_);
          state_ = kText;
          if (length_ == 0) page_done();
          break;
        case kText: {
          const std::size_t n = std::min<std::size_t>(bytes.size(), length_ - texts_.back()->size());
          texts_.back()->append(bytes.substr(0, n));
          bytes.remove_prefix(n);
          if (texts_.back()->size() == length_) page_done();
          break;
        }
        case kDone:
          return stopped();  // more than was asked
      }
    }
    return {};
  }
  bool opened() const { return state_ != kStatus; }
  bool done() const { return state_ == kDone; }
  /// Pages read in full.
  std::size_t pages_read() const { return texts_.size() - (state_ == kText ? 1 : 0); }
  /// The page being waited for, from 1.
  std::size_t next_page() const { return std::min(pages_read() + 1, std::max<std::size_t>(pages_, 1)); }
  std::unexpected<Failure> stopped() const { return std::unexpected(Failure{Failure::kStopped, next_page()}); }
  PageTexts take() { return std::move(texts_); }

 private:
  enum State { kStatus, kTag, kLength, kText, kDone };
  static char take(std::string_view& bytes) {
    const char c = bytes.front();
    bytes.remove_prefix(1);
    return c;
  }
  void page_done() { state_ = texts_.size() == pages_ ? kDone : kTag; }

  std::size_t pages_;
  std::size_t budget_;
  State state_ = kStatus;
  std::uint32_t length_ = 0;
  int length_bytes_ = 0;
  PageTexts texts_;
};

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

struct PageTextReader::Process {
  Fd input;   // the file goes in through a socket, whose writes can be kept from raising
              // SIGPIPE should the reader stop early
  Fd output;  // the text comes back through a pipe
  Child child;
  bool started = false;
};

std::string page_text_reader_beside(std::string_view module_file) {
  return (std::filesystem::path(module_file).parent_path() / "zerav-pdf-text").string();
}

PageTextReader::PageTextReader(const std::vector<std::string>& command) : process_(std::make_unique<Process>()) {
  if (command.empty() || command.front().empty()) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
  process_->input.own(pair[0]);
  Fd child_input(pair[1]);
  int ends[2];
  if (::pipe(ends) != 0) return;
  process_->output.own(ends[0]);
  Fd child_output(ends[1]);
  if (!set_flags(process_->input, true) || !set_flags(child_input, false) || !set_flags(process_->output, true) ||
      !set_flags(child_output, false)) {
    return;
  }
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  ::setsockopt(process_->input.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  process_->started = process_->child.start(command, child_input.get(), child_output.get());
}

PageTextReader::PageTextReader(const PageTextReaderHandles& handles) {
  try {
    process_ = std::make_unique<Process>();
  } catch (...) {
    // Not taken over, so not left behind either.
    if (handles.pid > 0) {
      Child child;
      child.adopt(handles.pid);
    }
    Fd input(handles.input);
    Fd output(handles.output);
    throw;
  }
  process_->input.own(handles.input);
  process_->output.own(handles.output);
  if (handles.pid > 0) process_->child.adopt(handles.pid);
  process_->started = handles.pid > 0 && handles.input >= 0 && handles.output >= 0;
}

PageTextReader::~PageTextReader() = default;

PageTextReaderHandles PageTextReader::release() {
  const std::unique_ptr<Process> process = std::move(process_);
  if (!process || !process->started) return {};  // what there is of it goes with it
  return {process->input.release(), process->output.release(), process->child.release()};
}

std::expected<PageTexts, PageTextFailure> PageTextReader::read(std::string_view pdf, std::size_t pages,
                                                               const PageTextLimits& limits, long long cpu_seconds) {
  // Gone, killed and reaped, when this returns, unless every page was read.
  std::unique_ptr<Process> process = std::move(process_);
  if (!process || !process->started) return std::unexpected(Failure{Failure::kNotStarted});
#if defined(MSG_NOSIGNAL)
  constexpr int kSendFlags = MSG_NOSIGNAL;
#else
  constexpr int kSendFlags = 0;
#endif
  Fd& input = process->input;
  Fd& output = process->output;
  const std::string header =
      std::to_string(pages) + ' ' + std::to_string(cpu_seconds) + ' ' + std::to_string(pdf.size()) + '\n';
  // What is sent from `sent` on: the header, then the file.
  const auto unsent = [&](std::size_t sent) {
    return sent < header.size() ? std::string_view(header).substr(sent) : pdf.substr(sent - header.size());
  };
  const std::size_t total = header.size() + pdf.size();

  Records records(pages, limits.max_text);
  const auto start = Clock::now();
  auto page_start = start;
  std::size_t sent = 0;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const auto deadline = std::min(page_start + limits.per_page, start + limits.total);
    if (Clock::now() >= deadline) return std::unexpected(Failure{Failure::kTooSlow, records.next_page()});
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {input.get(), POLLOUT, 0}};
    const int ready = ::poll(fds, input.get() >= 0 ? 2 : 1, milliseconds_until(deadline));
    if (ready < 0 && errno != EINTR) return records.stopped();
    if (ready <= 0) continue;
    if (input.get() >= 0 && fds[1].revents != 0) {
      const std::string_view next = unsent(sent);
      const ssize_t n = ::send(input.get(), next.data(), std::min<std::size_t>(next.size(), 1 << 20), kSendFlags);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Done, or the reader stopped reading: what it wrote says why.
      const bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      if (sent == total || (n <= 0 && !again)) input.reset();
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(output.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return records.stopped();
    }
    if (n == 0) break;
    const std::size_t before = records.pages_read();
    if (auto fed = records.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !fed) {
      return std::unexpected(fed.error());
    }
    if (records.pages_read() != before) page_start = Clock::now();
    // Every page is read: the reader is killed without waiting for it to tear its
    // document down and exit, and reaped when this object goes, once the system has
    // taken its memory back beside the caller's work.
    if (records.done()) {
      process->child.stop();
      process->input.reset();
      process->output.reset();
      process->started = false;
      process_ = std::move(process);
      return records.take();
    }
  }
  // A program the system loader cannot complete exits with 127 before it says anything.
  const auto status = process->child.wait_until(std::min(page_start + limits.per_page, start + limits.total));
  if (!records.opened() && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 127) {
    return std::unexpected(Failure{Failure::kNotStarted});
  }
  return records.stopped();
}

}  // namespace zerav
