#include "tests/support/careful_model.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zerav::testing {
namespace {

// ---- characters ---------------------------------------------------------------------------
//
// The values looked for are ASCII; a byte of a multi-byte character counts as a letter,
// so that no value starts or ends inside a word written with accents.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_word_byte(char c) { return is_upper(c) || is_lower(c) || is_digit(c) || c == '_' || is_high(c); }

bool starts_word(std::string_view text, std::size_t at) { return at == 0 || !is_word_byte(text[at - 1]); }
bool ends_word(std::string_view text, std::size_t at) { return at >= text.size() || !is_word_byte(text[at]); }

std::size_t digits_at(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && is_digit(text[at + n])) ++n;
  return n;
}

std::size_t letters_at(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && (is_upper(text[at + n]) || is_lower(text[at + n]))) ++n;
  return n;
}

// ---- what the engine looks for --------------------------------------------------------------

struct Token {
  std::size_t begin;
  std::size_t end;
};

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// The month a capitalised word names, in full or by its first three letters; -1 if none.
int month_of(std::string_view word) {
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (word == kMonths[m] || word == kMonths[m].substr(0, 3)) return static_cast<int>(m);
  }
  return -1;
}

// A month name at `at` (with the full stop of an abbreviation); the end, or 0.
std::size_t month_name_at(std::string_view text, std::size_t at) {
  if (!starts_word(text, at)) return 0;
  const std::size_t n = letters_at(text, at);
  if (n == 0 || month_of(text.substr(at, n)) < 0) return 0;
  std::size_t end = at + n;
  if (n == 3 && end < text.size() && text[end] == '.') ++end;
  return end;
}

// A year: four digits that end a word.
std::size_t year_at(std::string_view text, std::size_t at) {
  return digits_at(text, at) == 4 && ends_word(text, at + 4) ? at + 4 : 0;
}

// One of: 2012-05-01, 2012.05.01, 2012/05/01; 5/1/12, 05/01/2012, 1.5.2012; 1 May 2012; May 1, 2012; May 2012.
// Returns the end of the date that starts at `at`, or 0.
std::size_t date_at(std::string_view text, std::size_t at) {
  if (!starts_word(text, at)) return 0;
  if (is_digit(text[at])) {
    const std::size_t first = digits_at(text, at);
    if (first == 4 && at + 10 <= text.size()) {
      const char sep = text[at + 4];
      if ((sep == '-' || sep == '/' || sep == '.') && digits_at(text, at + 5) == 2 && text[at + 7] == sep &&
          digits_at(text, at + 8) == 2 && ends_word(text, at + 10)) {
        return at + 10;
      }
    }
    if (first > 2) return 0;
    std::size_t p = at + first;
    if (p < text.size() && (text[p] == '/' || text[p] == '.')) {
      const char sep = text[p];
      const std::size_t second = digits_at(text, p + 1);
      const std::size_t q = p + 1 + second;
      if (second >= 1 && second <= 2 && q < text.size() && text[q] == sep) {
        const std::size_t year = digits_at(text, q + 1);
        const std::size_t end = q + 1 + year;
        const bool follows = end + 1 < text.size() && (text[end] == '/' || text[end] == '.') && is_digit(text[end + 1]);
        if ((year == 4 || (year == 2 && sep == '/')) && ends_word(text, end) && !follows) return end;
      }
      return 0;
    }
    if (p < text.size() && text[p] == ' ') {
      if (const std::size_t month = month_name_at(text, p + 1); month != 0 && month < text.size() && text[month] == ' ') {
        if (const std::size_t year = year_at(text, month + 1)) return year;
      }
    }
    return 0;
  }
  const std::size_t month = month_name_at(text, at);
  if (month == 0 || month >= text.size() || text[month] != ' ') return 0;
  if (const std::size_t day = digits_at(text, month + 1); day >= 1 && day <= 2) {
    std::size_t p = month + 1 + day;
    if (p < text.size() && text[p] == ',') ++p;
    if (p < text.size() && text[p] == ' ') {
      if (const std::size_t year = year_at(text, p + 1)) return year;
    }
    return 0;
  }
  return year_at(text, month + 1);
}

