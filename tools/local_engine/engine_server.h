// The local engine as a chat-completion endpoint on the loopback interface.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace zerav {

inline constexpr std::string_view kDefaultEnginePath = "/v1/chat/completions";

struct EngineOptions {
  std::string path = std::string(kDefaultEnginePath);
  /// When set, a request is served only if its Authorization header is exactly
  /// "Bearer " followed by this key.
  std::optional<std::string> api_key;
};

struct EngineReply {
  int status = 200;
  std::string body;  // JSON
};

/// Answers one chat-completion request: `authorization` is the request's
/// Authorization header (nullopt when absent), `body` its JSON body. 401 when the key
/// does not match, 400 when the body is not a chat request carrying an operation or
/// repair prompt, else 200 with the operations for the prompt's original text.
EngineReply answer_chat_request(const EngineOptions& options, std::optional<std::string_view> authorization,
                                std::string_view body);

/// Length-independent comparison of a presented credential with the expected one.
bool same_secret(std::string_view presented, std::string_view expected);

/// An HTTP server that answers POST requests at `options.path` with
/// answer_chat_request. Bound to 127.0.0.1 only.
class EngineServer {
 public:
  explicit EngineServer(EngineOptions options);
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  /// Binds and listens on 127.0.0.1:`port` (0 picks a free port); the port bound, or
  /// an error text.
  std::expected<int, std::string> bind(int port);
  /// Accepts and serves connections until stop(); false when it could not serve.
  bool serve();
  /// Makes serve() return; callable from any thread, also before serve() started.
  void stop();

 private:
  EngineOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace zerav
