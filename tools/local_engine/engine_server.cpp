#include "tools/local_engine/engine_server.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/local_engine/answer_json.h"
#include "tools/local_engine/detectors.h"
#include "tools/local_engine/prompt_text.h"

namespace zerav {
namespace {

constexpr std::string_view kDefaultModel = "zerav-local";

EngineReply bad_request(std::string_view message) {
  return {400, render_error_body(message, "invalid_request_error")};
}

// The content of the last user message, which is where the daemon puts its prompt.
std::optional<std::string> user_prompt(const nlohmann::json& request) {
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return std::nullopt;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    auto content = it->find("content");
    if (role != it->end() && *role == "user" && content != it->end() && content->is_string()) {
      return content->get<std::string>();
    }
  }
  return std::nullopt;
}

// Same prompt, same id: the engine is deterministic all the way through.
std::string completion_id(std::string_view prompt) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : prompt) h = (h ^ c) * 0x100000001b3ull;
  return fmt::format("chatcmpl-local-{:016x}", h);
}

}  // namespace

bool same_secret(std::string_view presented, std::string_view expected) {
  std::size_t n = std::max(presented.size(), expected.size());
  unsigned diff = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

EngineReply answer_chat_request(const EngineOptions& options, std::optional<std::string_view> authorization,
                                std::string_view body) {
  if (options.api_key && !same_secret(authorization.value_or(""), "Bearer " + *options.api_key)) {
    return {401, render_error_body("invalid API key", "authentication_error")};
  }
  nlohmann::json request = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) return bad_request("the request body is not a JSON object");
  std::optional<std::string> prompt = user_prompt(request);
  if (!prompt) return bad_request("the request has no user message with text content");
  auto original = extract_original(*prompt);
  if (!original) return bad_request(original.error());

  std::string content = render_operations_answer(detect_operations(original->original));
  auto model = request.find("model");
  std::string model_name = model != request.end() && model->is_string() ? model->get<std::string>()
                                                                          : std::string(kDefaultModel);
  return {200, render_chat_completion(completion_id(*prompt), model_name, content)};
}

EngineServer::EngineServer(EngineOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  // Headers and body go out in separate writes; with Nagle's algorithm the body
  // would wait for the client's delayed acknowledgement (tens of milliseconds).
  server_->set_tcp_nodelay(true);
  server_->Post(options_.path, [this](const httplib::Request& request, httplib::Response& response) {
    std::optional<std::string> authorization;
    if (request.has_header("Authorization")) authorization = request.get_header_value("Authorization");
    EngineReply reply = answer_chat_request(options_, authorization, request.body);
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
  });
}

EngineServer::~EngineServer() { stop(); }

std::expected<int, std::string> EngineServer::bind(int port) {
  if (port < 0 || port > 65535) return std::unexpected(fmt::format("invalid port {}", port));
  if (port == 0) {
    int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1 (any port)"));
    return bound;
  }
  if (!server_->bind_to_port("127.0.0.1", port)) {
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  return port;
}

bool EngineServer::serve() {
  serving_ = true;
  bool served = stopped_ || server_->listen_after_bind();
  serving_ = false;
  return served;
}

void EngineServer::stop() {
  stopped_ = true;
  // httplib ignores stop() until its accept loop runs; wait for that moment.
  while (serving_ && !server_->is_running()) std::this_thread::yield();
  server_->stop();
}

}  // namespace zerav
