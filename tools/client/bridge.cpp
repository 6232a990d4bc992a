#include "tools/client/bridge.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tools/client/frame_io.h"

namespace zerav {
namespace {

// Copies response frames to the output as lines until the daemon's output ends, then
// pokes `wake_fd` so that the input loop learns about it even while it waits.
struct ResponsePump {
  int from_daemon;
  int output_fd;
  int wake_fd;
  std::optional<ClientError> read_error;
  bool output_failed = false;
  std::size_t frames = 0;

  void run() {
    for (;;) {
      auto body = read_frame(from_daemon);
      if (!body) {
        read_error = body.error();
        break;
      }
      if (!*body) break;
      ++frames;
      // After a failed write the frames are still drained, so the daemon never blocks.
      if (!output_failed) {
        std::string line = std::move(**body);
        line.push_back('\n');
        output_failed = !write_all(output_fd, line).has_value();
      }
    }
    char poke = 1;
    (void)!::write(wake_fd, &poke, 1);
  }
};

enum class InputEnd { Ended, DaemonGone, ReadFailed };

// Sends every complete line of `pending` as a frame and keeps the incomplete rest.
bool send_lines(int to_daemon, std::string& pending, bool final, std::size_t& sent) {
  std::size_t start = 0;
  for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
    std::string_view line(pending.data() + start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    if (!write_frame(to_daemon, line)) return false;
    ++sent;
  }
  pending.erase(0, start);
  if (final && !pending.empty()) {
    if (!write_frame(to_daemon, pending)) return false;
    ++sent;
    pending.clear();
  }
  return true;
}

InputEnd pump_input(int input_fd, int to_daemon, int wake_fd, std::size_t& sent, std::string& error) {
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = fmt::format("cannot wait for input: {}", std::strerror(errno));
      return InputEnd::ReadFailed;
    }
    if (fds[1].revents != 0) return InputEnd::DaemonGone;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(input_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = fmt::format("cannot read standard input: {}", std::strerror(errno));
      return InputEnd::ReadFailed;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    if (!send_lines(to_daemon, pending, n == 0, sent)) return InputEnd::DaemonGone;
    if (n == 0) return InputEnd::Ended;
  }
}

}  // namespace

BridgeOutcome run_bridge(DaemonChild& daemon, int input_fd, int output_fd) {
  int wake[2];
  if (::pipe(wake) != 0) return {1, fmt::format("cannot create a pipe: {}", std::strerror(errno))};
  ResponsePump pump{daemon.output_fd(), output_fd, wake[1], std::nullopt, false, 0};
  std::thread pumping([&pump] { pump.run(); });

  std::string input_error;
  std::size_t sent = 0;
  InputEnd end = pump_input(input_fd, daemon.input_fd(), wake[0], sent, input_error);
  daemon.close_input();
  pumping.join();
  ::close(wake[0]);
  ::close(wake[1]);
  auto status = daemon.wait();

  if (!status) return {1, status.error().message};
  // Every request the daemon reads gets at least one response; fewer responses mean
  // it stopped before the end of what it was sent, even when our input ended first.
  if (end == InputEnd::DaemonGone || pump.frames < sent) return {1, status->describe(/*early=*/true)};
  if (end == InputEnd::ReadFailed) return {1, input_error};
  if (pump.read_error) return {1, pump.read_error->message};
  if (pump.output_failed) return {1, "cannot write to standard output"};
  if (!status->success()) return {1, status->describe()};
  return {0, ""};
}

}  // namespace zerav
