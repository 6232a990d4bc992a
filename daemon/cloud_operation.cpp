#include "daemon/cloud_operation.h"

#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "daemon/curl_library.h"
#include "shared/json_reader.h"
#include "shared/json_writer.h"
#include "shared/utf8.h"

#ifndef ZERAV_SIGN_IN_HOST
#error "ZERAV_SIGN_IN_HOST must name the sign-in site's host"
#endif

namespace zerav {

const std::string_view kCloudOperationSystemMessage =
    "You are Zerav's cloud privacy engine.\n"
    "\n"
    "Your job is not to rewrite the user's prompt. Your job is to identify the\n"
    "smallest exact substrings that must be changed before the prompt is sent to an\n"
    "AI provider, then propose surgical operations that preserve the user's intent.\n"
    "\n"
    "Return only valid JSON.\n"
    "Do not show reasoning, analysis, calculations, markdown, or prose.\n"
    "Do not count character offsets unless the same target_text appears multiple times.";

namespace {

constexpr std::uint32_t kMaxTokens = 1536;

// The endpoint as parsed once at creation: the URL to send to and the form shown in
// error texts (without any password of the URL's user part).
struct Endpoint {
  std::string url;
  std::string shown;
};

struct UrlHandle {
  explicit UrlHandle(const CurlLibrary& library) : curl(library), url(library.url()) {}
  ~UrlHandle() { curl.url_cleanup(url); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::optional<std::string> get(CURLUPart part) const {
    char* text = nullptr;
    if (curl.url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string result(text);
    curl.free(text);
    return result;
  }

  const CurlLibrary& curl;
  CURLU* url;
};

// Only an absolute http(s) URL with a host is sent to; control characters and blanks
// are refused outright so that no text can smuggle in another request line or header.
std::expected<Endpoint, std::string> parse_endpoint(const CurlLibrary& curl, const std::string& endpoint) {
  for (const char c : endpoint) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::unexpected("invalid endpoint URL: contains a blank or control character");
  }
  UrlHandle handle(curl);
  if (handle.url == nullptr) return std::unexpected("invalid endpoint URL: out of memory");
  if (const auto rc = curl.url_set(handle.url, CURLUPART_URL, endpoint.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid endpoint URL: {}", curl.url_strerror(rc)));
  }
  const auto scheme = handle.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return std::unexpected("invalid endpoint URL: scheme is not http or https");
  const auto host = handle.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected("invalid endpoint URL: no host");
  auto url = handle.get(CURLUPART_URL);
  curl.url_set(handle.url, CURLUPART_PASSWORD, nullptr, 0);
  auto shown = handle.get(CURLUPART_URL);
  if (!url || !shown) return std::unexpected("invalid endpoint URL: cannot be rebuilt");
  return Endpoint{std::move(*url), std::move(*shown)};
}

// Header values may hold HTAB, visible ASCII, blanks and bytes from 0x80 up; anything
// else (CR, LF, NUL, other controls, DEL) could split or end the header.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string build_chat_request(std::string_view model, std::string_view prompt) {
  std::string body;
  body.reserve(prompt.size() + kCloudOperationSystemMessage.size() + 256);
  JsonWriter json(body);
  json.begin_object().field("model", model).key("messages").begin_array();
  json.begin_object().field("role", "system").field("content", kCloudOperationSystemMessage).end_object();
  json.begin_object().field("role", "user").field("content", prompt).end_object();
  json.end_array();
  json.key("temperature").float32(0.0f);
  json.key("max_tokens").uint(kMaxTokens);
  json.field("reasoning_effort", "low");
  json.key("response_format").begin_object().field("type", "json_object").end_object();
  json.end_object();
  return body;
}

// The first choice's content: a value, or none for MissingContent; an error text when
// the body is not a chat completion. Keys not read here are ignored at every level.
std::expected<std::optional<std::string>, std::string> decode_chat_response(std::string_view body) {
  ZERAV_TRY(doc, parse_json_strict(body));
  if (auto error = not_an_object(doc.value, "struct ChatResponse")) return std::unexpected(*error);
  ObjectReader response(doc, doc.value);
  ZERAV_TRY(choices, response.value("choices"));
  if (!choices->is_array()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence for field `choices`",
                                       describe_json_type(*choices)));
  }
  std::optional<std::string> first;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    auto& choice = (*choices)[i];
    if (auto error = not_an_object(choice, "struct Choice")) return std::unexpected(*error);
    ZERAV_TRY(message, ObjectReader(doc, choice).value("message"));
    if (auto error = not_an_object(*message, "struct ChoiceMessage")) return std::unexpected(*error);
    ZERAV_TRY(content, ObjectReader(doc, *message).take_optional_string("content"));
    if (i == 0) first = std::move(content);
  }
  return first;
}

struct ResponseSink {
  const CurlLibrary& curl;
  CURL* handle = nullptr;
  std::string body = {};
  bool too_large = false;
};

