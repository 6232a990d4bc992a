#include "tools/local_engine/detectors.h"

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/local_engine/answer_json.h"
#include "tools/local_engine/checksums.h"
#include "tools/local_engine/surrogates.h"

namespace zerav {
namespace {

struct Expected {
  std::string text;
  std::string target;
  ValueKind kind;
};

// Each text holds exactly one private value; the cue words stay outside the target.
const std::vector<Expected> kTruePositives = {
    {"Email me at jane.doe@gmail.com today.", "jane.doe@gmail.com", ValueKind::Email},
    {"Write to ...ops+alerts@mail.example-corp.co.uk, thanks", "ops+alerts@mail.example-corp.co.uk",
     ValueKind::Email},
    {"My cell is (415) 867-2209.", "(415) 867-2209", ValueKind::Phone},
    {"Tel:415.867.2209 after six", "415.867.2209", ValueKind::Phone},
    {"call 1-800-867-2209 now", "1-800-867-2209", ValueKind::Phone},
    {"Call +44 20 7946 0958 after six.", "+44 20 7946 0958", ValueKind::Phone},
    {"WhatsApp +491701234567, please", "+491701234567", ValueKind::Phone},
    {"Card: 4111 1111 1111 1111 exp 12/27", "4111 1111 1111 1111", ValueKind::CardNumber},
    {"charge 5500-0000-0000-0004 today", "5500-0000-0000-0004", ValueKind::CardNumber},
    {"amex 378282246310005.", "378282246310005", ValueKind::CardNumber},
    {"Pay to DE89 3704 0044 0532 0130 00 please", "DE89 3704 0044 0532 0130 00", ValueKind::Iban},
    {"IBAN GB82WEST12345698765432 NOW", "GB82WEST12345698765432", ValueKind::Iban},
    {"SSN 123-45-6789.", "123-45-6789", ValueKind::SocialSecurity},
    {"the server at 84.17.43.201 is down", "84.17.43.201", ValueKind::Ipv4},
    {"ssh to 10.0.0.5:22", "10.0.0.5", ValueKind::Ipv4},
    {"host 2a01:4f8:c17:1f2a::2 answers", "2a01:4f8:c17:1f2a::2", ValueKind::Ipv6},
    {"key sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu works", "sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu", ValueKind::ApiKey},
    {"stripe sk_live_4eC39HqLyjWDarjtT1zdp7dc", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", ValueKind::ApiKey},
    {"token=ghp_16C7e42F292c6912E7710c838347Ae178B4a here", "ghp_16C7e42F292c6912E7710c838347Ae178B4a",
     ValueKind::ApiKey},
    {"AWS AKIAIOSFODNN7EXAMPLE key", "AKIAIOSFODNN7EXAMPLE", ValueKind::ApiKey},
    {"slack xoxb-123456789012-abcdefABCDEF ok", "xoxb-123456789012-abcdefABCDEF", ValueKind::ApiKey},
    {"maps AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW ok", "AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW",
     ValueKind::ApiKey},
    {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gF",
     "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gF", ValueKind::ApiKey},
    {"I was born on 14 March 1987.", "14 March 1987", ValueKind::BirthDate},
    {"DOB: 03/14/1987", "03/14/1987", ValueKind::BirthDate},
    {"date of birth is 1990-07-02, ok", "1990-07-02", ValueKind::BirthDate},
    {"Birthday: July 4th, 1976", "July 4th, 1976", ValueKind::BirthDate},
    {"Hi, my name is Jane Doe and I need help", "Jane Doe", ValueKind::PersonName},
    {"My name is Zoë Müller.", "Zoë Müller", ValueKind::PersonName},
    {"Ask Dr. Okafor about it", "Okafor", ValueKind::ProviderName},
    {"Mrs. Maria Lopez called", "Maria Lopez", ValueKind::TitledName},
    {"Mr O'Brien agreed", "O'Brien", ValueKind::TitledName},
    {"See you.\nRegards,\nSam Patel", "Sam Patel", ValueKind::PersonName},
    {"Thanks,\nJohn McDonald\n", "John McDonald", ValueKind::PersonName},
};

TEST(FindPrivateValues, FindsEachKindWithTheCueOutside) {
  for (const Expected& c : kTruePositives) {
    std::vector<Finding> found = find_private_values(c.text);
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(c.text.substr(found[0].start, found[0].end - found[0].start), c.target) << c.text;
    EXPECT_EQ(found[0].kind, c.kind) << c.text;
  }
}

// Shapes that resemble private values but are not the user's: none may fire.
const std::vector<std::string> kLookAlikes = {
    "order #4111111111111112 shipped",                 // fails Luhn
    "the number 4111111111111112 fails the check",     // fails Luhn
    "order #4111111111111111 shipped",                 // Luhn-valid, but labelled a reference
    "Invoice no. 4111 1111 1111 1111 is paid",         // the same with separators
    "ref: 5500000000000004",                           //
    "tracking number 378282246310005 arrives Monday",  //
    "Call a business, for example \"(212) 867-2209\", to ask.",
    "Use an address such as \"support@acme.com\" in the docs.",
    "Try e.g. \xE2\x80\x9C+44 20 7946 0958\xE2\x80\x9D as a format",
    "upgrade to version 1.2.3.4 today",
    "release v1.2.3.4 is out",
    "build 10.0.0.1 passed",
    "loopback 127.0.0.1 and 0.0.0.0 and 255.255.255.255",
    "octets 999.1.1.1 and 1.2.3 and 01.2.3.4",
    "docs use 192.0.2.10 and 2001:db8::1",
    "In 2024 we sold 1987 units at 12:30:45.",
    "Call 4158672209 now",  // a bare digit run
    "SSNs 000-12-3456, 666-12-3456, 912-34-5678, 123-00-4567, 123-45-0000",
    "IBAN DE89 3704 0044 0532 0130 01 has a bad check",
    "C++ uses std::vector and a::b; MAC 00:1A:2B:3C:4D:5E",
    "pip install sk-learn-is-a-python-library",
    "my name is not important",
    "Thanks,\nThe Team",
    "I was born in 1987 in a small town",
    "Dear reader, Regards to all",
};

TEST(FindPrivateValues, LookAlikesDoNotFire) {
  for (const std::string& text : kLookAlikes) {
    std::vector<Finding> found = find_private_values(text);
    EXPECT_TRUE(found.empty()) << text << " -> "
                               << (found.empty() ? "" : text.substr(found[0].start, found[0].end - found[0].start));
  }
}

TEST(FindPrivateValues, NamesStopAtHyphensButNotAtPossessives) {
  std::string text = "My name is Ann Lee. Ann Lee-Smith is my aunt; Ann Lee's car is red.";
  std::vector<Finding> found = find_private_values(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].start, 11u);
  EXPECT_EQ(found[1].start, text.find("Ann Lee's"));
}

TEST(FindPrivateValues, OverlapKeepsTheLongerValue) {
  // The card pattern also fits inside the IBAN's digits; the IBAN is longer.
  std::string text = "IBAN DE89 3704 0044 0532 0130 00 and email a.b@example-mail.com";
  std::vector<Finding> found = find_private_values(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, ValueKind::Iban);
  EXPECT_EQ(found[1].kind, ValueKind::Email);
}

TEST(FindPrivateValues, ANameFoundByItsCueIsFoundEverywhere) {
  std::string text = "My name is Jane Doe. Jane Doe lives here, not Jane Doering.";
  std::vector<Finding> found = find_private_values(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].start, 11u);
  EXPECT_EQ(found[1].start, 21u);
}

TEST(DetectOperations, RepeatedTargetsCarryOffsetsAndShareOneReplacement) {
  std::string text = "Mail jane@corp-mail.com, again jane@corp-mail.com; call (415) 867-2209.";
  std::vector<Operation> ops = detect_operations(text);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_TRUE(ops[0].with_offsets);
  EXPECT_TRUE(ops[1].with_offsets);
  EXPECT_FALSE(ops[2].with_offsets);
  EXPECT_EQ(ops[0].replacement, ops[1].replacement);
  EXPECT_NE(ops[0].start, ops[1].start);
}

// Rich texts for the invariants below: every kind, repeats, non-ASCII around values.
const std::vector<std::string> kCorpus = {
    "Hi, my name is Jane Doe. Reach jane.doe@gmail.com or (415) 867-2209; Jane Doe again.\n"
    "Card 4111 1111 1111 1111, IBAN DE89 3704 0044 0532 0130 00, SSN 123-45-6789, IP 84.17.43.201,\n"
    "key sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu and sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu, born on 1987-03-14.\n"
    "Ask Dr. Okafor.\nRegards,\nJane Doe",
    "Café ☕ — my name is Zoë Müller, zoë? no: zoe@müller-mail.de is invalid, zoe@mueller-mail.de is mine. "
    "Zoë Müller × 84.17.43.201 × 84.17.43.201 × +33 1 42 68 53 00 ✓",
    "aa@bb.cc aa@bb.cc aa@bb.cc 4111111111111111 4111111111111111",
    "",
};

int count_occurrences(std::string_view text, std::string_view target) {
  int n = 0;
  for (std::size_t at = text.find(target); at != std::string_view::npos; at = text.find(target, at + 1)) ++n;
  return n;
}

TEST(DetectOperations, OperationsApplyCleanly) {
  for (const std::string& text : kCorpus) {
    std::vector<Operation> ops = detect_operations(text);
    std::map<std::string, std::string> replacement_of;
    std::map<std::string, std::string> original_of;
    std::size_t previous_end = 0;
    for (const Operation& op : ops) {
      SCOPED_TRACE(text + " / " + op.target_text);
      EXPECT_EQ(text.substr(op.start, op.end - op.start), op.target_text);
      EXPECT_GE(op.start, previous_end);  // sorted, no overlap
      previous_end = op.end;
      EXPECT_EQ(op.replacement.find(op.target_text), std::string::npos);
      EXPECT_EQ(op.with_offsets, count_occurrences(text, op.target_text) > 1);
      auto [it, fresh] = replacement_of.emplace(op.target_text, op.replacement);
      EXPECT_EQ(it->second, op.replacement);  // stable within the text
      if (op.kind != ValueKind::ApiKey && fresh) {
        EXPECT_TRUE(original_of.emplace(op.replacement, op.target_text).second) << "shared replacement";
        EXPECT_EQ(text.find(op.replacement), std::string::npos);
      }
    }
  }
}

// What the daemon does with the answer: offsets when given, else a unique search hit.
TEST(DetectOperations, AnswerResolvesToTheSameSpans) {
  for (const std::string& text : kCorpus) {
    std::vector<Operation> ops = detect_operations(text);
    nlohmann::json answer = nlohmann::json::parse(render_operations_answer(ops));
    EXPECT_EQ(answer["provider_safe"], true);
    EXPECT_EQ(answer["intent_preserved"], true);
    ASSERT_EQ(answer["operations"].size(), ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const nlohmann::json& op = answer["operations"][i];
      std::string target = op["target_text"];
      std::size_t start = op.contains("char_start") ? op["char_start"].get<std::size_t>() : text.find(target);
      EXPECT_EQ(start, ops[i].start) << target;
      EXPECT_GE(op["confidence"].get<double>(), 0.9);
    }
  }
}

TEST(DetectOperations, AnswerIsDeterministic) {
  EXPECT_EQ(render_operations_answer(detect_operations(kCorpus[0])),
            render_operations_answer(detect_operations(kCorpus[0])));
}

TEST(DetectOperations, AnswerBytesForOneOperation) {
  std::vector<Operation> ops = detect_operations("SSN 123-45-6789");
  ASSERT_EQ(ops.size(), 1u);
  std::string expected = R"({"operations":[{"op":"transform","target_text":"123-45-6789","replacement":")" +
                         ops[0].replacement +
                         R"(","legacy_field":"social_security","legacy_category":"national_id",)"
                         R"("legacy_action":"redact","restore_in_responses":false,"confidence":0.98,)"
                         R"("risk":"social security number","rationale":"Government ID."}],)"
                         R"("provider_safe":true,"intent_preserved":true})";
  EXPECT_EQ(render_operations_answer(ops), expected);
}

}  // namespace
}  // namespace zerav
