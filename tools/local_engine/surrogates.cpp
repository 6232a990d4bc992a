#include "tools/local_engine/surrogates.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "tools/local_engine/checksums.h"
#include "tools/local_engine/date_surrogate.h"
#include "tools/local_engine/text_context.h"

namespace zerav {
namespace {

constexpr std::array<std::string_view, 16> kFirstNames = {
    "Alex",  "Jordan", "Taylor", "Morgan", "Casey",  "Riley", "Jamie",  "Avery",
    "Quinn", "Rowan",  "Parker", "Drew",   "Reese",  "Emery", "Hayden", "Sawyer"};
constexpr std::array<std::string_view, 16> kLastNames = {
    "Rivera", "Carter", "Bennett", "Hayes",   "Brooks",  "Foster", "Reed",    "Sullivan",
    "Porter", "Ellis",  "Hughes",  "Coleman", "Lawson",  "Warren", "Fleming", "Barrett"};
constexpr std::array<std::string_view, 3> kEmailDomains = {"example.com", "example.net", "example.org"};
constexpr std::array<std::string_view, 10> kAreaCodes = {"202", "212", "303", "312", "415",
                                                         "512", "617", "646", "720", "801"};

// Deterministic stream of choices seeded by the original and the attempt.
class Choices {
 public:
  Choices(std::string_view original, unsigned attempt) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : original) h = (h ^ c) * 0x100000001b3ull;
    state_ = h ^ (0x9E3779B97F4A7C15ull * (attempt + 1));
  }
  /// A number in [0, n).
  unsigned pick(unsigned n) { return static_cast<unsigned>(next() % n); }
  char digit() { return static_cast<char>('0' + pick(10)); }

 private:
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Each word is replaced on its own, so that "Dr. Smith" and "John Smith" in one text
// keep one surname.
std::string person_name(ValueKind kind, std::string_view original, unsigned attempt) {
  std::vector<std::string_view> words = words_of(original);
  auto first = [&](std::string_view word) { return kFirstNames[Choices(word, attempt).pick(kFirstNames.size())]; };
  auto last = [&](std::string_view word) { return kLastNames[Choices(word, attempt).pick(kLastNames.size())]; };
  if (words.empty()) return std::string(first(original));
  // After a title a lone word is a surname ("Dr. Okafor"); after "my name is" or
  // under a closing line it is a given name.
  if (words.size() == 1) return std::string(kind == ValueKind::PersonName ? first(words[0]) : last(words[0]));
  std::string name;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) name += fmt::format("{} ", first(words[i]));
  return name + std::string(last(words.back()));
}

std::string email_address(Choices& choices, unsigned attempt) {
  std::string local = fmt::format("{}.{}", kFirstNames[choices.pick(kFirstNames.size())],
                                  kLastNames[choices.pick(kLastNames.size())]);
  for (char& c : local) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (attempt > 0) local += std::to_string(10 + choices.pick(90));
  return fmt::format("{}@{}", local, kEmailDomains[choices.pick(kEmailDomains.size())]);
}

// Writes `digits` into the digit positions of `layout`, keeping every other byte.
std::string in_layout(std::string_view layout, std::string_view digits) {
  std::string out(layout);
  std::size_t next = 0;
  for (char& c : out) {
    if (is_ascii_digit(c) && next < digits.size()) c = digits[next++];
  }
  return out;
}

std::string phone_number(std::string_view original, Choices& choices) {
  std::string digits;
  for (char c : original) {
    if (is_ascii_digit(c)) digits.push_back(c);
  }
  std::size_t kept = 0;  // country code (and the North-American trunk 1), kept as written
  if (!original.empty() && original[0] == '+') {
    std::size_t run = 1;
    while (run < original.size() && is_ascii_digit(original[run])) ++run;
    kept = run - 1 <= 3 ? run - 1 : (digits[0] == '1' || digits[0] == '7' ? 1 : 2);
  } else if (digits.size() == 11) {
    kept = 1;
  }
  std::size_t national = digits.size() - kept;
  std::string fresh = digits.substr(0, kept);
  if (national == 10 && (kept == 0 || digits[0] == '1')) {
    fresh += kAreaCodes[choices.pick(kAreaCodes.size())];
    fresh += "55501";
  } else {
    for (std::size_t i = 0; i + 7 < national; ++i) fresh.push_back(i == 0 ? char('2' + choices.pick(8)) : choices.digit());
    fresh += national >= 7 ? "55501" : "01";
  }
  while (fresh.size() < digits.size()) fresh.push_back(choices.digit());
  return in_layout(original, fresh);
}