// Digits with single separators between them ("1,234,567", "3.14159"): the end, when at
// least four digits stand as a word of their own, else 0.
std::size_t number_at(std::string_view text, std::size_t at) {
  if (!is_digit(text[at]) || !starts_word(text, at)) return 0;
  if (at >= 2 && (text[at - 1] == '.' || text[at - 1] == ',') && is_digit(text[at - 2])) return 0;
  std::size_t end = at;
  std::size_t digits = 0;
  while (end < text.size()) {
    if (is_digit(text[end])) {
      ++digits;
      ++end;
    } else if ((text[end] == '.' || text[end] == ',') && end + 1 < text.size() && is_digit(text[end + 1])) {
      ++end;
    } else {
      break;
    }
  }
  return digits >= 4 && ends_word(text, end) ? end : 0;
}

// Local part, "@", and a domain with a dot and a top-level name of two letters or more.
std::optional<Token> email_around(std::string_view text, std::size_t at) {
  auto local = [](char c) {
    return is_upper(c) || is_lower(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
  };
  auto domain = [](char c) { return is_upper(c) || is_lower(c) || is_digit(c) || c == '.' || c == '-'; };
  std::size_t begin = at;
  while (begin > 0 && local(text[begin - 1])) --begin;
  while (begin < at && text[begin] == '.') ++begin;
  std::size_t end = at + 1;
  while (end < text.size() && domain(text[end])) ++end;
  while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
  if (begin == at || end == at + 1 || (begin > 0 && is_high(text[begin - 1])) || (end < text.size() && is_high(text[end]))) {
    return std::nullopt;
  }
  const std::string_view host = text.substr(at + 1, end - at - 1);
  const auto dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || host.size() - dot - 1 < 2) return std::nullopt;
  if (!std::ranges::all_of(host.substr(dot + 1), [](char c) { return is_upper(c) || is_lower(c); })) return std::nullopt;
  return Token{begin, end};
}

// Capitalised words that start sentences, headings and labels rather than names.
constexpr std::string_view kNotNames[] = {
    "The",  "This",  "That",  "These", "Those", "There", "Then",    "Than",   "And",    "Or",     "But",
    "Nor",  "Of",    "In",    "On",    "At",    "To",    "For",     "From",   "By",     "With",   "Without",
    "As",   "Is",    "Are",   "Was",   "Were",  "Be",    "It",      "Its",    "If",     "We",     "You",
    "He",   "She",   "They",  "Our",   "Your",  "My",    "His",     "Her",    "Their",  "Not",    "No",
    "So",   "Do",    "Does",  "All",   "Any",   "Some",  "Each",    "Every",  "When",   "Where",  "What",
    "Which", "Who",  "Why",   "How",   "Here",  "Page",  "Click",   "Note",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday", "Sunday"};

// A capitalised word at `at` ("Smith", not "SMITH" nor "McDonald"): its end, or 0.
std::size_t capitalised_word_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || !is_upper(text[at]) || !starts_word(text, at)) return 0;
  std::size_t end = at + 1;
  while (end < text.size() && is_lower(text[end])) ++end;
  if (end - at < 2 || !ends_word(text, end)) return 0;
  const std::string_view word = text.substr(at, end - at);
  if (std::ranges::find(kNotNames, word) != std::end(kNotNames) || month_of(word) >= 0) return 0;
  return end;
}

// Two capitalised words with one space between them; of a longer run ("Call John
// Smith", "Dear Jane Doe"), the last two, since a name ends the run more often than not.
std::optional<Token> name_at(std::string_view text, std::size_t at) {
  std::vector<Token> words;
  for (std::size_t p = at;;) {
    const std::size_t end = capitalised_word_at(text, p);
    if (end == 0) break;
    words.push_back({p, end});
    if (end >= text.size() || text[end] != ' ') break;
    p = end + 1;
  }
  if (words.size() < 2) return std::nullopt;
  return Token{words[words.size() - 2].begin, words.back().end};
}

// ---- finding candidates -----------------------------------------------------------------

struct Found {
  std::string kind;
  std::vector<Token> tokens;  // in text order
};

