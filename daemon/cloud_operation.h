// The client of the cloud chat-completion model that acts as the privacy engine: one
// exchange, a rendered prompt in and the model's answer text out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/cloud_operation_error.h"
#include "daemon/config.h"

namespace zerav {

/// The system message sent before every prompt: nine lines joined by line feeds,
/// no final line feed.
extern const std::string_view kCloudOperationSystemMessage;

/// Largest response body read from the endpoint; a longer one fails the request.
inline constexpr std::size_t kMaxChatResponseBytes = std::size_t{64} << 20;

/// When one exchange with the model must be over, the reading of its answer included,
/// and the error it fails with after that. The default never passes.
struct ExchangeDeadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  CloudOperationError timed_out = CloudOperationError::http("operation timed out");
};

/// The model's answer and the deadline of the exchange that brought it.
struct ModelAnswer {
  std::string text;
  ExchangeDeadline deadline;
};

/// Why a response body is not a chat completion; `timed_out` when the deadline passed
/// while it was read.
struct ChatBodyFailure {
  std::string text;
  bool timed_out = false;
};

/// The first choice's content of a chat-completion body, decoded over the body's own
/// bytes; nullopt when the first choice has no content or there is no choice. Fails when
/// the body is not a chat completion (the first failing choice's error, by index) or
/// `deadline` passes while it is read.
std::expected<std::optional<std::string>, ChatBodyFailure> decode_chat_response(
    std::string body, std::chrono::steady_clock::time_point deadline);

/// Settings plus one HTTP client whose connection is kept alive between requests.
/// Immutable after create(); copies share the client. Requests made from several
/// threads at once are served one after another.
class CloudOperationEngine {
 public:
  /// Takes over the settings. The HTTP client itself is set up by the first request
  /// (the library is loaded then), so that a daemon that never redacts starts fast;
  /// a client that cannot be set up, like an unusable endpoint, is reported by each
  /// request as Http.
  static std::expected<CloudOperationEngine, CloudOperationError> create(CloudOperationConfig config);

  const std::string& endpoint() const { return config_.endpoint; }
  const std::string& model() const { return config_.model; }
  const std::optional<std::string>& api_key() const { return config_.api_key; }
  std::uint64_t timeout_ms() const { return config_.timeout_ms; }
  float min_confidence() const { return config_.min_confidence; }

  /// Sends `prompt` as one chat-completion request and returns the first choice's
  /// content exactly as received. The bearer credential is `auth_token` when it holds
  /// a non-blank character, else the API key (even empty); with neither the result is
  /// Auth and nothing is sent. An endpoint that is not an absolute http(s) URL, or a
  /// credential that is not a valid header value, fails with Http before anything is
  /// sent. A time limit of 0 fails every request at once with Http. Transport
  /// failures, the time limit, statuses 400-599, a body over kMaxChatResponseBytes or
  /// one that is not a chat completion fail with Http; no choice or no content fails
  /// with MissingContent. Error texts never hold the credential. Blocks until done.
  std::expected<std::string, CloudOperationError> request_operations(std::string prompt,
                                                                     const std::optional<std::string>& auth_token) const;

  /// request_operations, with the deadline that whoever reads the answer must keep: the
  /// time limit runs from this call to the end of that reading. The body is held once;
  /// the answer is decoded over its bytes.
  std::expected<ModelAnswer, CloudOperationError> request_answer(std::string prompt,
                                                                 const std::optional<std::string>& auth_token) const;

 private:
  struct Client;

  CloudOperationEngine(CloudOperationConfig config, std::shared_ptr<Client> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  CloudOperationConfig config_;
  std::shared_ptr<Client> client_;
};

}  // namespace zerav
