// Values that only a cue makes private: a date after "born on", a capitalised name
// after "my name is", a title or a closing line. The cue stays outside the finding.
#include <set>
#include <string>

#include "tools/local_engine/finders.h"
#include "tools/local_engine/text_context.h"

namespace zerav {
namespace {

#define ZERAV_MONTHS                                                                              \
  "January|February|March|April|May|June|July|August|September|October|November|December|"      \
  "Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sept|Sep|Oct|Nov|Dec"

// A capitalised word: "Jane", "O'Brien", "McDonald", "Smith-Jones", "Zoë".
#define ZERAV_NAME_WORD R"(\p{Lu}\p{Ll}*(?:['’]\p{Lu}\p{Ll}+|-\p{Lu}?\p{Ll}+|\p{Lu}\p{Ll}+)*)"

bool numeric_date_valid(std::string_view date) {
  int fields[3] = {-1, -1, -1};
  std::size_t first_width = 0;
  int k = 0;
  for (std::size_t i = 0; i < date.size() && k < 3;) {
    if (!is_ascii_digit(date[i])) {
      ++i;
      continue;
    }
    std::size_t begin = i;
    int value = 0;
    while (i < date.size() && is_ascii_digit(date[i])) value = value * 10 + (date[i++] - '0');
    if (k == 0) first_width = i - begin;
    fields[k++] = value;
  }
  if (k == 2) return fields[0] >= 1 && fields[0] <= 31;  // a month name carries the month
  auto month_day = [](int m, int d) { return m >= 1 && m <= 12 && d >= 1 && d <= 31; };
  if (first_width == 4) return month_day(fields[1], fields[2]);
  // Day and month order depends on the writer's country: either reading will do.
  return month_day(fields[0], fields[1]) || month_day(fields[1], fields[0]);
}

// Words that are capitalised for other reasons than being a name.
bool is_stop_word(std::string_view word) {
  static const std::set<std::string_view> kStopWords = {
      "The",    "A",       "An",       "And",       "Or",       "But",      "I",       "I'm",
      "We",     "You",     "He",       "She",       "They",     "It",       "This",    "That",
      "Please", "Thanks",  "Thank",    "Hi",        "Hello",    "Dear",     "On",      "In",
      "At",     "For",     "To",       "From",      "Is",       "Was",      "My",      "Our",
      "Your",   "Dr",      "Mr",       "Mrs",       "Ms",       "Mx",       "Prof",    "Team",
      "Regards", "Best",   "Sincerely", "Cheers",   "Sent",     "Monday",   "Tuesday", "Wednesday",
      "Thursday", "Friday", "Saturday", "Sunday",   "January",  "February", "March",   "April",
      "May",    "June",    "July",     "August",    "September", "October", "November", "December",
      "Today",  "Tomorrow", "Yesterday", "Here",    "There",    "What",     "When",    "Where",
      "Why",    "How",     "Who",      "Not",       "No",       "Yes",      "So",      "If"};
  return kStopWords.contains(word);
}

bool has_lower_case(std::string_view word) {
  for (char c : word) {
    if ((c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The end of the name that starts at `start` and was matched up to `end`: its words up
// to the first stop word, each with a lower-case letter. `start` when nothing is left.
std::size_t name_end(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t kept = start;
  std::size_t i = start;
  while (i < end) {
    std::size_t word_end = i;
    while (word_end < end && text[word_end] != ' ' && text[word_end] != '\t') ++word_end;
    std::string_view word = text.substr(i, word_end - i);
    if (is_stop_word(word) || word.size() < 2 || !has_lower_case(word)) break;
    kept = word_end;
    i = word_end;
    while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  }
  return kept;
}

void add_name(std::string_view text, const re2::StringPiece& name, ValueKind kind, Findings& out) {
  std::size_t start = offset_in(text, name);
  std::size_t end = name_end(text, start, start + name.size());
  if (end == start || !name_stands_alone(text, start, end)) return;
  out.push_back({start, end, kind});
}

}  // namespace

void find_birth_dates(std::string_view text, Findings& out) {
  static const RE2 re(
      R"((?i)\b(?:born|date\s+of\s+birth|birth\s*date|birthday|dob|d\.o\.b\.?))"
      R"((?:\s+(?:is|was))?(?:\s+on)?\s*[:\-]?\s*()"
      R"(\d{4}-\d{1,2}-\d{1,2}|\d{1,2}[/.\-]\d{1,2}[/.\-](?:\d{4}|\d{2}))"
      R"(|(?:)" ZERAV_MONTHS R"()\.?\s+\d{1,2}(?:st|nd|rd|th)?,?\s+\d{4})"
      R"(|\d{1,2}(?:st|nd|rd|th)?\s+(?:of\s+)?(?:)" ZERAV_MONTHS R"()\.?,?\s+\d{4}))");
  for_each_match(re, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[1]);
    std::size_t end = start + sub[1].size();
    if (is_ascii_alnum(byte_at(text, end))) return;
    if (!numeric_date_valid(text.substr(start, end - start))) return;
    out.push_back({start, end, ValueKind::BirthDate});
  });
}

void find_person_names(std::string_view text, Findings& out) {
  static const RE2 introduced(R"((?i:\bmy\s+name\s+is|\bmy\s+name's)\s+()" ZERAV_NAME_WORD
                              R"((?:[ \t]+)" ZERAV_NAME_WORD R"(){0,2}))");
  static const RE2 titled(R"(\b(Dr|Mr|Mrs|Ms|Mx|Prof)\.?[ \t]+()" ZERAV_NAME_WORD R"((?:[ \t]+)" ZERAV_NAME_WORD
                          R"()?))");
  static const RE2 signed_off(
      R"((?m)^[ \t]*(?:Best regards|Kind regards|Warm regards|Regards|Best wishes|Many thanks|Thank you|)"
      R"(Thanks|Yours sincerely|Yours truly|Sincerely|Respectfully|Cheers|Best)[ \t]*[,!.]?[ \t]*\r?\n)"
      R"([ \t]*()" ZERAV_NAME_WORD R"((?:[ \t]+)" ZERAV_NAME_WORD R"(){0,2})[ \t]*\r?$)");
  for_each_match(introduced, text,
                 [&](const auto& sub) { add_name(text, sub[1], ValueKind::PersonName, out); });
  for_each_match(titled, text, [&](const auto& sub) {
    bool doctor = std::string_view(sub[1].data(), sub[1].size()) == "Dr";
    add_name(text, sub[2], doctor ? ValueKind::ProviderName : ValueKind::TitledName, out);
  });
  for_each_match(signed_off, text,
                 [&](const auto& sub) { add_name(text, sub[1], ValueKind::PersonName, out); });
}

}  // namespace zerav
