// zerav-local-engine: an offline chat-completion endpoint that plays the daemon's
// cloud privacy engine with deterministic patterns.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tools/local_engine/engine_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: zerav-local-engine [--port N] [--path PATH] [--api-key KEY] [--exit-on-stdin-eof]\n"
    "\n"
    "Serves chat-completion requests from the Zerav daemon on 127.0.0.1 and answers\n"
    "them offline. Prints \"listening on http://127.0.0.1:PORT\" once ready.\n"
    "\n"
    "  --port N              port to listen on; 0 (the default) picks a free one\n"
    "  --path PATH           endpoint path (default /v1/chat/completions)\n"
    "  --api-key KEY         require \"Authorization: Bearer KEY\" (default: the\n"
    "                        ZERAV_LOCAL_ENGINE_API_KEY variable; none when unset)\n"
    "  --exit-on-stdin-eof   also stop when standard input reaches its end\n"
    "\n"
    "Stops on SIGTERM or SIGINT.\n";

struct Arguments {
  int port = 0;
  zerav::EngineOptions options;
  bool exit_on_stdin_eof = false;
};

[[noreturn]] void usage_error(std::string_view message) {
  std::fprintf(stderr, "zerav-local-engine: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  if (const char* key = std::getenv("ZERAV_LOCAL_ENGINE_API_KEY"); key != nullptr && *key != '\0') {
    args.options.api_key = key;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    } else if (arg == "--port") {
      std::string_view text = value();
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), args.port);
      if (ec != std::errc() || end != text.data() + text.size() || args.port < 0 || args.port > 65535) {
        usage_error("--port needs a number from 0 to 65535");
      }
    } else if (arg == "--path") {
      args.options.path = value();
      if (!args.options.path.starts_with('/')) usage_error("--path must start with /");
    } else if (arg == "--api-key") {
      args.options.api_key = std::string(value());
    } else if (arg == "--exit-on-stdin-eof") {
      args.exit_on_stdin_eof = true;
    } else {
      usage_error("unknown argument " + std::string(arg));
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args = parse_arguments(argc, argv);

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zerav::EngineServer server(args.options);
  auto port = server.bind(args.port);
  if (!port) {
    std::fprintf(stderr, "zerav-local-engine: %s\n", port.error().c_str());
    return 1;
  }
  std::atomic<bool> failed{false};
  std::thread serving([&server, &failed] {
    if (!server.serve()) {
      std::fprintf(stderr, "zerav-local-engine: the server stopped unexpectedly\n");
      failed = true;
      kill(getpid(), SIGTERM);
    }
  });
  std::printf("listening on http://127.0.0.1:%d\n", *port);
  std::fflush(stdout);

  if (args.exit_on_stdin_eof) {
    std::thread([] {
      char buffer[4096];
      while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  serving.join();
  return failed ? 1 : 0;
}
