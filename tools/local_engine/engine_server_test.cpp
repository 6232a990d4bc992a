#include "tools/local_engine/engine_server.h"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zerav {
namespace {

std::string operation_prompt(std::string_view original) {
  return "# Task\nProtect the user.\n\n# Required JSON\n{}\n\n# Original Prompt\n" + std::string(original) +
         "\n\n# JSON Only";
}

// The body the daemon sends: system message first, then the prompt.
std::string chat_request(std::string_view prompt) {
  nlohmann::ordered_json body = {
      {"model", "zerav-local"},
      {"messages", {{{"role", "system"}, {"content", "You are Zerav's cloud privacy engine."}},
                    {{"role", "user"}, {"content", prompt}}}},
      {"temperature", 0.0},
      {"max_tokens", 1536},
      {"reasoning_effort", "low"},
      {"response_format", {{"type", "json_object"}}}};
  return body.dump();
}

// The operations object carried in the first choice.
nlohmann::json operations_of(const std::string& response_body) {
  nlohmann::json response = nlohmann::json::parse(response_body);
  EXPECT_EQ(response["object"], "chat.completion");
  EXPECT_EQ(response["choices"][0]["message"]["role"], "assistant");
  EXPECT_EQ(response["choices"][0]["finish_reason"], "stop");
  return nlohmann::json::parse(response["choices"][0]["message"]["content"].get<std::string>());
}

TEST(AnswerChatRequest, AnswersWithTheOperationsForTheOriginal) {
  EngineReply reply = answer_chat_request({}, std::nullopt, chat_request(operation_prompt("mail a@corp-mail.com")));
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json operations = operations_of(reply.body);
  ASSERT_EQ(operations["operations"].size(), 1u);
  EXPECT_EQ(operations["operations"][0]["target_text"], "a@corp-mail.com");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["model"], "zerav-local");
}

TEST(AnswerChatRequest, RefusesAWrongCredential) {
  EngineOptions options;
  options.api_key = "s3cret";
  const std::string body = chat_request(operation_prompt("x"));
  const std::vector<std::optional<std::string_view>> refused = {
      std::nullopt, "", "Bearer", "Bearer ", "Bearer s3cre", "Bearer s3cret ", "bearer s3cret", "s3cret",
      "Bearer S3CRET"};
  for (const auto& header : refused) {
    EngineReply reply = answer_chat_request(options, header, body);
    EXPECT_EQ(reply.status, 401) << header.value_or("(absent)");
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"]["type"], "authentication_error");
  }
  EXPECT_EQ(answer_chat_request(options, "Bearer s3cret", body).status, 200);
}

TEST(AnswerChatRequest, RefusesWhatIsNotAPromptRequest) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "the request body is not a JSON object"},
      {"[1,2]", "the request body is not a JSON object"},
      {R"({"model":"m","messages":[{"role":"system","content":"x"}]})",
       "the request has no user message with text content"},
      {R"({"model":"m"})", "the request has no user message with text content"},
      {chat_request("Tell me a joke."), "the user message is neither an operation prompt nor a repair prompt"},
  };
  for (const Case& c : cases) {
    EngineReply reply = answer_chat_request({}, std::nullopt, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"]["message"], c.message) << c.body;
  }
}

TEST(SameSecret, ComparesWholeStrings) {
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(same_secret(std::string_view("abc\0", 4), "abc"));
  EXPECT_FALSE(same_secret("", "a"));
}

class EngineServerTest : public ::testing::Test {
 protected:
  void start(EngineOptions options) {
    server_ = std::make_unique<EngineServer>(std::move(options));
    auto port = server_->bind(0);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<EngineServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(EngineServerTest, ServesOverLoopbackWithTheKey) {
  EngineOptions options;
  options.api_key = "k-123";
  start(options);
  httplib::Client client("127.0.0.1", port_);
  std::string body = chat_request(operation_prompt("born on 1987-03-14, SSN 123-45-6789"));

  auto refused = client.Post("/v1/chat/completions", {{"Authorization", "Bearer wrong"}}, body, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  auto served = client.Post("/v1/chat/completions", {{"Authorization", "Bearer k-123"}}, body, "application/json");
  ASSERT_TRUE(served);
  ASSERT_EQ(served->status, 200) << served->body;
  EXPECT_EQ(served->get_header_value("Content-Type"), "application/json");
  nlohmann::json operations = operations_of(served->body);
  ASSERT_EQ(operations["operations"].size(), 2u);
  EXPECT_EQ(operations["operations"][0]["legacy_field"], "dates_of_birth");
  EXPECT_EQ(operations["operations"][1]["legacy_field"], "social_security");

  auto elsewhere = client.Post("/other", {{"Authorization", "Bearer k-123"}}, body, "application/json");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
}

TEST_F(EngineServerTest, ServesAtAnotherPath) {
  EngineOptions options;
  options.path = "/api/chat";
  start(options);
  httplib::Client client("127.0.0.1", port_);
  auto served = client.Post("/api/chat", chat_request(operation_prompt("")), "application/json");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(operations_of(served->body)["operations"].size(), 0u);
}

TEST(EngineServer, StopBeforeServeReturnsAtOnce) {
  EngineServer server({});
  ASSERT_TRUE(server.bind(0).has_value());
  server.stop();
  EXPECT_TRUE(server.serve());
}

}  // namespace
}  // namespace zerav
