#include "shared/json_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/json_parser.h"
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

// Reads a value with the cursor's object() and array(), keeping keys and strings.
bool walk(JsonCursor& c) {
  if (c.peek() == '{') return c.object([&](std::string_view) { return walk(c); });
  if (c.peek() == '[') return c.array([&] { return walk(c); });
  JsonScalar v;
  std::string text;
  return c.value(v, &text);
}

// The cursor reads the tree's grammar: a document fails at the same place in the same
// words with both, or reads with both, whether the cursor keeps what it reads or skips it.
TEST(JsonCursor, FailsWhereTheTreeFails) {
  const std::string docs[] = {
      "", " ", "{", "[", " {} ", "[]", R"( {"a" : [1, -0, 2.5e3, true, null, "x", {}]} )", R"({"a"})",
      R"({"a":})", R"({"a":1,})", "[1,]", "[1 2]", "{1:2}", R"({"a":1 "b":2})", "tru", "nul", "-", "01", "1.",
      "1e", "1e400", "18446744073709551616", R"("\x")", R"("\ud800")", R"("\ud800\u0041")", R"("\udc00")",
      "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"a\nb\"", "\"abc", R"("\u12)", "{} x", "{}\n\n ]",
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
      std::string(128, '[') + "{}" + std::string(128, ']'), R"(["\u00e9\ud83d\ude00", {"k": {"k": []}}])",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    const auto tree = parse_json_strict(doc);
    JsonCursor skipping(doc), walking(doc);
    const bool skipped = skipping.skip() && skipping.finish();
    const bool walked = walk(walking) && walking.finish();
    EXPECT_EQ(skipped, tree.has_value());
    EXPECT_EQ(walked, tree.has_value());
    if (!tree) {
      EXPECT_EQ(skipping.error(), tree.error());
      EXPECT_EQ(walking.error(), tree.error());
    }
  }
}

TEST(JsonCursor, ReadsValuesAsTheTreeDoes) {
  const std::string doc =
      R"(["a\"\u00e9\ud83d\ude00\n", -0, 0, 18446744073709551615, -9223372036854775808, 18446744073709551616,)"
      R"( 2.5, true, false, null, {"k":"v"}, [1]])";
  auto tree = parse_json_strict(doc);
  ASSERT_TRUE(tree);
  JsonCursor c(doc);
  std::size_t i = 0;
  ASSERT_TRUE(c.array([&] {
    const nlohmann::json& expected = tree->value[i++];
    JsonScalar v;
    std::string text;
    if (!c.value(v, &text)) return false;
    EXPECT_EQ(json_type_name(v.type), describe_json_type(expected)) << expected;
    if (expected.is_string()) { EXPECT_EQ(text, expected.get<std::string>()); }
    if (expected.is_boolean()) { EXPECT_EQ(v.boolean, expected.get<bool>()); }
    if (v.type == JsonType::NegativeInteger) { EXPECT_EQ(v.negative, expected.get<std::int64_t>()); }
    if (v.type == JsonType::Integer) { EXPECT_EQ(v.integer, expected.get<std::uint64_t>()); }
    if (v.type == JsonType::Float) { EXPECT_EQ(v.floating, expected.get<double>()); }
    return true;
  }));
  EXPECT_TRUE(c.finish());
  EXPECT_EQ(i, tree->value.size());
}

TEST(JsonCursor, StopsAtAPassedDeadline) {
  const std::string doc = "[" + std::string(100, ' ') + "1]";
  JsonCursor late(doc, JsonCursor::Clock::now() - std::chrono::milliseconds(1));
  EXPECT_FALSE(late.skip());
  EXPECT_TRUE(late.timed_out());
  JsonCursor in_time(doc, JsonCursor::Clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(in_time.skip() && in_time.finish());
  EXPECT_FALSE(in_time.timed_out());
}

// A string is decoded over its own bytes, or over bytes before it.
TEST(DecodeJsonString, DecodesInPlace) {
  const std::string literal = R"("a\"b\\c\/\n\u00e9\ud83d\ude00 z")";
  const std::string decoded = "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80 z";
  for (const std::size_t before : {0, 5}) {
    std::string buffer = std::string(before, '.') + literal;
    const std::size_t size = decode_json_string(std::string_view(buffer).substr(before), buffer.data());
    EXPECT_EQ(buffer.substr(0, size), decoded) << before;
  }
}

}  // namespace
}  // namespace zerav
