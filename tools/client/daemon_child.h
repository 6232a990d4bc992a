// A child process started the way a browser starts a native-messaging host: its
// standard input and output on pipes held by us, its standard error shared with ours.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/environment.h"
#include "tools/client/client_error.h"

namespace zerav {

/// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit status, or the signal number when `signaled`

  bool success() const { return !signaled && value == 0; }
  /// "daemon exited with status 3" or "daemon was killed by signal 9"; when `early`
  /// (before its input ended): "daemon exited early with status 3" or "daemon exited
  /// early, killed by signal 9".
  std::string describe(bool early = false) const;
};

class DaemonChild {
 public:
  /// Starts `path` (searched in PATH when it has no slash) with `args` after the
  /// program name. With `environment`, the child sees exactly those variables; else
  /// ours. The error names the path and the cause when the program cannot be started.
  /// Ignores SIGPIPE in this process, so that writing to a child that ended is an
  /// ordinary write error.
  static std::expected<DaemonChild, ClientError> start(const std::string& path,
                                                       const std::vector<std::string>& args = {},
                                                       const std::optional<Environment>& environment = std::nullopt);

  DaemonChild(DaemonChild&& other) noexcept;
  DaemonChild& operator=(DaemonChild&& other) noexcept;
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;
  /// Closes both pipes and reaps the child, killing it if it does not end by itself
  /// within a few seconds of losing its input.
  ~DaemonChild();

  /// Our end of the child's standard input (-1 once closed).
  int input_fd() const { return input_; }
  /// Our end of the child's standard output.
  int output_fd() const { return output_; }
  pid_t pid() const { return pid_; }

  /// Closes the child's standard input: the end of the conversation.
  void close_input();
  /// Waits for the child to end (once; later calls return the same status).
  std::expected<ExitStatus, ClientError> wait();

 private:
  DaemonChild(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  void release();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<ExitStatus> status_;
};

/// The daemon to start: `flag` when given, else ZERAV_DAEMON from `environment`, else
/// "zerav-daemon" next to this program (its /proc/self/exe, else the directory of
/// `argv0`), else "zerav-daemon" from PATH.
std::string resolve_daemon_path(const std::optional<std::string>& flag, const Environment& environment,
                                std::string_view argv0);

}  // namespace zerav