// Every token of one kind, skipping those that overlap a token of an earlier kind.
template <typename Scan>
Found scan(std::string_view text, std::string kind, std::vector<bool>& claimed, Scan&& at) {
  Found found{std::move(kind), {}};
  auto free = [&](Token t) {
    return std::none_of(claimed.begin() + static_cast<std::ptrdiff_t>(t.begin),
                        claimed.begin() + static_cast<std::ptrdiff_t>(t.end), std::identity{});
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Token> token = at(i);
    if (token && token->end > token->begin && free(*token)) {
      found.tokens.push_back(*token);
      std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(token->begin),
                claimed.begin() + static_cast<std::ptrdiff_t>(token->end), true);
      i = token->end;
    } else {
      ++i;
    }
  }
  return found;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// ---- replacements ---------------------------------------------------------------------------

constexpr std::string_view kFirstNames[] = {"Orla",     "Tamsin",  "Idris",   "Kenji",  "Marisol",  "Bertil",
                                            "Ysolde",   "Casimir", "Philippa", "Anselm", "Giedre",   "Lorcan",
                                            "Saoirse",  "Thaddeus", "Wilhelmina", "Eamon", "Rosalind", "Quentin"};
constexpr std::string_view kLastNames[] = {"Quennell",  "Abernathy", "Okonkwo",  "Villanueva", "Halloran",
                                           "Lindqvist", "Marchetti", "Thorvaldsen", "Achebe",   "Fairweather",
                                           "Kowalczyk", "Delacroix", "Nakashima",  "Oyelaran",  "Pemberton",
                                           "Zielinski", "Ferreira",  "Castellanos"};

