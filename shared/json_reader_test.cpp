#include "shared/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/protocol.h"

namespace zerav {
namespace {

// Reads field `key` of the object at `path` (a chain of member names from the root).
std::expected<std::string, std::string> read_field(std::string_view text, std::vector<std::string> path,
                                                   std::string_view key) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  nlohmann::json* at = &doc->value;
  for (const auto& name : path) at = &(*at)[name];
  ObjectReader reader(*doc, *at);
  return reader.take_string(key);
}

TEST(StrictJsonReader, RefusesARepeatedKeyOnlyInTheObjectThatRepeatsIt) {
  struct Case {
    std::string_view text;
    std::vector<std::string> path;
    std::string_view key;
    std::string_view expected;  // the value, or the error text
  };
  const Case cases[] = {
      {R"({"a":"1","a":"2"})", {}, "a", "duplicate field `a`"},
      {R"({"a":"1","b":"x","b":"y"})", {}, "a", "1"},
      {R"({"o":{"a":"1","a":"2"},"p":{"a":"3"}})", {"p"}, "a", "3"},
      {R"({"o":{"a":"1","a":"2"},"p":{"a":"3"}})", {"o"}, "a", "duplicate field `a`"},
      {R"({"o":{"a":"1"},"o":{"a":"2"}})", {"o"}, "a", "2"},
      // A key that looks like a marker written as escapes is an ordinary key.
      {R"({"\u00ffa":"1","a":"2"})", {}, "a", "2"},
  };
  for (const auto& c : cases) {
    const auto got = read_field(c.text, c.path, c.key);
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.text;
  }
}

// An object with a repeated key that is dropped while parsing (the member it belongs to
// repeats too) frees memory that the next object is likely to get; that object must not
// inherit the repetition.
TEST(StrictJsonReader, ARepetitionNeverPassesToAnotherObject) {
  const std::string frames[] = {
      R"({"type":"save_conversation_mappings","id":"1","conversation_key":"k",)"
      R"("x":{"original":1,"original":2},"x":0,"mappings":[{"original":"a","replacement":"b"}]})",
      R"({"type":"save_conversation_mappings","id":"1","conversation_key":"k",)"
      R"("x":[{"original":1,"original":2}],"x":0,"mappings":[{"original":"a","replacement":"b"}]})",
  };
  for (const auto& body : frames) {
    for (int round = 0; round < 100; ++round) {
      const auto decoded = decode_request(body);
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(std::get<request::SaveConversationMappings>(*decoded).mappings,
                (std::vector<ConversationMapping>{{"a", "b"}}));
    }
  }
}

}  // namespace
}  // namespace zerav
