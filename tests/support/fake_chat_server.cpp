#include "tests/support/fake_chat_server.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shared/json_writer.h"

namespace zerav {
namespace {

// Short enough that a client keeping its connection open cannot hold up stop() for
// long, long enough that consecutive requests of one test share a connection.
constexpr time_t kKeepAliveSeconds = 2;
constexpr auto kDelayStep = std::chrono::milliseconds(10);

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string chat_answer(std::string_view content) {
  std::string body = R"({"id":"chatcmpl-test","object":"chat.completion","choices":[{"index":0,)"
                     R"("message":{"role":"assistant","content":)";
  append_json_string(body, content);
  body += R"(},"finish_reason":"stop"}]})";
  return body;
}

struct FakeChatServer::State {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listen_returned{false};
  std::once_flag stopped;

  mutable std::mutex mutex;
  std::deque<ScriptedReply> script;
  ScriptedReply default_reply{.body = chat_answer(kNothingFound)};
  Responder responder;
  std::vector<RecordedRequest> requests;

  ScriptedReply record_and_pick(const httplib::Request& req) {
    RecordedRequest recorded{.method = req.method,
                             .path = req.path,
                             .headers = {req.headers.begin(), req.headers.end()},
                             .body = req.body,
                             .remote_port = req.remote_port};
    Responder respond;
    {
      std::lock_guard lock(mutex);
      if (!script.empty()) {
        requests.push_back(std::move(recorded));
        ScriptedReply reply = std::move(script.front());
        script.pop_front();
        return reply;
      }
      if (!responder) {
        requests.push_back(std::move(recorded));
        return default_reply;
      }
      requests.push_back(recorded);
      respond = responder;
    }
    return respond(recorded);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const ScriptedReply reply = record_and_pick(req);
    // Sleep in small steps so that stop() never waits for a long scripted delay.
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kDelayStep);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

FakeChatServer::FakeChatServer() : state_(std::make_unique<State>()) {
  auto& server = state_->server;
  const auto handler = [state = state_.get()](const httplib::Request& req, httplib::Response& res) {
    state->handle(req, res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(1000);
  // Replies go out as two writes (head, then body); without TCP_NODELAY, Nagle and the
  // client's delayed ACK add tens of milliseconds to every exchange. Accepted sockets
  // inherit the option from the listening one.
  server.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  });
  state_->port = server.bind_to_any_port("127.0.0.1");
  if (state_->port < 0) throw std::runtime_error("fake chat server: cannot bind a loopback port");
  // The socket already listens, so connections made before the loop starts just queue.
  state_->thread = std::thread([state = state_.get()] {
    state->server.listen_after_bind();
    state->listen_returned = true;
  });
}

FakeChatServer::~FakeChatServer() { stop(); }

void FakeChatServer::stop() {
  std::call_once(state_->stopped, [this] {
    state_->stopping = true;
    // stop() does nothing until the accept loop runs, so wait for it to have started.
    while (!state_->server.is_running() && !state_->listen_returned) std::this_thread::sleep_for(kDelayStep);
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
  });
}

int FakeChatServer::port() const { return state_->port; }

std::string FakeChatServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void FakeChatServer::push_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void FakeChatServer::set_default_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->default_reply = std::move(reply);
}

void FakeChatServer::set_responder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

std::vector<RecordedRequest> FakeChatServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeChatServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

}  // namespace zerav
