/*
 * Sends a prompt to a chat-completion endpoint over libcurl and returns the text of the first
 * choice. A request picks a credential, fixes one deadline, builds the JSON body, posts it through
 * the engine's client and decodes the reply in place. The deadline covers the wait for the client,
 * the transfer and the decoding. The client sets up curl and parses the endpoint on the first
 * post, then reuses one handle under a mutex. Shape errors in the reply are gathered during a
 * single pass and judged only after the body has been read to its end.
 */
#include "daemon/cloud_operation.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "daemon/curl_library.h"
#include "shared/json_parser.h"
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

// Sent as max_tokens with every request, so it bounds the length of the model's answer, not of the
// prompt.
constexpr std::uint32_t kMaxTokens = 1536;

// The endpoint as parsed once at creation: the URL to send to and the form shown in
// error texts (without any password of the URL's user part).
struct Endpoint {
  // The URL in full, user part and password included; it goes to curl and never into an error
  // text.
  std::string url;
  std::string shown;
};

// Owns one curl URL handle. Copying is deleted because two owners would clean up the same handle
// twice. The handle is null when curl could not allocate it, which the user must check before the
// first call.
struct UrlHandle {
  explicit UrlHandle(const CurlLibrary& library) : curl(library), url(library.url()) {}
  ~UrlHandle() { curl.url_cleanup(url); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Returns a copy of one part, or nullopt when the URL lacks it. The text is allocated by curl,
  // so it must go back through curl's own free once copied.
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
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and be
    // refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::unexpected("invalid endpoint URL: contains a blank or control character");
  }
  UrlHandle handle(curl);
  if (handle.url == nullptr) return std::unexpected("invalid endpoint URL: out of memory");
  // With flags 0 curl guesses no scheme, so an endpoint such as host/v1 fails here instead of
  // becoming an http URL.
  if (const auto rc = curl.url_set(handle.url, CURLUPART_URL, endpoint.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid endpoint URL: {}", curl.url_strerror(rc)));
  }
  const auto scheme = handle.get(CURLUPART_SCHEME);
  // An absent scheme compares unequal to both strings, so nullopt is refused here as well.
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

// Gives the standard phrase for the error statuses that post reports; a code without one, such as
// 599, gets the placeholder. The views point at literals and stay valid.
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

// Builds the request with the system message first and the prompt second, both escaped by the
// writer. The reserve leaves 256 bytes for the fixed parts and the model name; a prompt that needs
// much escaping just makes the string grow.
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

// ---- reading the chat completion ------------------------------------------------------
//
// One pass with a cursor over the body, as the answer is read (cloud_operation_verify):
// only the members read here are looked at, the rest is checked and skipped, and the
// body is judged once read to its end, a syntax error first, then the fields in order.

using Clock = std::chrono::steady_clock;

// How often a member occurred, and its last value. The count lets a missing member (0) and a
// repeated one (2 or more) be told apart after the object has been read.
struct Seen {
  int count = 0;
  JsonScalar value;
};

std::string not_an_object_text(JsonType type, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", json_type_name(type), what);
}

// Where the first choice's content stands in the body, quotes included.
struct ContentSpan {
  // An offset from the start of the body, used after the cursor is done to cut out the string for
  // decoding.
  std::size_t at = 0;
  std::size_t size = 0;
};

// One element of `choices`: its error, or where its content stands (none when absent or
// null).
struct Choice {
  std::optional<std::string> error;
  std::optional<ContentSpan> content;
};

// Records where the content value stands, whatever its type; read_choice uses the span only for a
// string. If content is repeated, the last one stands in the span, but the count makes the caller
// refuse the choice.
bool read_message(JsonCursor& c, Seen& content, std::optional<ContentSpan>& span) {
  return c.object([&](std::string_view key) {
    if (key != "content") return c.skip();
    ++content.count;
    const std::size_t at = c.position();
    if (!c.value(content.value)) return false;
    span = ContentSpan{at, c.position() - at};
    return true;
  });
}

// Returns false only when the cursor could not go on. A wrong shape is put in choice.error and the
// result is true, so that reading continues and a later syntax error can still take precedence.
bool read_choice(JsonCursor& c, Choice& choice) {
  if (c.peek() != '{') {
    JsonScalar v;
    if (!c.value(v)) return false;
    choice.error = not_an_object_text(v.type, "struct Choice");
    return true;
  }
  Seen message, content;
  std::optional<ContentSpan> span;
  const bool read = c.object([&](std::string_view key) {
    if (key != "message") return c.skip();
    ++message.count;
    // A repeated message starts afresh, so content and span describe the last one only and nothing
    // is counted across two messages.
    content = {};
    span.reset();
    // Anything but an object is consumed as a value, which records its type for the check below.
    // An object is walked by read_message, so its type has to be set by hand.
    if (c.peek() != '{') return c.value(message.value);
    message.value.type = JsonType::Object;
    return read_message(c, content, span);
  });
  if (!read) return false;
  // The outer member is judged before the inner one. A message with null or absent content passes
  // all checks and leaves both error and content empty, which is not an error of the body.
  if (message.count != 1) {
    choice.error = message.count == 0 ? "missing field `message`" : "duplicate field `message`";
  } else if (message.value.type != JsonType::Object) {
    choice.error = not_an_object_text(message.value.type, "struct ChoiceMessage");
  } else if (content.count > 1) {
    choice.error = "duplicate field `content`";
  } else if (content.count == 1 && content.value.type != JsonType::Null) {
    if (content.value.type != JsonType::String) {
      choice.error = fmt::format("invalid type: {}, expected a string for field `content`",
                                 json_type_name(content.value.type));
    } else {
      choice.content = span;
    }
  }
  return true;
}

}  // namespace

// The content is decoded over the body's own bytes, which then hold the answer alone.
std::expected<std::optional<std::string>, ChatBodyFailure> decode_chat_response(std::string body,
                                                                               Clock::time_point deadline) {
  // The cursor reads the body where it stands, so the body must not change until finish() has run.
  JsonCursor c(body, deadline);
  Seen choices;
  std::optional<std::string> error;  // the first choice's error, by index
  std::optional<ContentSpan> first;
  std::size_t index = 0;
  std::optional<JsonType> not_object;
  bool read;
  if (c.peek() == '{') {
    read = c.object([&](std::string_view key) {
      if (key != "choices") return c.skip();
      // A second choices member, or one that is not an array, is only consumed; the count and type
      // recorded here refuse it after the end of the body.
      if (++choices.count > 1 || c.peek() != '[') return c.value(choices.value);
      choices.value.type = JsonType::Array;
      return c.array([&] {
        // Once one choice has failed, the rest are only checked for syntax, so the error kept is
        // that of the lowest index.
        if (error) return c.skip();
        Choice choice;
        if (!read_choice(c, choice)) return false;
        error = std::move(choice.error);
        // Only the choice at index 0 supplies the answer. Later ones are still checked, and a
        // fault in them fails the body; if the first has null content, the text of the second is
        // not used instead.
        if (index++ == 0) first = choice.content;
        return true;
      });
    });
  } else {
    JsonScalar v;
    read = c.value(v);
    not_object = v.type;
  }
  // A cursor failure, whether a syntax error or the deadline, is reported ahead of any shape error
  // collected on the way.
  if (!read || !c.finish()) return std::unexpected(ChatBodyFailure{c.error(), c.timed_out()});

  const auto failed = [](std::string text) { return std::unexpected(ChatBodyFailure{std::move(text)}); };
  if (not_object) return failed(not_an_object_text(*not_object, "struct ChatResponse"));
  if (choices.count != 1) {
    return failed(choices.count == 0 ? "missing field `choices`" : "duplicate field `choices`");
  }
  if (choices.value.type != JsonType::Array) {
    return failed(fmt::format("invalid type: {}, expected a sequence for field `choices`",
                              json_type_name(choices.value.type)));
  }
  if (error) return failed(std::move(*error));
  // This is a success holding no text; request_answer turns it into the missing-content error.
  if (!first) return std::nullopt;
  // Decoding over the source works because a JSON string never grows when unescaped and the output
  // starts at the body's front, so writing cannot overtake reading. The six bytes "a\nb", quotes
  // included, become three, and the resize drops everything behind them.
  body.resize(decode_json_string(std::string_view(body).substr(first->at, first->size), body.data()));
  return std::optional<std::string>(std::move(body));
}

namespace {

// What collect_body needs for one transfer. The flag is kept because a refused size and an error
// status both end in the same curl write error.
struct ResponseSink {
  const CurlLibrary& curl;
  CURL* handle = nullptr;
  std::string body = {};
  bool too_large = false;
};

// Error statuses stop the transfer at their first body byte: their body is never used.
// The body is held once: sized by its announced length when there is one, else grown
// by half at a time.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  // Returning fewer bytes than were offered makes curl abort the transfer, which is how both
  // refusals below work.
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  sink->curl.easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) return 0;
  std::string& body = sink->body;
  if (body.size() + n > kMaxChatResponseBytes) {
    sink->too_large = true;
    return 0;
  }
  std::size_t wanted = body.size() + n;
  // The announced length is asked for only with the first bytes, and is negative when unknown. It
  // is capped by the limit, so a huge announcement cannot cause a huge reservation.
  if (body.empty()) {
    curl_off_t announced = -1;
    sink->curl.easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) wanted = std::max(wanted, std::min(static_cast<std::size_t>(announced), kMaxChatResponseBytes));
  }
  if (wanted > body.capacity()) {
    // Reserved on a new string, which takes the size asked for; reserve() on a full
    // one would double it.
    std::string grown;
    // With capacity 1000 and 1100 bytes wanted, 1500 are reserved. The cap never cuts below what
    // is wanted, because the size check above has already passed.
    grown.reserve(std::min(std::max(wanted, body.capacity() + body.capacity() / 2), kMaxChatResponseBytes));
    grown.append(body);
    body.swap(grown);
  }
  body.append(data, n);
  return n;
}

