// The engine's answers as the daemon reads them: every answer passes the daemon's
// verification at its default threshold and resolves to the engine's own spans.
#include <random>

#include <gtest/gtest.h>

#include "daemon/cloud_operation_verify.h"
#include "tools/local_engine/answer_json.h"
#include "tools/local_engine/detectors.h"

namespace zerav {
namespace {

constexpr float kDefaultMinConfidence = 0.9f;

const std::vector<std::string> kTexts = {
    "",
    "Nothing private here, just version 1.2.3.4 and order #4111111111111111.",
    "Hi, my name is Jane Doe. Reach jane.doe@gmail.com or (415) 867-2209; Jane Doe again.\n"
    "Card 4111 1111 1111 1111, IBAN DE89 3704 0044 0532 0130 00, SSN 123-45-6789, IP 84.17.43.201,\n"
    "key sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu and sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu, born on 1987-03-14.\n"
    "Ask Dr. Okafor.\nRegards,\nJane Doe",
    // Repeats right next to each other, inside longer words, and after multi-byte text.
    "Zoë → my name is Ann Lee. Ann Lee-Smith? Ann Lee! aa@bb.cc,aa@bb.cc;aa@bb.cc",
    "10.0.0.5 10.0.0.5 10.0.0.50 +33 1 42 68 53 00 and +33 1 42 68 53 00",
};

TEST(EngineContract, AnswersPassTheDaemonsVerification) {
  for (const std::string& text : kTexts) {
    std::vector<Operation> ops = detect_operations(text);
    auto resolved = verify_raw_operations(text, render_operations_answer(ops), kDefaultMinConfidence);
    ASSERT_TRUE(resolved.has_value()) << text << ": " << resolved.error().display();
    ASSERT_EQ(resolved->size(), ops.size()) << text;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ((*resolved)[i].start, ops[i].start) << ops[i].target_text;
      EXPECT_EQ((*resolved)[i].end, ops[i].end) << ops[i].target_text;
    }
  }
}

// Fragments glued together at random, without blanks too, so that values touch each
// other, repeat, and sit next to multi-byte characters and look-alikes.
const std::vector<std::string> kFragments = {
    "my name is Ann Lee", "Ann Lee", "Dr. Okafor", "Okafor", "Regards,\nSam Patel\n", "jane@corp-mail.com",
    "(415) 867-2209", "+44 20 7946 0958", "4111 1111 1111 1111", "4111111111111111", "order #4111111111111111",
    "DE89 3704 0044 0532 0130 00", "123-45-6789", "84.17.43.201", "version 1.2.3.4", "2a01:4f8:c17:1f2a::2",
    "sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu", "AKIAIOSFODNN7EXAMPLE", "born on 14 March 1987", "DOB: 03/14/1987",
    "é", "☕", "—", "\"", "“e.g. \"(212) 867-2209\"”", " ", " ", " ", ", ", ".", "\n", "-", "@", ":", "2024",
};

TEST(EngineContract, GeneratedTextsKeepEveryInvariant) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int pieces = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < pieces; ++i) text += kFragments[rng() % kFragments.size()];
    std::vector<Operation> ops = detect_operations(text);
    for (const Operation& op : ops) {
      ASSERT_EQ(text.compare(op.start, op.end - op.start, op.target_text), 0) << text;
      ASSERT_EQ(op.replacement.find(op.target_text), std::string::npos) << text;
    }
    auto resolved = verify_raw_operations(text, render_operations_answer(ops), kDefaultMinConfidence);
    ASSERT_TRUE(resolved.has_value()) << text << ": " << resolved.error().display();
    ASSERT_EQ(resolved->size(), ops.size()) << text;
    for (std::size_t i = 0; i < ops.size(); ++i) ASSERT_EQ((*resolved)[i].start, ops[i].start) << text;
  }
}

}  // namespace
}  // namespace zerav