// Error statuses stop the transfer at their first body byte: their body is never used.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  sink->curl.easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) return 0;
  if (sink->body.size() + n > kMaxChatResponseBytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct HeaderList {
  explicit HeaderList(const CurlLibrary& library) : curl(library) {}
  ~HeaderList() { curl.slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool add(const std::string& line) {
    curl_slist* next = curl.slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }

  const CurlLibrary& curl;
  curl_slist* list = nullptr;
};

}  // namespace

// The HTTP client of one engine. It is set up on the first request (see
// curl_library.h) and then kept, with its connection, for the engine's life.
struct CloudOperationEngine::Client {
  Client(std::string endpoint_text, std::uint64_t timeout) : endpoint_text(std::move(endpoint_text)), timeout_ms(timeout) {}
  ~Client() {
    if (handle != nullptr) curl->easy_cleanup(handle);
  }

  std::expected<void, CloudOperationError> prepare();
  std::expected<std::string, CloudOperationError> post(const std::string& body, const std::string& credential);

  const std::string endpoint_text;
  const std::uint64_t timeout_ms;
  std::mutex mutex;
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  std::expected<Endpoint, std::string> endpoint = std::unexpected(std::string());
  char error_buffer[CURL_ERROR_SIZE] = {};
};

std::expected<CloudOperationEngine, CloudOperationError> CloudOperationEngine::create(CloudOperationConfig config) {
  auto client = std::make_shared<Client>(config.endpoint, config.timeout_ms);
  return CloudOperationEngine(std::move(config), std::move(client));
}

std::expected<void, CloudOperationError> CloudOperationEngine::Client::prepare() {
  using E = CloudOperationError;
  if (handle != nullptr) return {};
  auto library = curl_library();
  if (!library) return std::unexpected(E::http("client error: " + library.error()));
  curl = *library;
  CURL* h = curl->easy_init();
  if (h == nullptr) return std::unexpected(E::http("client error: cannot create the HTTP client"));
  // The whole request, connecting included, is bound by one limit; curl reads 0 as
  // "no limit", but requests with a limit of 0 never reach curl (see post()).
  const long limit = timeout_ms > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(timeout_ms);
  const CURLcode rc[] = {
      curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, limit),
      curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit),
      curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
      curl->easy_setopt(h, CURLOPT_VERBOSE, 0L),
      curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body),
      curl->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer),
  };
  for (const CURLcode code : rc) {
    if (code != CURLE_OK) {
      curl->easy_cleanup(h);
      return std::unexpected(
          E::http(fmt::format("client error: cannot configure the HTTP client: {}", curl->easy_strerror(code))));
    }
  }
  handle = h;
  endpoint = parse_endpoint(*curl, endpoint_text);
  return {};
}

std::expected<std::string, CloudOperationError> CloudOperationEngine::Client::post(const std::string& body,
                                                                                   const std::string& credential) {
  using E = CloudOperationError;
  std::lock_guard lock(mutex);
  if (auto ready = prepare(); !ready) return std::unexpected(std::move(ready).error());
  if (!endpoint) return std::unexpected(E::http("builder error: " + endpoint.error()));
  if (!is_header_value(credential)) {
    return std::unexpected(E::http("builder error: the bearer credential is not a valid HTTP header value"));
  }
  if (timeout_ms == 0) {
    return std::unexpected(
        E::http(fmt::format("error sending request for url ({}): operation timed out after 0 milliseconds",
                            endpoint->shown)));
  }
  HeaderList headers(*curl);
  // An empty "Expect:" keeps curl from waiting for a 100-continue on large prompts.
  if (!headers.add("Authorization: Bearer " + credential) || !headers.add("Content-Type: application/json") ||
      !headers.add("Expect:")) {
    return std::unexpected(E::http("builder error: out of memory"));
  }

  ResponseSink sink{.curl = *curl, .handle = handle};
  error_buffer[0] = '\0';
  curl->easy_setopt(handle, CURLOPT_URL, endpoint->url.c_str());
  curl->easy_setopt(handle, CURLOPT_POST, 1L);
  curl->easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl->easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl->easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  curl->easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl->easy_perform(handle);
  long status = 0;
  curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Leave no pointer into this call's buffers behind in the long-lived handle.
  curl->easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl->easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl->easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);

  if (status >= 400 && status <= 599) {
    return std::unexpected(E::http(fmt::format("HTTP status {} error ({} {}) for url ({})",
                                               status < 500 ? "client" : "server", status, reason_phrase(status),
                                               endpoint->shown)));
  }
  if (sink.too_large) {
    return std::unexpected(E::http(fmt::format("error reading response body for url ({}): body exceeds {} bytes",
                                               endpoint->shown, kMaxChatResponseBytes)));
  }
  if (rc != CURLE_OK) {
    const std::string_view detail = error_buffer[0] != '\0' ? error_buffer : curl->easy_strerror(rc);
    return std::unexpected(E::http(fmt::format("error sending request for url ({}): {}", endpoint->shown, detail)));
  }
  return std::move(sink.body);
}

std::expected<std::string, CloudOperationError> CloudOperationEngine::request_operations(
    std::string prompt, const std::optional<std::string>& auth_token) const {
  const std::string* credential = nullptr;
  if (auth_token && has_non_whitespace(*auth_token)) {
    credential = &*auth_token;
  } else if (config_.api_key) {
    credential = &*config_.api_key;
  } else {
    return std::unexpected(
        CloudOperationError::auth("sign in at " ZERAV_SIGN_IN_HOST " before using Zerav protection"));
  }
  const std::string body = build_chat_request(config_.model, prompt);
  ZERAV_TRY(response, client_->post(body, *credential));
  auto content = decode_chat_response(response);
  if (!content) return std::unexpected(CloudOperationError::http("error decoding response body: " + content.error()));
  if (!*content) return std::unexpected(CloudOperationError::missing_content());
  return std::move(**content);
}

}  // namespace zerav
