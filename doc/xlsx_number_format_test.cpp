/*
 * Checks the path from a cell's stored number to its display text in two stages: a format code or
 * built-in id is classified as a NumberKind, then stored text is rendered under a given kind. The
 * rendering cases name their kind directly, so a mistake in classification does not disturb them.
 * The tests share no state and may run in any order.
 */
#include "doc/xlsx_number_format.h"

#include <gtest/gtest.h>

namespace zerav {
namespace {

// The letter m is the ambiguous token: it is a month by itself or beside d and y, and minutes
// beside h or s. Brackets matter too: [h] and [mm] make an elapsed duration, while [Red] and
// [$-409] must add nothing, even though Red contains a d.
TEST(XlsxNumberFormatTest, FormatCodesAreClassifiedByTheirDateAndTimeTokens) {
  struct Case {
    const char* code;
    NumberKind kind;
  };
  const Case cases[] = {
      {"General", NumberKind::General},
      {"#,##0.00_);[Red](#,##0.00)", NumberKind::General},  // d inside a colour name
      {"0.00E+00", NumberKind::General},
      {"\"days: \"0", NumberKind::General},  // quoted text
      {"0\\d", NumberKind::General},          // escaped character
      {"_(* #,##0_)", NumberKind::General},   // padding and fill characters
      {"[$-409]0.0", NumberKind::General},    // locale
      {"@", NumberKind::General},
      {"yyyy-mm-dd", NumberKind::Date},
      {"[$-409]d-mmm-yy;@", NumberKind::Date},
      {"mmmm", NumberKind::Date},  // a lone m is a month
      {"yyyy\"年\"m\"月\"d\"日\"", NumberKind::Date},
      {"h:mm", NumberKind::Time},  // next to hours, m is minutes
      {"mm:ss", NumberKind::Time},
      {"h:mm AM/PM", NumberKind::Time},
      {"[h]:mm:ss", NumberKind::Duration},
      {"[mm]:ss", NumberKind::Duration},
      {"m/d/yyyy h:mm", NumberKind::DateTime},
      {"YYYY-MM-DD HH:MM:SS", NumberKind::DateTime},
  };
  for (const Case& c : cases) EXPECT_EQ(number_kind_of_code(c.code), c.kind) << c.code;
}

// The ids sit on both sides of a change of kind (13 and 14, 17 and 18, 22 and 23, 45 and 46), so a
// range that is off by one fails here.
TEST(XlsxNumberFormatTest, BuiltInDateIdsAreKnown) {
  EXPECT_EQ(builtin_number_kind(0), NumberKind::General);
  EXPECT_EQ(builtin_number_kind(13), NumberKind::General);
  EXPECT_EQ(builtin_number_kind(14), NumberKind::Date);
  EXPECT_EQ(builtin_number_kind(17), NumberKind::Date);
  EXPECT_EQ(builtin_number_kind(18), NumberKind::Time);
  EXPECT_EQ(builtin_number_kind(22), NumberKind::DateTime);
  EXPECT_EQ(builtin_number_kind(23), NumberKind::General);
  EXPECT_EQ(builtin_number_kind(45), NumberKind::Time);
  EXPECT_EQ(builtin_number_kind(46), NumberKind::Duration);
  EXPECT_EQ(builtin_number_kind(49), NumberKind::General);  // text "@"
}

TEST(XlsxNumberFormatTest, StoredValuesDisplayAsAPlainReaderShowsThem) {
  struct Case {
    const char* stored;
    NumberKind kind;
    bool date1904;
    const char* shown;
  };
  // A serial counts days, so 0.75 is 18 hours and 1.5 is 36. The fraction .99999999 is under a
  // millisecond short of midnight, and rounding to the second must carry into the next date. A
  // Time value with whole days keeps its date. The 1904 system puts serial 45000 1462 days later,
  // at 2027-03-16 instead of 2023-03-15.
  const Case cases[] = {
      {"42", NumberKind::General, false, "42"},
      {"42.0", NumberKind::General, false, "42"},
      {"4111111111111111", NumberKind::General, false, "4111111111111111"},
      {"1.2345E+4", NumberKind::General, false, "12345"},
      {"0.1", NumberKind::General, false, "0.1"},
      {"3.14159", NumberKind::General, false, "3.14159"},
      {"0.30000000000000004", NumberKind::General, false, "0.30000000000000004"},
      {"-2.5", NumberKind::General, false, "-2.5"},
      {"-0", NumberKind::General, false, "0"},
      {"1e300", NumberKind::General, false, "1e+300"},
      {" 7 ", NumberKind::General, false, "7"},
      {"", NumberKind::General, false, ""},
      {"12abc", NumberKind::General, false, "12abc"},  // not a number: as stored
      {"nan", NumberKind::General, false, "nan"},
      {"45000", NumberKind::Date, false, "2023-03-15"},
      {"45000.75", NumberKind::Date, false, "2023-03-15"},
      {"45000.75", NumberKind::DateTime, false, "2023-03-15 18:00:00"},
      {"45000.99999999", NumberKind::DateTime, false, "2023-03-16 00:00:00"},  // rounded to the second
      {"0.75", NumberKind::Time, false, "18:00:00"},
      {"45000.75", NumberKind::Time, false, "2023-03-15 18:00:00"},
      {"1.5", NumberKind::Duration, false, "36:00:00"},
      {"1", NumberKind::Date, false, "1900-01-01"},
      {"59", NumberKind::Date, false, "1900-02-28"},
      {"60", NumberKind::Date, false, "1900-02-29"},  // the day the 1900 system counts but never was
      {"61", NumberKind::Date, false, "1900-03-01"},
      {"2958465", NumberKind::Date, false, "9999-12-31"},
      {"2958466", NumberKind::Date, false, "2958466"},  // beyond the calendar: a number
      {"-1", NumberKind::Date, false, "-1"},
      {"0", NumberKind::Date, true, "1904-01-01"},
      {"45000", NumberKind::Date, true, "2027-03-16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_display_text(c.stored, c.kind, c.date1904), c.shown) << c.stored;
  }
}

}  // namespace
}  // namespace zerav
