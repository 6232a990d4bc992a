#include "shared/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zerav {
namespace {

TEST(JsonString, EscapesExactlyTheBytesThatMustBeEscaped) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string_view("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/<>", "\"\x7f/<>\""},
      // Escapes side by side in one block of eight, each followed by a byte (' ', '!')
      // that a borrow from it could make look like one.
      {"\x01 \"! \x1f!\n\n", "\"\\u0001 \\\"! \\u001f!\\n\\n\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Text is passed over eight bytes at a time: every byte that needs an escape is found
// wherever it stands in or after such a block, and bytes just outside the escaped set
// (' ', '!', '#', '[', ']', 0x7F, 0x80 and up) pass unchanged.
TEST(JsonString, FindsEscapesAtEveryPositionOfALongText) {
  const std::string plain = "Dana Whitfield !#[]\x7f\xC3\xA9 on 415-555-0100";
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string in = plain;
      in.insert(at, 1, special);
      std::string expected(1, '"');
      expected.append(plain, 0, at);
      append_json_string(expected, std::string_view(&special, 1));
      expected.pop_back();  // the quotes of that one-character string
      expected.erase(at + 1, 1);
      expected.append(plain, at);
      expected += '"';
      std::string out;
      append_json_string(out, in);
      ASSERT_EQ(out, expected) << "byte " << int(special) << " at " << at;
    }
  }
}

TEST(JsonFloat, WritesTheShortestFormThatReadsBackAsTheSameFloat) {
  struct Case {
    float in;
    std::string_view out;
  };
  const Case cases[] = {
      {0.9f, "0.9"},
      {0.99f, "0.99"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {0.1f + 0.2f, "0.3"},
      {0.30000001f, "0.3"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_float(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string tiny;
  append_json_float(tiny, 1e-7f);
  EXPECT_EQ(std::stof(tiny), 1e-7f) << tiny;
}

TEST(JsonWriter, PlacesCommasAndKeepsKeyOrder) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().field("b", "1").key("a").begin_array().uint(1).boolean(false).null().end_array();
  w.key("o").begin_object().end_object().key("e").begin_array().end_array().end_object();
  EXPECT_EQ(out, R"({"b":"1","a":[1,false,null],"o":{},"e":[]})");
}

}  // namespace
}  // namespace zerav
