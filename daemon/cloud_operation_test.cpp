#include "daemon/cloud_operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/support/fake_chat_server.h"

namespace zerav {
namespace {

using Kind = CloudOperationError::Kind;

class CloudOperationTest : public ::testing::Test {
 protected:
  CloudOperationEngine engine(std::optional<std::string> api_key = "sk-key", std::uint64_t timeout_ms = 10000,
                              std::optional<std::string> endpoint = std::nullopt) {
    auto created = CloudOperationEngine::create({.endpoint = endpoint.value_or(server_.url()),
                                                 .model = "m-test",
                                                 .api_key = std::move(api_key),
                                                 .timeout_ms = timeout_ms,
                                                 .min_confidence = 0.9f});
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }

  FakeChatServer server_;
};

TEST(CloudOperationSystemMessageTest, IsNineLinesWithoutFinalLineFeed) {
  EXPECT_EQ(kCloudOperationSystemMessage.size(), 445u);
  EXPECT_EQ(std::ranges::count(kCloudOperationSystemMessage, '\n'), 8);
  EXPECT_NE(kCloudOperationSystemMessage.back(), '\n');
}

TEST_F(CloudOperationTest, KeepsItsSettings) {
  auto created = CloudOperationEngine::create(
      {.endpoint = " http://x ", .model = " m ", .api_key = "", .timeout_ms = 0, .min_confidence = 1.5f});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->endpoint(), " http://x ");
  EXPECT_EQ(created->model(), " m ");
  EXPECT_EQ(created->api_key(), "");
  EXPECT_EQ(created->timeout_ms(), 0u);
  EXPECT_EQ(created->min_confidence(), 1.5f);
}

TEST_F(CloudOperationTest, SendsExactRequestAndReturnsContent) {
  server_.push_reply({.body = chat_answer("{\"operations\":[]}")});
  const auto answer = engine().request_operations("Hi \"Ann\"\n\xc3\xa9\x01", std::nullopt);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "{\"operations\":[]}");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  EXPECT_EQ(request.body,
            R"({"model":"m-test","messages":[{"role":"system","content":"You are Zerav's cloud privacy engine.\n\n)"
            R"(Your job is not to rewrite the user's prompt. Your job is to identify the\n)"
            R"(smallest exact substrings that must be changed before the prompt is sent to an\n)"
            R"(AI provider, then propose surgical operations that preserve the user's intent.\n\n)"
            R"(Return only valid JSON.\n)"
            R"(Do not show reasoning, analysis, calculations, markdown, or prose.\n)"
            R"(Do not count character offsets unless the same target_text appears multiple times."},)"
            R"({"role":"user","content":"Hi \"Ann\"\n)"
            "\xc3\xa9"
            R"(\u0001"}],"temperature":0.0,"max_tokens":1536,"reasoning_effort":"low",)"
            R"("response_format":{"type":"json_object"}})");
}

TEST_F(CloudOperationTest, ChoosesBearerCredential) {
  const std::string auth_error = "cloud operation auth error: sign in at " ZERAV_SIGN_IN_HOST
                                 " before using Zerav protection";
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> api_key;
    std::optional<std::string> authorization;  // none: Auth failure, nothing sent
  };
  const Case cases[] = {
      {"token wins over key", "tok-1", "sk-key", "Bearer tok-1"},
      {"token untrimmed", "\t tok-2", std::nullopt, "Bearer \t tok-2"},
      {"blank token falls back to key", " \t\u3000", "sk-key", "Bearer sk-key"},
      {"empty token falls back to key", "", "sk-key", "Bearer sk-key"},
      {"key alone", std::nullopt, "sk-key", "Bearer sk-key"},
      {"empty key is still a key", std::nullopt, "", "Bearer"},
      {"blank token and no key", "  ", std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeChatServer server;
    auto created = CloudOperationEngine::create(
        {.endpoint = server.url(), .model = "m", .api_key = c.api_key, .timeout_ms = 10000, .min_confidence = 0.9f});
    ASSERT_TRUE(created);
    const auto answer = created->request_operations("p", c.token);
    if (!c.authorization) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().display(), auth_error) << c.name;
      EXPECT_EQ(server.request_count(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // The server drops trailing blanks of a header value, so "Bearer " arrives as "Bearer".
    EXPECT_EQ(requests[0].header("Authorization"), c.authorization) << c.name;
  }
}

TEST_F(CloudOperationTest, ErrorStatusFailsWithoutRetryOrBody) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {401, "client error (401 Unauthorized)"},
      {429, "client error (429 Too Many Requests)"},
      {499, "client error (499 <unknown status code>)"},
      {503, "server error (503 Service Unavailable)"},
  };
  const auto e = engine();
  for (const auto& c : cases) {
    const auto before = server_.request_count();
    server_.push_reply({.status = c.status, .body = chat_answer("must not be used")});
    const auto answer = e.request_operations("p", std::nullopt);
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error().display(), "cloud operation HTTP error: HTTP status " + std::string(c.text) +
                                            " for url (" + server_.url() + ")");
    EXPECT_EQ(server_.request_count(), before + 1);
  }
}

