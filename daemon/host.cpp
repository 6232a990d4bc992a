#include "daemon/host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "daemon/dispatch.h"
#include "daemon/engine_setup.h"
#include "daemon/environment.h"
#include "daemon/framing.h"
#include "daemon/logging.h"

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
      if (auto written = write_message(STDOUT_FILENO, response); !written) {
        log_error("Failed to write response: " + written.error().text);
        return;
      }
    }
  }
}

}  // namespace

int run_daemon() {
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