// A small deterministic generator: the same text always gets the same answer.
struct Random {
  std::uint64_t state;
  explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string person_replacement(Random& r) {
  return fmt::format("{} {}", kFirstNames[r.below(std::size(kFirstNames))], kLastNames[r.below(std::size(kLastNames))]);
}

std::string email_replacement(Random& r) {
  return fmt::format("{}.{}{}@example.org", lowercase(kFirstNames[r.below(std::size(kFirstNames))]),
                     lowercase(kLastNames[r.below(std::size(kLastNames))]), r.below(90) + 10);
}

// The same shape: separators kept, each digit changed, no leading zero made.
std::string number_replacement(std::string_view original, Random& r) {
  std::string out(original);
  bool first = true;
  for (char& c : out) {
    if (!is_digit(c)) continue;
    const int was = c - '0';
    int now = was;
    while (now == was || (first && was != 0 && now == 0)) now = r.below(10);
    c = static_cast<char>('0' + now);
    first = false;
  }
  return out;
}

// The same format: another month of the same spelling; a year of four digits becomes
// one from 1950 to 2019, a group of one or two digits a day or month from 1 to 12 (valid
// in either order) of the same width.
std::string date_replacement(std::string_view original, Random& r) {
  std::string out;
  for (std::size_t i = 0; i < original.size();) {
    if (is_digit(original[i])) {
      const std::size_t n = digits_at(original, i);
      if (n == 4) {
        out += fmt::format("{}", 1950 + r.below(70));
      } else if (n == 2) {
        out += fmt::format("{:02}", 1 + r.below(12));
      } else {
        out += fmt::format("{}", 1 + r.below(9));
      }
      i += n;
    } else if (const std::size_t n = letters_at(original, i); n > 0) {
      const std::string_view word = original.substr(i, n);
      const int month = month_of(word);
      if (month < 0) {
        out += word;
      } else {
        const std::string_view other = kMonths[(month + 1 + r.below(11)) % 12];
        out += word.size() == 3 ? other.substr(0, 3) : other;
      }
      i += n;
    } else {
      out += original[i++];
    }
  }
  return out;
}

std::string replacement_for(const CarefulProposal& p, Random& r) {
  if (p.kind == "person") return person_replacement(r);
  if (p.kind == "email") return email_replacement(r);
  if (p.kind == "number") return number_replacement(p.original, r);
  return date_replacement(p.original, r);
}

std::uint64_t seed_of(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// The text after every original is replaced as the daemon replaces it (in one pass, the
// longest original first at each position), and the ranges the replacements fill.
std::pair<std::string, std::vector<Token>> replaced_text(std::string_view text,
                                                         const std::vector<CarefulProposal>& proposals) {
  std::string out;
  std::vector<Token> written;
  for (std::size_t i = 0; i < text.size();) {
    const CarefulProposal* best = nullptr;
    for (const auto& p : proposals) {
      if (text.compare(i, p.original.size(), p.original) == 0 && (best == nullptr || p.original.size() > best->original.size())) {
        best = &p;
      }
    }
    if (best == nullptr) {
      out += text[i++];
      continue;
    }
    written.push_back({out.size(), out.size() + best->replacement.size()});
    out += best->replacement;
    i += best->original.size();
  }
  return {std::move(out), std::move(written)};
}

// The originals that the replaced text still shows outside a replacement, which happens
// when a replacement and its neighbours together spell one.
std::vector<std::size_t> surviving(std::string_view text, const std::vector<CarefulProposal>& proposals) {
  const auto [out, written] = replaced_text(text, proposals);
  std::vector<std::size_t> survivors;
  for (std::size_t k = 0; k < proposals.size(); ++k) {
    const std::string& original = proposals[k].original;
    for (auto at = out.find(original); at != std::string::npos; at = out.find(original, at + 1)) {
      const bool inside = std::ranges::any_of(written, [&](Token w) { return w.begin <= at && at + original.size() <= w.end; });
      if (!inside) {
        survivors.push_back(k);
        break;
      }
    }
  }
  return survivors;
}

bool acceptable(std::string_view text, const std::vector<CarefulProposal>& proposals, std::size_t k) {
  const std::string& r = proposals[k].replacement;
  if (r.empty() || r == proposals[k].original || text.find(r) != std::string_view::npos) return false;
  for (std::size_t j = 0; j < proposals.size(); ++j) {
    if (r.find(proposals[j].original) != std::string::npos || proposals[j].original.find(r) != std::string::npos) return false;
    if (j < k && proposals[j].replacement == r) return false;
  }
  return true;
}

// Replacements of the kind and shape of each original that the daemon's replacement can
// never turn back into an original; a value for which none is found is dropped.
void choose_replacements(std::string_view text, std::vector<CarefulProposal>& proposals) {
  constexpr int kRounds = 8;
  for (int round = 0; !proposals.empty(); ++round) {
    for (std::size_t k = 0; k < proposals.size(); ++k) {
      Random r(seed_of(proposals[k].original) + static_cast<std::uint64_t>(std::min(round, kRounds)) * 7919);
      bool found = false;
      for (int attempt = 0; attempt < 64 && !found; ++attempt) {
        proposals[k].replacement = replacement_for(proposals[k], r);
        found = acceptable(text, proposals, k);
      }
      if (!found) proposals[k].replacement.clear();
    }
    std::erase_if(proposals, [](const CarefulProposal& p) { return p.replacement.empty(); });
    const auto survivors = surviving(text, proposals);
    if (survivors.empty()) return;
    if (round >= kRounds) {
      std::vector<CarefulProposal> kept;
      for (std::size_t k = 0; k < proposals.size(); ++k) {
        if (std::ranges::find(survivors, k) == survivors.end()) kept.push_back(std::move(proposals[k]));
      }
      proposals = std::move(kept);
    }
  }
}

}  // namespace

std::optional<std::string> document_in_prompt(std::string_view prompt) {
  constexpr std::string_view kHead = "\n\n# Original Prompt\n";
  const bool repair = prompt.starts_with("# Runtime Repair\n");
  const std::string_view tail = repair ? "\n\n# Field Taxonomy\n" : "\n\n# JSON Only";
  const auto begin = prompt.find(kHead);
  const auto end = prompt.rfind(tail);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin + kHead.size()) return std::nullopt;
  return std::string(prompt.substr(begin + kHead.size(), end - begin - kHead.size()));
}

std::string replaced_as_the_daemon_does(std::string_view text, const std::vector<CarefulProposal>& proposals) {
  return replaced_text(text, proposals).first;
}

