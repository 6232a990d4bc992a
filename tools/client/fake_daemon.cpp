// A stand-in for zerav-daemon in the client's tests: speaks frames on its standard
// input and output and misbehaves on request. FAKE_DAEMON_MODE selects:
//   echo (default)  answer every frame with the same bytes; at the end of input exit
//                   with FAKE_DAEMON_EXIT (default 0)
//   exit            exit at once with FAKE_DAEMON_EXIT, reading nothing
//   kill            die by SIGKILL at once
//   flood           answer every frame with FAKE_DAEMON_FLOOD frames of 16 KiB
//   answer-one      echo the first frame, then exit with FAKE_DAEMON_EXIT, as the
//                   daemon does after a frame it cannot decode
//   cut-file        take an upload as the daemon does, then announce a copy of two
//                   pieces, send the first and exit with FAKE_DAEMON_EXIT
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/protocol.h"
#include "tools/client/frame_io.h"

namespace {

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

int cut_file(int exit_status) {
  using namespace zerav;
  std::uint32_t pieces = 0;
  for (;;) {
    auto body = read_frame(STDIN_FILENO);
    if (!body || !*body) return 1;
    auto request = decode_request(**body);
    if (!request) return 1;
    std::string id;
    if (auto* announced = std::get_if<request::RedactFile>(&*request)) {
      pieces = announced->chunks;
      id = announced->id;
    } else if (auto* piece = std::get_if<request::FileChunk>(&*request); piece && piece->index + 1 >= pieces) {
      (void)write_frame(STDOUT_FILENO, encode_response(response::RedactedFile{piece->id, "copy", 8, 2, 1}));
      (void)write_frame(STDOUT_FILENO, encode_response(response::FileChunk{piece->id, 0, "QUJDRA=="}));
      return exit_status;
    } else if (piece) {
      id = piece->id;
    }
    if (!write_frame(STDOUT_FILENO, encode_response(response::Pong{id}))) return 1;
  }
}

}  // namespace

int main() {
  const char* mode_value = std::getenv("FAKE_DAEMON_MODE");
  std::string_view mode = mode_value != nullptr ? mode_value : "echo";
  int exit_status = env_number("FAKE_DAEMON_EXIT", 0);
  if (mode == "exit") return exit_status;
  if (mode == "kill") raise(SIGKILL);

  const std::string filler = "{\"type\":\"pong\",\"id\":\"" + std::string(16 * 1024 - 24, 'x') + "\"}";
  if (mode == "cut-file") return cut_file(exit_status);
  int flood = env_number("FAKE_DAEMON_FLOOD", 100);
  for (;;) {
    auto body = zerav::read_frame(STDIN_FILENO);
    if (!body || !*body) break;
    if (mode == "flood") {
      for (int i = 0; i < flood; ++i) {
        if (!zerav::write_frame(STDOUT_FILENO, filler)) return 1;
      }
    } else if (!zerav::write_frame(STDOUT_FILENO, **body)) {
      return 1;
    }
    if (mode == "answer-one") break;
  }
  return exit_status;
}
