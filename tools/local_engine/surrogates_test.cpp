#include "tools/local_engine/surrogates.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tools/local_engine/checksums.h"

namespace zerav {
namespace {

struct Shape {
  ValueKind kind;
  std::string original;
  std::string pattern;  // the whole surrogate must match
};

const std::vector<Shape> kShapes = {
    {ValueKind::CardNumber, "4111 1111 1111 1111", R"(4\d{3} \d{4} \d{4} \d{4})"},
    {ValueKind::CardNumber, "378282246310005", R"(4\d{14})"},
    {ValueKind::Iban, "DE89 3704 0044 0532 0130 00", R"(DE\d\d \d{4} \d{4} \d{4} \d{4} \d\d)"},
    {ValueKind::Iban, "GB82WEST12345698765432", R"(GB\d\d[A-Z]{4}\d{14})"},
    {ValueKind::SocialSecurity, "123-45-6789", R"(9\d\d-(?:0[1-9]|[1-9]\d)-\d{4})"},
    {ValueKind::Ipv4, "84.17.43.201", R"(192\.0\.2\.(?:[1-9]|[1-9]\d|1\d\d|2[0-4]\d|25[0-4]))"},
    {ValueKind::Ipv6, "2a01:4f8:c17:1f2a::2", R"(2001:db8::[0-9a-f]{1,4})"},
    {ValueKind::Phone, "(415) 867-2209", R"(\(\d{3}\) 555-01\d\d)"},
    {ValueKind::Phone, "+1 415.867.2209", R"(\+1 \d{3}\.555\.01\d\d)"},
    {ValueKind::Phone, "1-800-867-2209", R"(1-\d{3}-555-01\d\d)"},
    {ValueKind::Phone, "+44 20 7946 0958", R"(\+44 \d\d \d{4} \d{4})"},
    {ValueKind::Email, "jane.doe@gmail.com", R"([a-z]+\.[a-z]+\d*@example\.(?:com|net|org))"},
    {ValueKind::PersonName, "Jane", R"([A-Z][a-z]+)"},
    {ValueKind::PersonName, "Jane Doe", R"([A-Z][a-z]+ [A-Z][a-z]+)"},
    {ValueKind::PersonName, "Maria Elena Cruz", R"([A-Z][a-z]+ [A-Z][a-z]+ [A-Z][a-z]+)"},
    {ValueKind::BirthDate, "1987-03-14", R"(1987-(?:0[1-9]|1[0-2])-(?:0[1-9]|1\d|2[0-8]))"},
    {ValueKind::BirthDate, "03/14/1987", R"((?:0[1-9]|1[0-2])/(?:0[1-9]|1[0-2])/1987)"},
    {ValueKind::BirthDate, "14 March 1987", R"((?:[1-9]|1\d|2[0-8]) [A-Z][a-z]+ 1987)"},
    {ValueKind::BirthDate, "July 4th, 1976", R"([A-Z][a-z]+ (?:1st|2nd|3rd|[4-9]th|1\dth|2[0-8]th|21st|22nd|23rd), 1976)"},
    {ValueKind::BirthDate, "14th of mar 1987", R"((?:1st|2nd|3rd|[4-9]th|1\dth|2[0-8]th|21st|22nd|23rd) of [a-z]{3} 1987)"},
    {ValueKind::ApiKey, "sk-proj-Ab3dEf5gHi7jKl9mNo1pQr3sTu", R"(\[omitted API key\])"},
    {ValueKind::ApiKey, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K2", R"(\[omitted access token\])"},
};

TEST(SurrogateCandidate, KeepsTheShapeOfEachKind) {
  for (const Shape& s : kShapes) {
    RE2 pattern(s.pattern);
    ASSERT_TRUE(pattern.ok()) << s.pattern;
    for (unsigned attempt = 0; attempt < 20; ++attempt) {
      std::string candidate = surrogate_candidate(s.kind, s.original, attempt);
      EXPECT_TRUE(RE2::FullMatch(candidate, pattern)) << s.original << " -> " << candidate;
      EXPECT_NE(candidate, s.original);
    }
  }
}

TEST(SurrogateCandidate, NumbersKeepTheirChecks) {
  for (unsigned attempt = 0; attempt < 50; ++attempt) {
    EXPECT_TRUE(luhn_valid(surrogate_candidate(ValueKind::CardNumber, "4111-1111-1111-1111", attempt)));
    EXPECT_TRUE(luhn_valid(surrogate_candidate(ValueKind::CardNumber, "6011 0009 9013 9424 123", attempt)));
    EXPECT_TRUE(iban_valid(surrogate_candidate(ValueKind::Iban, "DE89 3704 0044 0532 0130 00", attempt)));
    EXPECT_TRUE(iban_valid(surrogate_candidate(ValueKind::Iban, "GB82WEST12345698765432", attempt)));
  }
}

TEST(SurrogateCandidate, ASurnameKeepsItsStandInAcrossNames) {
  std::string alone = surrogate_candidate(ValueKind::ProviderName, "Smith", 0);
  std::string full = surrogate_candidate(ValueKind::TitledName, "John Smith", 0);
  EXPECT_TRUE(full.ends_with(" " + alone)) << alone << " / " << full;
}

TEST(SurrogateBook, SameOriginalSameReplacementAndNoSharing) {
  std::string text = "Jane and Jade and Jana";
  SurrogateBook book(text);
  std::string jane = book.replacement_for(ValueKind::PersonName, "Jane");
  EXPECT_EQ(book.replacement_for(ValueKind::PersonName, "Jane"), jane);
  std::set<std::string> seen = {jane};
  for (const char* name : {"Jade", "Jana", "Joan", "Jean", "June", "Jill", "Jodi", "Judy"}) {
    EXPECT_TRUE(seen.insert(book.replacement_for(ValueKind::PersonName, name)).second) << name;
  }
}

TEST(SurrogateBook, AvoidsCandidatesThatContainTheOriginalOrOccurInTheText) {
  // Single first names from the fixed list: the original itself is a candidate.
  for (const char* name : {"Alex", "Jordan", "Taylor", "Morgan", "Casey", "Riley"}) {
    std::string text = std::string("my name is ") + name + ", and Quinn, Rowan, Parker, Drew are friends";
    SurrogateBook book(text);
    std::string replacement = book.replacement_for(ValueKind::PersonName, name);
    EXPECT_EQ(replacement.find(name), std::string::npos);
    EXPECT_EQ(text.find(replacement), std::string::npos) << replacement;
  }
}

}  // namespace
}  // namespace zerav
