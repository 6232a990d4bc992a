// Runs the real zerav-daemon as a child process, the way a browser does: frames on its
// standard input and output, its log on standard error.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shared/frame_format.h"
#include "shared/protocol.h"

namespace zerav::testing {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

/// Length prefix followed by the body.
inline std::string frame(std::string_view body) { return encode_frame(body); }

/// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class DaemonProcess {
 public:
  /// Starts the daemon with exactly `env` as its environment.
  explicit DaemonProcess(Env env);
  /// Kills the daemon if it still runs.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  /// Writes bytes as they are (may be part of a frame or several frames).
  void write_raw(std::string_view bytes);
  void send_body(std::string_view json) { write_raw(frame(json)); }
  void send(const ExtensionRequest& request) { send_body(encode_request(request)); }

  /// The body of the next response frame; nullopt at end of output or after `timeout`.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 20s);
  /// The next response, decoded; fails the test when there is none.
  DaemonResponse read_response(std::chrono::milliseconds timeout = 20s);
  /// Every byte the daemon writes to standard output until it closes it.
  std::string read_rest_of_output(std::chrono::milliseconds timeout = 20s);

  void close_stdin();
  void close_stdout();
  /// The exit status, or nullopt when the process has not ended within `timeout`
  /// (a signal death reads as 128 + signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);

  /// Standard error so far.
  std::string log() const;
  /// Waits until the log contains `needle`.
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = 20s) const;

 private:
  bool read_exact(char* dst, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex log_mutex_;
  std::string log_;
  std::thread log_reader_;
};

/// The environment of a daemon with no configuration: only PATH, HOME (a directory
/// without a .zerav folder) and NO_COLOR.
Env quiet_env(const std::string& home);

/// quiet_env with the cloud engine pointed at `endpoint`, model "test-model" and the API
/// key "sk-test-secret".
Env engine_env(const std::string& home, const std::string& endpoint);

}  // namespace zerav::testing