std::vector<CarefulProposal> careful_proposals(std::string_view text, std::size_t limit) {
  std::vector<bool> claimed(text.size(), false);
  std::vector<Found> kinds;
  kinds.push_back(scan(text, "email", claimed, [&](std::size_t i) -> std::optional<Token> {
    return text[i] == '@' ? email_around(text, i) : std::nullopt;
  }));
  // An address's tokens start before the "@" that finds them; the scan moves on from
  // where each ends, so they never overlap one another.
  kinds.push_back(scan(text, "date", claimed, [&](std::size_t i) -> std::optional<Token> {
    const std::size_t end = date_at(text, i);
    return end ? std::optional<Token>(Token{i, end}) : std::nullopt;
  }));
  kinds.push_back(scan(text, "number", claimed, [&](std::size_t i) -> std::optional<Token> {
    const std::size_t end = number_at(text, i);
    return end ? std::optional<Token>(Token{i, end}) : std::nullopt;
  }));
  kinds.push_back(scan(text, "person", claimed, [&](std::size_t i) { return name_at(text, i); }));

  // One proposal per distinct value, at its first place; the kinds take turns.
  std::vector<std::vector<CarefulProposal>> distinct(kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const Token& t : kinds[k].tokens) {
      const std::string_view value = text.substr(t.begin, t.end - t.begin);
      if (std::ranges::any_of(distinct[k], [&](const CarefulProposal& p) { return p.original == value; })) continue;
      distinct[k].push_back({kinds[k].kind, std::string(value), "", t.begin, t.end, 0});
    }
  }
  std::vector<CarefulProposal> chosen;
  std::vector<std::size_t> next(kinds.size(), 0);
  for (bool more = true; more && chosen.size() < limit;) {
    more = false;
    for (std::size_t k = 0; k < kinds.size() && chosen.size() < limit; ++k) {
      if (next[k] >= distinct[k].size()) continue;
      // A value inside another one (a year that is also part of a date elsewhere) is a
      // value of its own: the daemon replaces the longer one first where both start.
      chosen.push_back(distinct[k][next[k]++]);
      more = true;
    }
  }
  for (auto& p : chosen) p.occurrences = count_occurrences(text, p.original);
  choose_replacements(text, chosen);
  std::ranges::sort(chosen, {}, &CarefulProposal::start);
  return chosen;
}

std::string careful_operations(const std::vector<CarefulProposal>& proposals) {
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& p : proposals) {
    const bool identity = p.kind == "person" || p.kind == "email";
    nlohmann::json op = {{"op", identity ? "transform" : "shift"},
                         {"target_text", p.original},
                         {"replacement", p.replacement}};
    if (p.occurrences > 1) {
      op["char_start"] = p.start;
      op["char_end"] = p.end;
    }
    const char* category = p.kind == "person" ? "person" : p.kind == "email" ? "email" : p.kind == "date" ? "date" : "financial";
    const char* field = p.kind == "person"  ? "full_names"
                        : p.kind == "email" ? "email_addresses"
                        : p.kind == "date"  ? "sensitive_dates"
                                            : "dollar_amounts";
    op["risk"] = fmt::format("private {}", p.kind);
    op["legacy_field"] = field;
    op["legacy_category"] = category;
    op["legacy_action"] = identity ? "redact" : "shift";
    op["restore_in_responses"] = identity;
    op["confidence"] = 0.97;
    op["rationale"] = "identifying value in the document";
    ops.push_back(std::move(op));
  }
  return nlohmann::json{{"operations", ops}, {"provider_safe", true}, {"intent_preserved", true}}.dump();
}

std::optional<std::string> user_message(std::string_view request_body) {
  const auto body = nlohmann::json::parse(request_body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return std::nullopt;
  }
  std::optional<std::string> user;
  for (const auto& m : body["messages"]) {
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
      user = m["content"].get<std::string>();
    }
  }
  return user;
}

std::optional<std::vector<CarefulProposal>> careful_proposals_for(const RecordedRequest& request) {
  const auto prompt = user_message(request.body);
  if (!prompt) return std::nullopt;
  const auto document = document_in_prompt(*prompt);
  if (!document) return std::nullopt;
  return careful_proposals(*document);
}

ScriptedReply careful_reply(const RecordedRequest& request) {
  const auto proposals = careful_proposals_for(request);
  if (!proposals) return {.status = 400, .body = R"({"error":{"message":"no document in the prompt"}})"};
  return {.status = 200, .body = chat_answer(careful_operations(*proposals))};
}

}  // namespace zerav::testing
