// A chat-completion endpoint on 127.0.0.1 for tests: it answers from a script and
// records every request that reached it, so a test can check the bytes that crossed
// the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerav {

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  /// In the server's order (by name, ignoring case), not the order on the wire.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The client's TCP port: equal ports mean one kept-alive connection.
  int remote_port = -1;

  /// The first value of the named header (name compared ignoring case).
  std::optional<std::string> header(std::string_view name) const;
};

/// One answer of the script.
struct ScriptedReply {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  /// Waited before answering; a stopping server cuts the wait short.
  std::chrono::milliseconds delay{0};
};

/// Computes the reply to a request from the request itself.
using Responder = std::function<ScriptedReply(const RecordedRequest&)>;

/// A model answer that finds nothing to change and makes both declarations.
inline constexpr std::string_view kNothingFound =
    R"({"operations":[],"provider_safe":true,"intent_preserved":true})";

/// A successful chat-completion body whose single choice carries `content`.
std::string chat_answer(std::string_view content);

/// Listens on an ephemeral loopback port from construction to destruction. Every
/// method and path is answered: with the next queued reply, or, when the queue is empty,
/// with what the responder computes (if one is set) or the default reply (at first: 200
/// with chat_answer(kNothingFound)). Thread-safe.
class FakeChatServer {
 public:
  /// Throws std::runtime_error when no port can be bound.
  FakeChatServer();
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  int port() const;
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/v1/chat/completions") const;

  /// Queues a reply for the next request that has none yet.
  void push_reply(ScriptedReply reply);
  void set_default_reply(ScriptedReply reply);
  /// Answers each request that finds the queue empty with `responder(request)` instead of
  /// the default reply; an empty function goes back to the default reply. The responder
  /// runs on the server's handler threads, outside the server's lock, and may be called
  /// for several requests at once.
  void set_responder(Responder responder);

  /// Every request received so far, in arrival order. A request is recorded when it
  /// arrives, before its reply's delay.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  /// Closes the listening socket and waits for the handlers; idempotent. Later
  /// connection attempts are refused.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zerav
