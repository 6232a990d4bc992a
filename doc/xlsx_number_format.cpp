/*
 * Turns the number stored for a spreadsheet cell into the text shown for it. The NumberKind comes
 * from builtin_number_kind for a format id, or from number_kind_of_code, which scans a format code
 * for date and time letters. number_display_text then parses the number, tries it as a date, time
 * or duration of that kind, and falls back to a plain number, or to the stored text where that is
 * no number. Nothing is kept between calls.
 */
#include "doc/xlsx_number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace zerav {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// What the scan saw, without order or count. An m stays undecided between month and minute until
// number_kind_of_code knows whether a time stands beside it.
struct Tokens {
  bool year = false, day = false, month_or_minute = false, hour = false, second = false;
  bool elapsed = false;
  void note(char c) {
    switch (ascii_lower(c)) {
      case 'y': year = true; break;
      case 'd': day = true; break;
      case 'm': month_or_minute = true; break;
      case 'h': hour = true; break;
      case 's': second = true; break;
      default: break;
    }
  }
};

// "[h]", "[mm]", "[ss]": elapsed time. Anything else in brackets is a colour, a condition
// or a locale and says nothing about dates.
void note_bracket(std::string_view content, Tokens& tokens) {
  if (content.empty()) return;
  const char first = ascii_lower(content[0]);
  if (first != 'h' && first != 'm' && first != 's') return;
  // [hh] passes, while [Magenta] starts with m but fails at its second letter.
  for (char c : content) {
    if (ascii_lower(c) != first) return;
  }
  tokens.elapsed = true;
  tokens.note(first);
}

Tokens scan_format_code(std::string_view code) {
  Tokens tokens;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      // Quoted text is skipped so that the letters of a word like "days" are not noted; an
      // unclosed quote ends the scan with what was noted before it.
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown literally, or is padding or fill
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      note_bracket(code.substr(i + 1, close - i - 1), tokens);
      i = close;
    } else if (starts_with_ignoring_case(code.substr(i), "AM/PM")) {
      i += 4;
    } else if (starts_with_ignoring_case(code.substr(i), "A/P")) {
      i += 2;
    } else {
      tokens.note(c);
    }
  }
  return tokens;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

CivilDate civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01 instead, so that a leap day comes last in its year and needs no case of
  // its own. Day 0 becomes 719468: era 4, year 369 of it, day 306 from March, which is 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, hence the added
  // one.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The 1900 date system counts 1900-02-29, a day that never was, as serial 60; the 1904
// system starts at 1904-01-01 without that quirk.
std::string date_of_serial_day(std::int64_t day, bool date1904) {
  if (!date1904 && day == 60) return "1900-02-29";
  std::int64_t since_epoch = 0;
  if (date1904) {
    since_epoch = day - 24107;
  } else {
    // Serials below 60 come before the invented day and shift by one less: 59 gives 1900-02-28 and
    // 61 gives 1900-03-01.
    since_epoch = day < 60 ? day - 25568 : day - 25569;
  }
  const CivilDate d = civil_from_days(since_epoch);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<std::string> format_serial(double serial, NumberKind kind, bool date1904) {
  // 9999-12-31 is the last day a spreadsheet shows; later or negative serials are not dates.
  const double last = date1904 ? 2957004.0 : 2958466.0;
  if (!(serial >= 0 && serial < last)) return std::nullopt;
  // Rounding comes before the split, so that 0.999999 is carried to day 1, 00:00:00, and no time
  // shows 60 seconds.
  const auto total = static_cast<std::int64_t>(std::llround(serial * 86400.0));
  const std::int64_t day = total / 86400;
  const std::int64_t second = total % 86400;
  const std::string time = fmt::format("{:02}:{:02}:{:02}", second / 3600, second / 60 % 60, second % 60);
  switch (kind) {
    case NumberKind::Date: return date_of_serial_day(day, date1904);
    // A time past day 0 keeps its date: 0.5 gives 12:00:00, but 1.5 in the 1900 system gives
    // 1900-01-01 12:00:00.
    case NumberKind::Time: return day == 0 ? time : date_of_serial_day(day, date1904) + " " + time;
    case NumberKind::DateTime: return date_of_serial_day(day, date1904) + " " + time;
    // Hours run on past a day: 1.5 gives 36:00:00.
    case NumberKind::Duration: return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
    case NumberKind::General: break;
  }
  return std::nullopt;
}

std::string_view trim_xml_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

NumberKind builtin_number_kind(unsigned format_id) {
  if (format_id >= 14 && format_id <= 17) return NumberKind::Date;
  if (format_id >= 18 && format_id <= 21) return NumberKind::Time;
  if (format_id == 22) return NumberKind::DateTime;
  if (format_id == 45 || format_id == 47) return NumberKind::Time;  // mm:ss, mmss.0
  if (format_id == 46) return NumberKind::Duration;                 // [h]:mm:ss
  return NumberKind::General;
}

NumberKind number_kind_of_code(std::string_view format_code) {
  const Tokens t = scan_format_code(format_code);
  const bool time = t.hour || t.second || t.elapsed;
  // A lone "m" is a month; next to hours or seconds it is minutes.
  const bool date = t.year || t.day || (t.month_or_minute && !time);
  // [h]:mm is a Duration, h:mm a Time, mmm yyyy a Date and d h:mm a DateTime.
  if (t.elapsed && !date) return NumberKind::Duration;
  if (date && time) return NumberKind::DateTime;
  if (date) return NumberKind::Date;
  if (time) return NumberKind::Time;
  return NumberKind::General;
}

std::string format_general_number(double value) {
  if (value == 0) return "0";  // also -0
  // Below 1e21 there are at most 21 digits and a sign, so the 32 bytes suffice and the conversion
  // cannot run out of room.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e21) {
    // Every digit of an integral value, as a fixed format without a fraction shows it.
    char digits[32];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, 0);
    return std::string(digits, written.ptr);
  }
  return fmt::to_string(value);  // the shortest text that reads back as the same value
}

std::optional<double> parse_stored_number(std::string_view stored) {
  const std::string_view text = trim_xml_space(stored);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and accepts inf and nan, so both the end
  // and the value are checked: 12abc and inf are refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string number_display_text(std::string_view stored, NumberKind kind, bool date1904) {
  const auto value = parse_stored_number(stored);
  if (!value) return std::string(trim_xml_space(stored));
  if (kind != NumberKind::General) {
    // A negative or too late serial is no date: -1.5 with a date format is shown as -1.5.
    if (auto shown = format_serial(*value, kind, date1904)) return *shown;
  }
  return format_general_number(*value);
}

}  // namespace zerav