std::string card_number(std::string_view original, Choices& choices) {
  std::size_t length = 0;
  for (char c : original) length += is_ascii_digit(c) ? 1 : 0;
  std::string payload = "4";
  while (payload.size() + 1 < length) payload.push_back(choices.digit());
  payload.push_back(luhn_check_digit(payload));
  return in_layout(original, payload);
}

std::string iban(std::string_view original, Choices& choices) {
  std::string compact;
  for (char c : original) {
    if (c != ' ') compact.push_back(c);
  }
  std::string bban = compact.substr(4);
  for (char& c : bban) c = is_ascii_digit(c) ? choices.digit() : static_cast<char>('A' + choices.pick(26));
  std::string country = compact.substr(0, 2);
  int check = 98 - iban_mod97(country + "00" + bban);
  std::string fresh = fmt::format("{}{:02}{}", country, check, bban);
  std::string out(original);
  std::size_t next = 0;
  for (char& c : out) {
    if (c != ' ') c = fresh[next++];
  }
  return out;
}

std::string omitted(std::string_view original) {
  bool token = original.starts_with("eyJ") || original.starts_with("xox");
  return token ? "[omitted access token]" : "[omitted API key]";
}

}  // namespace

std::string surrogate_candidate(ValueKind kind, std::string_view original, unsigned attempt) {
  Choices choices(original, attempt);
  switch (kind) {
    case ValueKind::ApiKey:
      return omitted(original);
    case ValueKind::CardNumber:
      return card_number(original, choices);
    case ValueKind::Iban:
      return iban(original, choices);
    case ValueKind::SocialSecurity:
      return fmt::format("9{}{}-{:02}-{:04}", choices.digit(), choices.digit(), 1 + choices.pick(99),
                         1 + choices.pick(9999));
    case ValueKind::Email:
      return email_address(choices, attempt);
    case ValueKind::Phone:
      return phone_number(original, choices);
    case ValueKind::Ipv4:
      return fmt::format("192.0.2.{}", 1 + choices.pick(254));
    case ValueKind::Ipv6:
      return fmt::format("2001:db8::{:x}", 1 + choices.pick(0xfffe));
    case ValueKind::BirthDate:
      return shifted_birth_date(original, choices.pick(12) + 1, choices.pick(28) + 1);
    case ValueKind::ProviderName:
    case ValueKind::TitledName:
    case ValueKind::PersonName:
      return person_name(kind, original, attempt);
  }
  return "[omitted]";
}

bool SurrogateBook::usable(ValueKind kind, std::string_view original, std::string_view candidate) const {
  if (candidate.find(original) != std::string_view::npos) return false;
  // Secrets share one fixed text on purpose: nothing is restored from it.
  if (kind == ValueKind::ApiKey) return true;
  return !used_.contains(candidate) && text_.find(candidate) == std::string_view::npos;
}

std::string SurrogateBook::replacement_for(ValueKind kind, std::string_view original) {
  if (auto it = chosen_.find(original); it != chosen_.end()) return it->second;
  std::string replacement;
  for (unsigned attempt = 0;; ++attempt) {
    replacement = surrogate_candidate(kind, original, attempt);
    if (usable(kind, original, replacement)) break;
    if (attempt == 64) {  // not reached with the shapes above; keeps the loop finite
      replacement = fmt::format("[redacted {}]", used_.size() + 1);
      break;
    }
  }
  used_.insert(replacement);
  chosen_.emplace(std::string(original), replacement);
  return replacement;
}

}  // namespace zerav
