#include "tests/browser/chromium_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zerav::testing {
namespace {

// The DevTools pipe: the browser reads commands from fd 3 and writes to fd 4, each
// message a JSON text ended by a NUL byte.
constexpr int kCommandFd = 3;
constexpr int kReplyFd = 4;
// Our pipe ends are kept above the descriptors the child rearranges, so that no dup2
// in the child overwrites one it still needs.
constexpr int kFirstSpareFd = 10;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool make_high_pipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    fds[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, kFirstSpareFd);
    ::close(raw[i]);
  }
  return fds[0] >= 0 && fds[1] >= 0;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* log;
  int commands;   // read end, becomes fd 3
  int replies;    // write end, becomes fd 4
  int report;     // receives errno when exec fails
  pid_t parent;
};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_browser(const ChildSetup& s) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != s.parent) _exit(127);  // the test died before the line above
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = open(s.log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (null_in < 0 || log < 0 || dup2(null_in, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 ||
      dup2(log, STDERR_FILENO) < 0 || dup2(s.commands, kCommandFd) < 0 || dup2(s.replies, kReplyFd) < 0) {
    int error = errno;
    (void)!::write(s.report, &error, sizeof error);
    _exit(127);
  }
  // Nothing else of the test (the report server's sockets, which cpp-httplib opens
  // without close-on-exec) reaches the browser or the hosts it starts.
  close_range(kReplyFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(s.program, s.argv, s.envp);
  int error = errno;
  (void)!::write(s.report, &error, sizeof error);
  _exit(127);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<ChromiumProcess, std::string> ChromiumProcess::start(const Options& options) {
  std::vector<std::string> args = {options.program, "--remote-debugging-pipe"};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : options.env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = options.log.string();

  // A browser that dies mid-command must show up as a failed write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int commands[2] = {-1, -1}, replies[2] = {-1, -1}, report[2] = {-1, -1};
  if (!make_high_pipe(commands) || !make_high_pipe(replies) || !make_high_pipe(report)) {
    for (int* fds : {commands, replies, report}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
    return std::unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    exec_browser({options.program.c_str(), argv.data(), envp.data(), log.c_str(), commands[0], replies[1],
                  report[1], parent});
  }
  close_fd(commands[0]);
  close_fd(replies[1]);
  close_fd(report[1]);
  if (pid < 0) {
    close_fd(commands[1]);
    close_fd(replies[0]);
    close_fd(report[0]);
    return std::unexpected(fmt::format("cannot fork: {}", std::strerror(errno)));
  }
  setpgid(pid, pid);  // also here, so that the group exists whichever side runs first
  ChromiumProcess browser(pid, commands[1], replies[0]);
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n > 0) return std::unexpected(fmt::format("cannot start {}: {}", options.program, std::strerror(exec_error)));
  return browser;
}

ChromiumProcess::ChromiumProcess(ChromiumProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      commands_(std::exchange(other.commands_, -1)),
      replies_(std::exchange(other.replies_, -1)),
      next_id_(other.next_id_),
      pending_(std::move(other.pending_)) {}

ChromiumProcess::~ChromiumProcess() {
  close_fd(commands_);
  close_fd(replies_);
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);  // should the group not have been made
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<std::string, std::string> ChromiumProcess::read_message(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::size_t end = pending_.find('\0'); end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return message;
    }
    pollfd p{replies_, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::unexpected("no answer in time");
    char buffer[64 * 1024];
    ssize_t n = ::read(replies_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("the browser closed its DevTools pipe");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<nlohmann::json, std::string> ChromiumProcess::call(std::string_view method,
                                                                 const nlohmann::json& params,
                                                                 std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!write_all(commands_, command.dump() + '\0')) {
    return std::unexpected(fmt::format("{}: cannot write to the browser: {}", method, std::strerror(errno)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto message = read_message(deadline);
    if (!message) return std::unexpected(fmt::format("{}: {}", method, message.error()));
    nlohmann::json answer = nlohmann::json::parse(*message, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object() || !answer.contains("id") || answer["id"] != id) continue;  // an event
    if (answer.contains("error")) return std::unexpected(fmt::format("{}: {}", method, answer["error"].dump()));
    return answer.value("result", nlohmann::json::object());
  }
}

}  // namespace zerav::testing
