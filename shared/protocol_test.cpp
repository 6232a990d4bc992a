/*
 * Pins the JSON wire format of requests and responses with tables of literal messages and the
 * values they stand for. Requests are decoded from text and compared as whole values, and
 * malformed bodies must fail with a telling error that leaves out the user's text. Responses are
 * checked in both directions against the same literal, while requests are encoded and read
 * straight back. The tests share no state, so a new message usually means a new row in a table.
 */
#include "shared/protocol.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

// Each row is decoded and compared as a whole value, so a field put in the wrong place fails as
// surely as a missing one.
TEST(DecodeRequest, ReadsEveryVariant) {
  struct Case {
    std::string_view body;
    ExtensionRequest expected;
  };
  // Rows also fix the lenient side of the decoder: keys come in any order, and unknown ones such
  // as `extra`, or `id` on `end_session`, are ignored. A null `auth_token` equals an absent one,
  // but "" stays a present, empty string; a null `final` reads as false. 4294967295 and
  // 18446744073709551615 are the largest u32 and u64, so a detour through a signed or floating
  // type would show.
  const Case cases[] = {
      {R"({"type":"redact","id":"1","text":"t","session_id":"s"})", request::Redact{"1", "t", "s", std::nullopt}},
      {R"({"type":"redact","id":"1","text":"t","session_id":"s","auth_token":null})",
       request::Redact{"1", "t", "s", std::nullopt}},
      {R"({"type":"redact","id":"1","text":"t","session_id":"s","auth_token":""})",
       request::Redact{"1", "t", "s", std::string()}},
      {R"({"session_id":"s","extra":[1],"text":"t","id":"1","type":"redact","auth_token":"tok"})",
       request::Redact{"1", "t", "s", std::string("tok")}},
      {R"({"type":"restore","id":"2","session_id":"s","chunk":"c"})", request::Restore{"2", "s", "c", false}},
      {R"({"type":"restore","id":"2","session_id":"s","chunk":"c","final":null})", request::Restore{"2", "s", "c", false}},
      {R"({"type":"restore","id":"2","session_id":"s","chunk":"c","final":true})", request::Restore{"2", "s", "c", true}},
      {R"({"type":"end_session","session_id":"s","id":"ignored"})", request::EndSession{"s"}},
      {R"({"type":"get_stats","id":"3","session_id":"s"})", request::GetStats{"3", "s"}},
      {R"({"id":"4","type":"ping"})", request::Ping{"4"}},
      {R"({"type":"redact_file","id":"5","session_id":"s","filename":"a.pdf","size":0,"chunks":4294967295})",
       request::RedactFile{"5", "s", "a.pdf", 0, 4294967295u, std::nullopt}},
      {R"({"type":"redact_file","id":"5","session_id":"s","filename":"a","size":18446744073709551615,"chunks":1,"auth_token":"k"})",
       request::RedactFile{"5", "s", "a", 18446744073709551615ull, 1, std::string("k")}},
      {R"({"type":"file_chunk","id":"6","index":0,"data":"QUJD"})", request::FileChunk{"6", 0, "QUJD"}},
      {R"({"type":"load_conversation_mappings","id":"7","conversation_key":"k"})",
       request::LoadConversationMappings{"7", "k"}},
      {R"({"type":"save_conversation_mappings","id":"8","conversation_key":"k","mappings":[{"original":"a","replacement":"b","x":1}]})",
       request::SaveConversationMappings{"8", "k", {{"a", "b"}}}},
      {R"({"type":"clear_conversation_mappings","id":"9","conversation_key":"k"})",
       request::ClearConversationMappings{"9", "k"}},
      {R"({"type":"clear_all_conversation_mappings","id":"10"})", request::ClearAllConversationMappings{"10"}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(c.body);
    // Fatal, because the next line dereferences the result. The message is evaluated only on
    // failure, when there is an error to read.
    ASSERT_TRUE(decoded) << c.body << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.body;
  }
}

TEST(DecodeRequest, RefusesWhatIsNotExactlyOneWellTypedRequest) {
  struct Case {
    std::string_view body;
    // Matched as a substring: text around the excerpt may change, the excerpt itself may not.
    std::string_view error_excerpt;
  };
  // Positions count from one, mappings from zero. In the last row the object fills columns 1 to 24
  // and a space follows, so the stray `x` is reported at column 26. A repeated `type` is refused
  // even when both values agree, and tags are case-sensitive, so `Ping` is unknown.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"type":"redact","id":"1","text":"t"})", "missing field `session_id`"},
      {R"({"type":"ping","id":"1","type":"ping"})", "duplicate field `type`"},
      {R"({"type":"restore","id":"2","session_id":"s","chunk":"c","final":1})", "expected a boolean for field `final`"},
      {R"({"type":"redact","id":"1","text":"t","session_id":"s","auth_token":5})", "field `auth_token`"},
      {R"({"type":"file_chunk","id":"6","index":1.5,"data":""})", "expected u32 for field `index`"},
      {R"({"type":"redact_file","id":"5","session_id":"s","filename":"a","size":-1,"chunks":1})",
       "expected u64 for field `size`"},
      {R"({"type":"save_conversation_mappings","id":"8","conversation_key":"k","mappings":[{"original":"a"}]})",
       "missing field `replacement` in mapping 0"},
      {R"({"type":"save_conversation_mappings","id":"8","conversation_key":"k","mappings":{}})", "sequence"},
      {R"({"type":"Ping","id":"1"})",
       "unknown variant \"Ping\", expected one of `redact`, `restore`, `end_session`, `get_stats`, `ping`, "
       "`redact_file`, `file_chunk`, `load_conversation_mappings`, `save_conversation_mappings`, "
       "`clear_conversation_mappings`, `clear_all_conversation_mappings`"},
      {R"({"type":null,"id":"1"})", "field `type`"},
      {R"("ping")", "expected an internally tagged object"},
      {R"({"type":"ping","id":"1"} x)", "trailing characters at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(c.body);
    // Must stop here on success, since the error is read next.
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_NE(decoded.error().find(c.error_excerpt), std::string::npos) << c.body << " -> " << decoded.error();
  }
}

// Error texts may travel further than the request, so they must describe the problem without
// repeating the content.
TEST(DecodeRequest, ErrorTextsNeverQuoteTheRequestText) {
  const std::string secret = "my SSN is 123-45-6789";
  // Three ways to fail after the sensitive text has been read: a byte that never occurs in UTF-8,
  // a number where a string belongs, and junk after the closing quote. The 0xFF sits in an
  // ordinary literal because a raw one would keep the backslash and letters as typed.
  for (const std::string& body : {R"({"type":"redact","id":"1","text":")" + secret + "\xFF\"}",
                                 R"({"type":"redact","id":"1","text":")" + secret + R"(","session_id":5})",
                                 R"({"type":"redact","id":"1","text":")" + secret + R"(" trailing})"}) {
    auto decoded = decode_request(body);
    ASSERT_FALSE(decoded);
    // Looks for a fragment, not the whole text, so a shortened quotation is caught too.
    EXPECT_EQ(decoded.error().find("123-45"), std::string::npos) << decoded.error();
  }
}

