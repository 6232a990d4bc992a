// Headless Chromium for tests, driven over its DevTools pipe, in a process group of its
// own so that the browser and everything it started (renderers, native hosts) stop
// together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zerav::testing {

class ChromiumProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;               // besides --remote-debugging-pipe
    std::map<std::string, std::string> env;      // exactly what the browser sees
    std::filesystem::path log;                   // its standard output and error
  };

  /// Starts the browser. It dies with this process (the parent-death signal), so a
  /// test that is killed leaves no browser behind.
  static std::expected<ChromiumProcess, std::string> start(const Options& options);

  ChromiumProcess(ChromiumProcess&& other) noexcept;
  ChromiumProcess& operator=(ChromiumProcess&&) = delete;
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;
  /// Kills the whole process group and reaps the browser.
  ~ChromiumProcess();

  /// Sends one DevTools command and returns its "result", skipping events; the error
  /// names the command and says what went wrong (an error answer, a closed pipe, time).
  std::expected<nlohmann::json, std::string> call(std::string_view method, const nlohmann::json& params,
                                                  std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }

 private:
  ChromiumProcess(pid_t pid, int commands, int replies) : pid_(pid), commands_(commands), replies_(replies) {}
  std::expected<std::string, std::string> read_message(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int commands_ = -1;  // the browser reads DevTools commands from its fd 3
  int replies_ = -1;   // and writes answers and events to its fd 4
  int next_id_ = 1;
  std::string pending_;  // bytes read past the last message
};

}  // namespace zerav::testing
