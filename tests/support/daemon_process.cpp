/*
 * Starts the daemon with three pipes in place of its standard streams and lets a test talk to it
 * in frames. Requests go out through write_raw, and replies come back through read_exact, which
 * polls against a deadline. A background thread gathers standard error into a log guarded by a
 * mutex. The exit status is kept once the child has been reaped, and the destructor relies on it
 * to decide whether there is still a process to kill.
 */
#include "tests/support/daemon_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zerav::testing {
namespace {

// Sets the descriptor to -1, so closing twice does nothing, as when a test calls close_stdin and
// the destructor follows.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Stops at 0 because poll takes a negative timeout as a wait without end.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zerav-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

Env quiet_env(const std::string& home) {
  Env env{{"HOME", home}, {"NO_COLOR", "1"}};
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

Env engine_env(const std::string& home, const std::string& endpoint) {
  Env env = quiet_env(home);
  env["ZERAV_ENGINE_BACKEND"] = "cloud_operation";
  env["ZERAV_CLOUD_ENDPOINT"] = endpoint;
  env["ZERAV_CLOUD_MODEL"] = "test-model";
  env["ZERAV_CLOUD_API_KEY"] = "sk-test-secret";
  return env;
}

DaemonProcess::DaemonProcess(Env env) {
  // Applies to the whole test process: a write to a daemon that has gone then fails with an error,
  // which write_raw handles, and no signal ends the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the test starts. A second daemon holding
  // a copy of in[1] would keep the first from seeing end of input after close_stdin.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once entries is complete, since growing the vector could move the strings.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* path = ZERAV_DAEMON_PATH;
  char* argv[] = {const_cast<char*>(path), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child makes nothing but system calls here, because a fork in a process with threads may
  // leave locks held. The dup2 copies lose close-on-exec and survive execve; if that fails, the
  // exit status is 127.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(path, argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in the parent by now; an open out[1] or err[1] would keep the
  // reads from reaching end of file.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  // Drains standard error all the time, so the daemon does not block on a full pipe while the test
  // waits for a frame.
  log_reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t r = ::read(stderr_fd_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      std::lock_guard lock(log_mutex_);
      log_.append(buf, static_cast<std::size_t>(r));
    }
  });
}

DaemonProcess::~DaemonProcess() {
  // With status_ set the child is already reaped and its pid may belong to another process, so no
  // signal is sent.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  // The join comes after the kill, which ends the pipe the thread reads, and before its descriptor
  // is closed.
  if (log_reader_.joinable()) log_reader_.join();
  close_fd(stderr_fd_);
}

void DaemonProcess::write_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the daemon has gone; the test sees it in the output
    done += static_cast<std::size_t>(w);
  }
}

// The deadline covers all n bytes, so a daemon that sends them slowly gains no extra time. False
// covers timeout, end of output and errors alike.
bool DaemonProcess::read_exact(char* dst, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    const ssize_t r = ::read(stdout_fd_, dst + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::string> DaemonProcess::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char prefix[kFrameLengthBytes];
  if (!read_exact(prefix, sizeof prefix, deadline)) return std::nullopt;
  const std::uint32_t n = decode_frame_length(prefix);
  std::string body(n, '\0');
  // A length of 0 succeeds at once and gives an empty body, which differs from nullopt.
  if (!read_exact(body.data(), n, deadline)) return std::nullopt;
  return body;
}

DaemonResponse DaemonProcess::read_response(std::chrono::milliseconds timeout) {
  auto body = read_frame(timeout);
  if (!body) {
    ADD_FAILURE() << "no response frame; log:\n" << log();
    // ADD_FAILURE lets the test run on, so a stand-alone error response is returned in its place.
    return response::Error{"", "<no frame>"};
  }
  auto decoded = decode_response(*body);
  if (!decoded) {
    ADD_FAILURE() << "undecodable response: " << decoded.error() << "\n" << *body;
    return response::Error{"", "<undecodable>"};
  }
  return std::move(*decoded);
}

std::string DaemonProcess::read_rest_of_output(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{stdout_fd_, POLLIN, 0};
    // Timeout and end of output both return what has arrived so far.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return out;
    const ssize_t r = ::read(stdout_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

void DaemonProcess::close_stdin() { close_fd(stdin_fd_); }
void DaemonProcess::close_stdout() { close_fd(stdout_fd_); }

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A daemon killed by signal 9 reads as 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // After the join the log is complete, so a test can check it right after the exit.
      if (log_reader_.joinable()) log_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string DaemonProcess::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

bool DaemonProcess::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  // A last look catches text that arrived during the final sleep, and makes a zero timeout check
  // once.
  return log().find(needle) != std::string::npos;
}

}  // namespace zerav::testing