TEST_F(CloudOperationTest, DecodesAnswerBody) {
  const std::string decode = "cloud operation HTTP error: error decoding response body: ";
  struct Case {
    std::string body;
    std::expected<std::string, std::string> expected;  // content, or the display text
  };
  const std::string missing = "cloud operation response did not include message content";
  const Case cases[] = {
      {chat_answer("  ```json\n{\"operations\":[]}\n```\n"), "  ```json\n{\"operations\":[]}\n```\n"},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
      {R"({"id":1,"choices":[{"index":0,"message":{"role":"assistant","content":"\u00e9","x":[]}}],"usage":{}})",
       "\xc3\xa9"},
      {R"({"choices":[]})", std::unexpected(missing)},
      {R"({"choices":[{"message":{"content":null}}]})", std::unexpected(missing)},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", std::unexpected(missing)},
      {R"({"object":"chat.completion"})", std::unexpected(decode + "missing field `choices`")},
      {R"({"choices":[{"index":0}]})", std::unexpected(decode + "missing field `message`")},
      {R"({"choices":[{"message":{"content":"a"}},{"index":1}]})", std::unexpected(decode + "missing field `message`")},
      {R"({"choices":{}})", std::unexpected(decode + "invalid type: map, expected a sequence for field `choices`")},
      {R"({"choices":[{"message":"hi"}]})", std::unexpected(decode + "invalid type: string, expected struct ChoiceMessage")},
      {R"({"choices":[{"message":{"content":5}}]})",
       std::unexpected(decode + "invalid type: integer, expected a string for field `content`")},
      {R"(["choices"])", std::unexpected(decode + "invalid type: sequence, expected struct ChatResponse")},
      // Read in one pass: unknown members checked and skipped, the body judged once read.
      {R"({"choices":[{"message":{"content":"a\"b\\c\n\u00e9\ud83d\ude00\/"}}]})",
       "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80/"},
      {R"({"usage":{"content":5,"choices":1},"choices":[{"index":0,"message":{"content":"x","contents":1}}],)"
       R"("x":[[[]]]})",
       "x"},
      {R"({"choices":[],"choices":[{"message":{"content":"a"}}]})",
       std::unexpected(decode + "duplicate field `choices`")},
      {R"({"choices":[{"message":{"content":"a"},"message":{"content":"b"}}]})",
       std::unexpected(decode + "duplicate field `message`")},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
       std::unexpected(decode + "duplicate field `content`")},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":null}},5]})",
       std::unexpected(decode + "invalid type: integer, expected struct Choice")},
      {R"({"choices":{},"x":[1,]})", std::unexpected(decode + "expected value at line 1 column 22")},
      {R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"choices":[]})",
       std::unexpected(decode + "recursion limit exceeded at line 1 column 133")},
      {"{\"x\":\"\xff\",\"choices\":[{\"message\":{\"content\":\"a\"}}]}",
       std::unexpected(decode + "invalid UTF-8 in string at line 1 column 7")},
      {R"({"choices":[{"message":{"content":"a"}}]} x)",
       std::unexpected(decode + "trailing characters at line 1 column 43")},
  };
  const auto e = engine();
  for (const auto& c : cases) {
    server_.push_reply({.body = c.body});
    const auto answer = e.request_operations("p", std::nullopt);
    if (c.expected) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error().display();
      EXPECT_EQ(*answer, *c.expected) << c.body;
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error().display(), c.expected.error()) << c.body;
    }
  }
}

TEST_F(CloudOperationTest, AnswerCarriesTheDeadlineOfItsExchange) {
  const auto before = std::chrono::steady_clock::now();
  const auto answer = engine("sk-key", 10000).request_answer("p", std::nullopt);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->text, kNothingFound);
  EXPECT_GE(answer->deadline.at, before + std::chrono::milliseconds(10000));
  EXPECT_LE(answer->deadline.at, after + std::chrono::milliseconds(10000));
  EXPECT_EQ(answer->deadline.timed_out.display(), "cloud operation HTTP error: error sending request for url (" +
                                                      server_.url() + "): operation timed out after 10000 milliseconds");
}

