#include "daemon/host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "daemon/dispatch.h"
#include "daemon/engine_setup.h"
#include "daemon/framing.h"
#include "daemon/logging.h"
#include "shared/environment.h"

namespace zerav {
namespace {

DaemonState start_up() {
  DaemonState state;
  {
    const Environment env = snapshot_environment();
    auto setup = set_up_engine(env, [](const LogEvent& e) { log_event(e); });
    if (setup.engine) {
      state.engine = std::move(*setup.engine);
    } else {
      state.engine = std::move(setup.unavailable_reason);
    }
  }
  {
    const Environment env = snapshot_environment();
    if (auto paths = ConversationStorePaths::from_env(env)) state.conversation_store.emplace(std::move(*paths));
  }
  return state;
}

const std::string& response_id(const DaemonResponse& response) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, response);
}

// Writes one answer. One that would be too large for the browser is replaced by an
// error under the same id, so the port stays open; false when the loop has to end.
bool write_response(const DaemonResponse& response) {
  auto written = write_message(STDOUT_FILENO, response);
  if (!written && written.error().kind == FrameError::Kind::TooLarge) {
    const std::string& id = response_id(response);
    const std::string message = std::move(written.error().text);
    log_warn("response too large", {{"id", id}, {"bytes", std::to_string(written.error().body_bytes)}});
    written = write_message(STDOUT_FILENO, response::Error{id, message});
    // Only an id of nearly the whole limit can make the error itself too large.
    if (!written && written.error().kind == FrameError::Kind::TooLarge) {
      written = write_message(STDOUT_FILENO, response::Error{"", message});
    }
  }
  if (!written) {
    log_error("Failed to write response: " + written.error().text);
    return false;
  }
  return true;
}

// Reads, handles and answers requests one at a time until the loop has to end.
void run_message_loop(DaemonState& state) {
  FrameReader reader(STDIN_FILENO);
  for (;;) {
    auto frame = reader.read_message();
    if (!frame) {
      log_error("Failed to read message: " + frame.error().text);
      return;
    }
    if (!*frame) {
      log_info("Extension disconnected, shutting down");
      return;
    }
    for (const auto& response : handle_request(std::move(**frame), state)) {
      if (!write_response(response)) return;
    }
  }
}

// Buffers of a document's size are mapped from the system and given back when freed.
// glibc raises its mapping threshold after the first large free, and from then on keeps
// such buffers in the heap, where pieces of each file linger and add up in the peak.
// Below that, freed heap memory stays with the process: giving the top of the heap back
// after every request and faulting it in again for the next cost more than the request.
void settle_allocator() {
#if defined(__GLIBC__)
  constexpr int kMapFromBytes = 4 << 20;
  constexpr int kKeepFreeBytes = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
  mallopt(M_TRIM_THRESHOLD, kKeepFreeBytes);
#endif
}

}  // namespace

int run_daemon() {
  settle_allocator();
  // A closed standard output must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const char* no_color = std::getenv("NO_COLOR");
  if (!install_logging(no_color == nullptr || *no_color == '\0')) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  log_info("Zerav daemon starting");
  DaemonState state = start_up();
  run_message_loop(state);
  return 0;  // `state` is released here: vaults first, see ~DaemonState.
}

}  // namespace zerav
