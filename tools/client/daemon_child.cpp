/*
 * Starts the daemon as a child process with pipes on its standard input and output, and reaps it
 * at the end. start prepares the arguments, forks, and learns over a third pipe whether exec
 * worked. From then on the DaemonChild owns the process and both pipe ends, and moving it hands
 * them over. The child is ended through close_input and wait, or through release, which the
 * destructor and move assignment use. status_ records that the child has been reaped.
 */
#include "tools/client/daemon_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace zerav {
namespace {

constexpr auto kGraceAfterClose = std::chrono::seconds(3);

// Setting -1 makes a second call harmless; the same number might by then belong to another open
// file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// pipe2 is not on every POSIX system; nothing else forks while a client starts its child.
bool make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  // Without close-on-exec the child would keep a copy of our write end of its own input and never
  // see that input end.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

ExitStatus status_from(int raw) {
  if (WIFSIGNALED(raw)) return {true, WTERMSIG(raw)};
  return {false, WEXITSTATUS(raw)};
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(int input, int output, int report, char* const* argv, char** envp) {
  // The signal mask and ignored signals survive exec, so both are reset here; start has set
  // SIGPIPE to ignored in the parent.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);  // the child decides for itself, as under a browser
  // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 stay open
  // in the new program.
  if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0) {
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    _exit(127);
  }
  if (envp != nullptr) environ = envp;
  execvp(argv[0], argv);
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::string ExitStatus::describe(bool early) const {
  if (signaled) {
    return early ? fmt::format("daemon exited early, killed by signal {}", value)
                 : fmt::format("daemon was killed by signal {}", value);
  }
  return fmt::format("daemon exited {}with status {}", early ? "early " : "", value);
}

std::expected<DaemonChild, ClientError> DaemonChild::start(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           const std::optional<Environment>& environment) {
  // Everything that allocates is built before fork, because the child may not allocate between
  // fork and exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (environment) {
    for (const auto& [name, value] : *environment) entries.push_back(name + "=" + value);
    // Pointers are taken only once entries is complete: a growing vector moves its strings and
    // would leave earlier pointers dangling.
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // A daemon that dies mid-write must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1}, report[2] = {-1, -1};
  if (!make_pipe(to_child) || !make_pipe(from_child) || !make_pipe(report)) {
    ClientError error{fmt::format("cannot create a pipe: {}", std::strerror(errno))};
    for (int* fds : {to_child, from_child, report}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
    return std::unexpected(error);
  }
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(ClientError{fmt::format("cannot fork: {}", std::strerror(errno))});
  if (pid == 0) exec_child(to_child[0], from_child[1], report[1], argv.data(), environment ? envp.data() : nullptr);

  ::close(to_child[0]);
  ::close(from_child[1]);
  ::close(report[1]);
  // A successful exec closes the child's end of the report pipe, so the read returns 0; a failed
  // one sends its errno, so n is positive. Our own write end has to be closed first, or the read
  // would never end.
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  DaemonChild child(pid, to_child[1], from_child[0]);
  if (n > 0) {
    // Reaps the child that left with status 127, so that the destructor of child has only the
    // pipes to close.
    child.wait();
    return std::unexpected(ClientError{fmt::format("cannot start {}: {}", path, std::strerror(exec_error))});
  }
  return child;
}

DaemonChild::DaemonChild(DaemonChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      status_(other.status_) {}

DaemonChild& DaemonChild::operator=(DaemonChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    status_ = other.status_;
  }
  return *this;
}

DaemonChild::~DaemonChild() { release(); }

void DaemonChild::release() {
  close_fd(input_);
  close_fd(output_);
  // Once reaped, the process number may be given to another process, so it must not be waited for
  // or killed again. A moved-from object has pid_ -1 and also stops here.
  if (pid_ < 0 || status_) return;
  auto deadline = std::chrono::steady_clock::now() + kGraceAfterClose;
  int raw = 0;
  while (waitpid(pid_, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = status_from(raw);
}

void DaemonChild::close_input() { close_fd(input_); }

// Waits without a time limit, so a daemon that runs until its input ends needs close_input first.
std::expected<ExitStatus, ClientError> DaemonChild::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(ClientError{fmt::format("cannot wait for the daemon: {}", std::strerror(errno))});
  status_ = status_from(raw);
  return *status_;
}

std::string resolve_daemon_path(const std::optional<std::string>& flag, const Environment& environment,
                                std::string_view argv0) {
  if (flag) return *flag;
  // An empty ZERAV_DAEMON counts as not set.
  if (auto it = environment.find("ZERAV_DAEMON"); it != environment.end() && !it->second.empty()) return it->second;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminating null, hence the explicit length. A program at
  // /opt/bin/zerav-client gives /opt/bin/zerav-daemon.
  std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
  std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return "zerav-daemon";
  return program.substr(0, slash + 1) + "zerav-daemon";
}

}  // namespace zerav