TEST_F(CloudOperationTest, UndecodableBodiesAreHttpErrors) {
  const std::string bodies[] = {"garbage", "", "{\"choices\":[]} trailing", "{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}"};
  const auto e = engine();
  for (const auto& body : bodies) {
    server_.push_reply({.body = body, .content_type = "text/plain"});
    const auto answer = e.request_operations("p", std::nullopt);
    ASSERT_FALSE(answer) << body;
    EXPECT_EQ(answer.error().kind(), Kind::Http) << body;
    EXPECT_TRUE(answer.error().display().starts_with("cloud operation HTTP error: error decoding response body: "))
        << answer.error().display();
  }
}

TEST_F(CloudOperationTest, ConsecutiveRequestsShareOneConnection) {
  const auto e = engine();
  ASSERT_TRUE(e.request_operations("one", std::nullopt));
  ASSERT_TRUE(e.request_operations("two", std::nullopt));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST_F(CloudOperationTest, TimeLimitEndsSilentEndpoint) {
  server_.push_reply({.body = chat_answer("late"), .delay = std::chrono::seconds(30)});
  const auto e = engine("sk-key", 300);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = e.request_operations("p", std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::Http);
  EXPECT_NE(answer.error().display().find("timed out"), std::string::npos) << answer.error().display();
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(CloudOperationTest, ZeroTimeLimitFailsAtOnce) {
  const auto answer = engine("sk-key", 0).request_operations("p", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(),
            "cloud operation HTTP error: error sending request for url (" + server_.url() +
                "): operation timed out after 0 milliseconds");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CloudOperationTest, UnsafeCredentialOrEndpointIsRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> endpoint;
  };
  const std::string base = server_.url();
  const Case cases[] = {
      {"LF in token", "tok\nX-Injected: 1", std::nullopt},
      {"CR in token", "tok\rX", std::nullopt},
      {"NUL in token", std::string("tok\0x", 5), std::nullopt},
      {"DEL in token", "tok\x7f", std::nullopt},
      {"ESC in token", "tok\x1b[0m", std::nullopt},
      {"ftp endpoint", "tok", "ftp://127.0.0.1/x"},
      {"not a URL", "tok", "not a url"},
      {"no scheme", "tok", "127.0.0.1/v1/chat"},
      {"relative", "tok", "/v1/chat/completions"},
      {"no host", "tok", "http://"},
      {"empty", "tok", ""},
      {"blanks around", "tok", " " + base + " "},
      {"LF in endpoint", "tok", base + "\nX-Injected: 1"},
      {"CR LF in endpoint", "tok", "http://127.0.0.1\r\n/x"},
  };
  for (const auto& c : cases) {
    const auto answer = engine("sk-key", 10000, c.endpoint).request_operations("p", c.token);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind(), Kind::Http) << c.name;
    EXPECT_TRUE(answer.error().display().starts_with("cloud operation HTTP error: builder error: "))
        << c.name << ": " << answer.error().display();
    EXPECT_EQ(answer.error().display().find("tok"), std::string::npos) << c.name;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CloudOperationTest, ErrorTextsHideUrlPassword) {
  server_.push_reply({.status = 401});
  const std::string endpoint = "http://user:hunter2@127.0.0.1:" + std::to_string(server_.port()) + "/v1/chat";
  const auto answer = engine("sk-key", 10000, endpoint).request_operations("p", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(),
            "cloud operation HTTP error: HTTP status client error (401 Unauthorized) for url (http://user@127.0.0.1:" +
                std::to_string(server_.port()) + "/v1/chat)");
  // A custom Authorization header wins over the URL's user part.
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer sk-key");
}

TEST_F(CloudOperationTest, UnreachableEndpointIsHttpError) {
  const std::string url = server_.url();
  server_.stop();
  const auto answer = engine().request_operations("p", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().display().starts_with("cloud operation HTTP error: error sending request for url (" +
                                                   url + "): "))
      << answer.error().display();
}

TEST_F(CloudOperationTest, OversizedBodyIsRefused) {
  std::string body = chat_answer("x");
  body.append(kMaxChatResponseBytes + 1 - body.size(), ' ');
  server_.push_reply({.body = std::move(body)});
  const auto e = engine();
  const auto answer = e.request_operations("p", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "cloud operation HTTP error: error reading response body for url (" +
                                          server_.url() + "): body exceeds 67108864 bytes");
  // The engine serves the next request normally.
  EXPECT_TRUE(e.request_operations("p", std::nullopt));
}

}  // namespace
}  // namespace zerav