// Owns the header list of one request. Curl does not copy the list, so this must outlive the
// transfer.
struct HeaderList {
  explicit HeaderList(const CurlLibrary& library) : curl(library) {}
  ~HeaderList() { curl.slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool add(const std::string& line) {
    // On failure curl returns null and leaves the old list intact; list keeps pointing at it so
    // that the destructor can free it.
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
  std::expected<std::string, CloudOperationError> post(const std::string& body, const std::string& credential,
                                                       Clock::time_point deadline);
  // The error of an exchange past its time limit; the endpoint is known.
  CloudOperationError timed_out() const {
    // Names the configured limit, not the time that was left. It is also called without the mutex,
    // after a successful post, when prepare no longer changes the endpoint.
    return CloudOperationError::http(fmt::format(
        "error sending request for url ({}): operation timed out after {} milliseconds", endpoint->shown, timeout_ms));
  }

  const std::string endpoint_text;
  const std::uint64_t timeout_ms;
  // Held for a whole exchange, since a curl handle and its error buffer can serve only one
  // transfer at a time; concurrent requests of one engine queue here.
  std::mutex mutex;
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  // Holds an empty error until prepare parses the text. A parse error then stays for the client's
  // life, as the URL is not parsed again.
  std::expected<Endpoint, std::string> endpoint = std::unexpected(std::string());
  // Curl keeps this address from prepare on, so the client must stay where it was created.
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// Does no network or curl work, so an unusable endpoint shows up only as an error of the first
// request.
std::expected<CloudOperationEngine, CloudOperationError> CloudOperationEngine::create(CloudOperationConfig config) {
  // The client copies the endpoint here, before the next line moves the config away.
  auto client = std::make_shared<Client>(config.endpoint, config.timeout_ms);
  return CloudOperationEngine(std::move(config), std::move(client));
}

std::expected<void, CloudOperationError> CloudOperationEngine::Client::prepare() {
  using E = CloudOperationError;
  // A set handle marks the setup as done. When loading or configuring curl fails it stays null, so
  // the next request tries again. The caller must hold the mutex.
  if (handle != nullptr) return {};
  auto library = curl_library();
  if (!library) return std::unexpected(E::http("client error: " + library.error()));
  curl = *library;
  CURL* h = curl->easy_init();
  if (h == nullptr) return std::unexpected(E::http("client error: cannot create the HTTP client"));
  // Redirects stay off, so the prompt and credential go to the configured endpoint alone. NOSIGNAL
  // keeps curl from using signals for timeouts, which matters in a process with several threads.
  const CURLcode rc[] = {
      curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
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
  // A bad URL does not fail prepare; post finds the error in endpoint and reports it.
  endpoint = parse_endpoint(*curl, endpoint_text);
  return {};
}

std::expected<std::string, CloudOperationError> CloudOperationEngine::Client::post(const std::string& body,
                                                                                   const std::string& credential,
                                                                                   Clock::time_point deadline) {
  using E = CloudOperationError;
  // Time spent waiting here counts against the limit, because what is left is computed only after
  // the lock is held.
  std::lock_guard lock(mutex);
  if (auto ready = prepare(); !ready) return std::unexpected(std::move(ready).error());
  if (!endpoint) return std::unexpected(E::http("builder error: " + endpoint.error()));
  if (!is_header_value(credential)) {
    return std::unexpected(E::http("builder error: the bearer credential is not a valid HTTP header value"));
  }
  // The whole request, connecting included, is bound by what is left of the limit; curl
  // reads 0 as "no limit", but nothing reaches curl with no time left.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Rounding up turns a remaining 0.2 ms into 1, not into the 0 that curl would take for no limit.
  // A configured timeout of 0 fails at once.
  if (timeout_ms == 0 || left <= 0) return std::unexpected(timed_out());
  // Where long has 32 bits, a far deadline exceeds its range and is clamped instead of wrapping.
  const long limit = left > LONG_MAX ? LONG_MAX : static_cast<long>(left);
  HeaderList headers(*curl);
  // An empty "Expect:" keeps curl from waiting for a 100-continue on large prompts.
  if (!headers.add("Authorization: Bearer " + credential) || !headers.add("Content-Type: application/json") ||
      !headers.add("Expect:")) {
    return std::unexpected(E::http("builder error: out of memory"));
  }

  ResponseSink sink{.curl = *curl, .handle = handle};
  // Cleared so that a failure for which curl writes no text does not repeat the message of an
  // earlier request.
  error_buffer[0] = '\0';
  curl->easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit);
  curl->easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit);
  curl->easy_setopt(handle, CURLOPT_URL, endpoint->url.c_str());
  curl->easy_setopt(handle, CURLOPT_POST, 1L);
  // Curl reads the body from this memory during the transfer without copying it. The explicit size
  // spares it from looking for a terminating NUL.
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

  // The status and the size flag are checked before rc, because collect_body's refusals also
  // surface there as a bare write error. A 429 gives "HTTP status client error (429 Too Many
  // Requests)".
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
    // Prefers curl's specific message and falls back to the general text for the code when the
    // buffer is empty.
    const std::string_view detail = error_buffer[0] != '\0' ? error_buffer : curl->easy_strerror(rc);
    return std::unexpected(E::http(fmt::format("error sending request for url ({}): {}", endpoint->shown, detail)));
  }
  return std::move(sink.body);
}

std::expected<std::string, CloudOperationError> CloudOperationEngine::request_operations(
    std::string prompt, const std::optional<std::string>& auth_token) const {
  ZERAV_TRY(answer, request_answer(std::move(prompt), auth_token));
  return std::move(answer.text);
}

std::expected<ModelAnswer, CloudOperationError> CloudOperationEngine::request_answer(
    std::string prompt, const std::optional<std::string>& auth_token) const {
  // Taken before anything else, so that building the request also uses up the time limit.
  const Clock::time_point started = Clock::now();
  const std::string* credential = nullptr;
  // A token of nothing but whitespace counts as absent and falls back to the configured key; with
  // neither, no request is sent.
  if (auth_token && has_non_whitespace(*auth_token)) {
    credential = &*auth_token;
  } else if (config_.api_key) {
    credential = &*config_.api_key;
  } else {
    return std::unexpected(
        CloudOperationError::auth("sign in at " ZERAV_SIGN_IN_HOST " before using Zerav protection"));
  }
  // The milliseconds that can be added to the start before the clock's range ends. A larger
  // timeout, such as the greatest 64-bit value, would overflow, so it becomes the latest time
  // point.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - started).count();
  const Clock::time_point deadline = config_.timeout_ms >= static_cast<std::uint64_t>(room)
                                         ? Clock::time_point::max()
                                         : started + std::chrono::milliseconds(config_.timeout_ms);
  const std::string body = build_chat_request(config_.model, prompt);
  ZERAV_TRY(response, client_->post(body, *credential, deadline));
  auto content = decode_chat_response(std::move(response), deadline);
  // Running out of time while decoding gives the same error as running out before the transfer,
  // not a decoding error.
  if (!content && content.error().timed_out) return std::unexpected(client_->timed_out());
  if (!content) {
    return std::unexpected(CloudOperationError::http("error decoding response body: " + content.error().text));
  }
  if (!*content) return std::unexpected(CloudOperationError::missing_content());
  // The deadline travels with the answer, along with the ready-made timeout error, so the same
  // limit can go on to cover reading it.
  return ModelAnswer{std::move(**content), ExchangeDeadline{deadline, client_->timed_out()}};
}

}  // namespace zerav
