#include "tools/local_engine/date_surrogate.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "tools/local_engine/text_context.h"

namespace zerav {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};

struct Run {
  std::size_t start = 0;
  std::size_t size = 0;
  bool digits = false;
};

std::vector<Run> runs_of(std::string_view s) {
  std::vector<Run> runs;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::size_t i = 0; i < s.size();) {
    bool digits = is_ascii_digit(s[i]);
    if (!digits && !is_letter(s[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && (digits ? is_ascii_digit(s[i]) : is_letter(s[i]))) ++i;
    runs.push_back({start, i - start, digits});
  }
  return runs;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_month_word(std::string_view word) {
  if (word.size() < 3) return false;
  for (std::string_view month : kMonths) {
    bool prefix = word.size() <= month.size();
    for (std::size_t i = 0; prefix && i < word.size(); ++i) prefix = lower(word[i]) == lower(month[i]);
    if (prefix) return true;
  }
  return false;
}

std::string month_like(std::string_view written, unsigned month) {
  std::string name(kMonths[month - 1]);
  if (written.size() < 5 && name.size() > 3) name.resize(3);  // "Mar", "Sept" -> abbreviated
  bool upper = written.size() > 1 && written[1] >= 'A' && written[1] <= 'Z';
  bool all_lower = written[0] >= 'a' && written[0] <= 'z';
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upper) name[i] = static_cast<char>(name[i] >= 'a' ? name[i] - 'a' + 'A' : name[i]);
    if (all_lower) name[i] = lower(name[i]);
  }
  return name;
}

std::string_view ordinal_suffix(unsigned day) {
  if (day >= 11 && day <= 13) return "th";
  switch (day % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

bool is_ordinal_suffix(std::string_view word) {
  if (word.size() != 2) return false;
  std::string w{lower(word[0]), lower(word[1])};
  return w == "st" || w == "nd" || w == "rd" || w == "th";
}

std::string number_like(std::size_t width, unsigned value) {
  return width >= 2 ? fmt::format("{:02}", value) : std::to_string(value);
}

}  // namespace

std::string shifted_birth_date(std::string_view original, unsigned month, unsigned day) {
  std::vector<Run> runs = runs_of(original);
  std::size_t year = runs.size();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].digits && runs[i].size == 4) year = i;
  }
  if (year == runs.size() && !runs.empty()) year = runs.size() - 1;  // a two-digit year ends the date
  bool named_month = false;
  for (const Run& r : runs) named_month |= !r.digits && is_month_word(original.substr(r.start, r.size));
  bool year_first = year == 0;

  // Pieces in order, then joined with the original separators between them.
  std::vector<std::string> pieces;
  int numeric_seen = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::string_view written = original.substr(runs[i].start, runs[i].size);
    if (i == year) {
      pieces.emplace_back(written);
    } else if (!runs[i].digits) {
      if (is_month_word(written)) {
        pieces.push_back(month_like(written, month));
      } else {
        pieces.emplace_back(is_ordinal_suffix(written) ? ordinal_suffix(day) : written);
      }
    } else if (named_month) {
      pieces.push_back(number_like(written[0] == '0' ? 2 : 1, day));
    } else {
      unsigned value = year_first ? (numeric_seen == 0 ? month : day) : 1 + (numeric_seen == 0 ? month - 1 : day - 1) % 12;
      pieces.push_back(number_like(written.size(), value));
      ++numeric_seen;
    }
  }
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out.append(original.substr(cursor, runs[i].start - cursor));
    out += pieces[i];
    cursor = runs[i].start + runs[i].size;
  }
  out.append(original.substr(cursor));
  return out;
}

}  // namespace zerav