TEST(EncodeResponse, WritesTypeFirstThenFieldsInOrder) {
  // The span counts bytes, with the end excluded: é takes bytes 0 and 1, so `x` is [2, 3). The
  // confidence must print as 0.9; widened to double first, 0.9f would come out as
  // 0.8999999761581421.
  Entity e{{2, 3}, EntityCategory::DateOfBirth, "x", "y", 0.9f, DetectionSource::Model, true};
  SessionStats stats;
  stats.by_category[EntityCategory::Email] = 2;
  struct Case {
    DaemonResponse response;
    std::string_view json;
  };
  // Empty maps and lists are written as {} and [], not left out, and é goes out as raw UTF-8, not
  // as an escape.
  const Case cases[] = {
      {response::RedactionResult{"1", {"\xC3\xA9x", "\xC3\xA9y", {e}}},
       R"({"type":"redaction_result","id":"1","result":{"original":"éx","redacted":"éy","entities":[{"span":{"start":2,"end":3},"category":"date_of_birth","original":"x","replacement":"y","confidence":0.9,"source":"model","restore_in_responses":true}]}})"},
      {response::RestoredChunk{"2", "t"}, R"({"type":"restored_chunk","id":"2","text":"t"})"},
      {response::Stats{"3", {}},
       R"({"type":"stats","id":"3","stats":{"prompts_protected":0,"entities_redacted":0,"by_category":{}}})"},
      {response::Stats{"3", stats},
       R"({"type":"stats","id":"3","stats":{"prompts_protected":0,"entities_redacted":0,"by_category":{"email":2}}})"},
      {response::Pong{""}, R"({"type":"pong","id":""})"},
      {response::Error{"4", "m"}, R"({"type":"error","id":"4","message":"m"})"},
      {response::RedactedFile{"5", "a.pdf", 10, 2, 3},
       R"({"type":"redacted_file","id":"5","filename":"a.pdf","size":10,"chunks":2,"entities_found":3})"},
      {response::FileChunk{"6", 1, "QQ=="}, R"({"type":"file_chunk","id":"6","index":1,"data":"QQ=="})"},
      {response::ConversationMappings{"7", {{"a", "b"}}},
       R"({"type":"conversation_mappings","id":"7","mappings":[{"original":"a","replacement":"b"}]})"},
      {response::ConversationMappings{"7", {}}, R"({"type":"conversation_mappings","id":"7","mappings":[]})"},
      {response::MemoryCleared{"8", 3}, R"({"type":"memory_cleared","id":"8","cleared":3})"},
  };
  for (const auto& c : cases) {
    // Exact text comparison, so field order and the absence of whitespace count as well.
    EXPECT_EQ(encode_response(c.response), c.json);
    // Decodes the literal, not the encoder's output, so each direction is checked even if the
    // other is wrong.
    auto back = decode_response(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.response) << c.json;
  }
}

TEST(EncodeRequest, RoundTripsThroughTheDecoder) {
  // The newline and quote only survive if the encoder escapes them; the two Redact rows cover a
  // token that is set and one that is not, and the two mappings must keep their order.
  const ExtensionRequest requests[] = {
      request::Redact{"1", "t\n\"", "s", std::string("tok")},
      request::Redact{"1", "t", "s", std::nullopt},
      request::EndSession{"s"},
      request::RedactFile{"5", "s", "a.docx", 7, 2, std::nullopt},
      request::SaveConversationMappings{"8", "k", {{"a", "b"}, {"c", "d"}}},
  };
  for (const auto& r : requests) {
    auto back = decode_request(encode_request(r));
    ASSERT_TRUE(back) << back.error();
    // Compares values, not JSON text, so the encoder's layout is left open here.
    EXPECT_EQ(*back, r) << encode_request(r);
  }
}

}  // namespace
}  // namespace zerav
