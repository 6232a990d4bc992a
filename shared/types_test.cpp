/*
 * Checks the JSON form of the records from both sides: exact text for the writers, write-then-read
 * equality for whole records, and error wording for the readers. The name lookups are tested apart
 * from the records.
 */
#include "shared/types.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zerav {
namespace {

// Overload resolution picks the write_json that fits the record's type, so one helper serves them
// all.
std::string to_json(const auto& record) {
  std::string out;
  JsonWriter w(out);
  write_json(w, record);
  return out;
}

TEST(Entity, WritesConfidenceAsTheShortestFloatAndNaNAsNull) {
  // 0.9f widened to double would print as 0.8999999761581421; the expected text holds 0.9.
  Entity e{{0, 3}, EntityCategory::Email, "a@b", "x@y", 0.9f, DetectionSource::Model, false};
  EXPECT_EQ(to_json(e),
            R"({"span":{"start":0,"end":3},"category":"email","original":"a@b","replacement":"x@y","confidence":0.9,"source":"model","restore_in_responses":false})");
  e.confidence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(to_json(e).find(R"("confidence":null)"), std::string::npos);
}

TEST(Records, ReadBackWhatTheyWrite) {
  // The accented letter takes two bytes, so "x" is at byte span 2 to 3. The confidence 0.25 is
  // exact in binary and survives the round trip unchanged.
  RedactionResult result{"\xC3\xA9x", "\xC3\xA9y",
                         {{{2, 3}, EntityCategory::CodeSecret, "x", "y", 0.25f, DetectionSource::UserDefined, true}}};
  auto doc = parse_json_strict(to_json(result));
  ASSERT_TRUE(doc);
  auto back = read_redaction_result(*doc, doc->value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, result);

  SessionStats stats{4, 5, {{EntityCategory::Person, 1}, {EntityCategory::DigitalId, 4}}};
  auto stats_doc = parse_json_strict(to_json(stats));
  auto stats_back = read_session_stats(*stats_doc, stats_doc->value);
  ASSERT_TRUE(stats_back) << stats_back.error();
  EXPECT_EQ(*stats_back, stats);
  // A category map without entries is still written, as an empty object.
  EXPECT_EQ(to_json(SessionStats{}), R"({"prompts_protected":0,"entities_redacted":0,"by_category":{}})");
}

TEST(Records, ReadersNameWhatIsWrong) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Each input breaks one field. The first fails inside the nested span, which shows that the
  // inner error passes through read_entity; the second differs from a valid name by its capital
  // letter alone.
  const Case cases[] = {
      {R"({"span":{"start":0},"category":"email","original":"","replacement":"","confidence":1,"source":"model","restore_in_responses":true})",
       "missing field `end`"},
      {R"({"span":{"start":0,"end":1},"category":"Email","original":"","replacement":"","confidence":1,"source":"model","restore_in_responses":true})",
       "unknown variant for field `category`"},
      {R"({"span":{"start":0,"end":1},"category":"email","original":"","replacement":"","confidence":"high","source":"model","restore_in_responses":true})",
       "expected f32 for field `confidence`"},
  };
  for (const auto& c : cases) {
    auto doc = parse_json_strict(c.json);
    ASSERT_TRUE(doc);
    auto e = read_entity(*doc, doc->value);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(c.error), std::string::npos) << e.error();
  }
}

TEST(Enumerations, WireNamesRoundTrip) {
  // Covers the whole enumeration, so a gap or a duplicate in the name table fails here.
  for (int i = 0; i < kEntityCategoryCount; ++i) {
    const auto c = static_cast<EntityCategory>(i);
    EXPECT_EQ(entity_category_from_wire(wire_name(c)), c);
  }
  EXPECT_EQ(wire_name(EntityCategory::NationalId), "national_id");
  EXPECT_EQ(wire_name(DetectionSource::UserDefined), "user_defined");
  EXPECT_FALSE(entity_category_from_wire("Person"));
}

}  // namespace
}  // namespace zerav
