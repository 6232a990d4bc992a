// Values that carry their own shape: keys, card and account numbers, government IDs,
// contact points and network addresses.
#include <arpa/inet.h>

#include <optional>
#include <string>

#include "tools/local_engine/checksums.h"
#include "tools/local_engine/finders.h"
#include "tools/local_engine/text_context.h"

namespace zerav {
namespace {

bool is_group_separator(char c) { return c == ' ' || c == '-' || c == '.'; }

// A number glued to more digits or letters is part of something else (a longer
// number, a decimal, a date, an identifier).
bool glued_before(std::string_view text, std::size_t start) {
  char c = byte_before(text, start);
  return is_ascii_alnum(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == '/' || c == ',';
}
bool glued_after(std::string_view text, std::size_t end) {
  char c = byte_at(text, end);
  if (is_ascii_alnum(c) || c == '_') return true;
  return (c == '-' || c == '.' || c == '/' || c == ',') && is_ascii_digit(byte_at(text, end + 1));
}

int count_digits(std::string_view s) {
  int n = 0;
  for (char c : s) n += is_ascii_digit(c) ? 1 : 0;
  return n;
}

// The end of [start, end) if `valid` accepts it, else of its longest prefix that
// stops right before a group separator, so that a trailing group that does not belong
// ("4111 1111 1111 1111 12/27") is given back.
template <typename Valid>
std::optional<std::size_t> longest_valid_end(std::string_view text, std::size_t start, std::size_t end,
                                             Valid valid) {
  for (std::size_t e = end; e > start; --e) {
    if (e != end && !is_group_separator(text[e])) continue;
    if (valid(text.substr(start, e - start))) return e;
  }
  return std::nullopt;
}

bool card_number_valid(std::string_view s) {
  int digits = count_digits(s);
  if (digits < 13 || digits > 19) return false;
  char separator = '\0';
  for (char c : s) {
    if (is_ascii_digit(c)) continue;
    if (separator != '\0' && c != separator) return false;
    separator = c;
  }
  return luhn_valid(s);
}

bool international_phone_valid(std::string_view s) {
  int depth = 0;
  for (char c : s) {
    if (c == '(' && ++depth > 1) return false;
    if (c == ')' && --depth < 0) return false;
  }
  int digits = count_digits(s);
  return depth == 0 && digits >= 8 && digits <= 15;
}

bool ipv4_octets_valid(std::string_view s) {
  int octets[4] = {};
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k, ++i) {
    std::size_t begin = i;
    int value = 0;
    while (i < s.size() && is_ascii_digit(s[i])) value = value * 10 + (s[i++] - '0');
    if (i - begin > 1 && s[begin] == '0') return false;  // leading zeros read as octal by some tools
    if (value > 255) return false;
    octets[k] = value;
  }
  bool unspecified = octets[0] == 0;
  bool loopback = octets[0] == 127;
  bool broadcast = octets[0] == 255 && octets[1] == 255 && octets[2] == 255 && octets[3] == 255;
  // The documentation ranges are examples by definition (and where surrogates come from).
  bool documentation = (octets[0] == 192 && octets[1] == 0 && octets[2] == 2) ||
                       (octets[0] == 198 && octets[1] == 51 && octets[2] == 100) ||
                       (octets[0] == 203 && octets[1] == 0 && octets[2] == 113);
  return !unspecified && !loopback && !broadcast && !documentation;
}

bool ipv6_valid(std::string_view s) {
  std::string address(s);
  in6_addr parsed{};
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
  int groups = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ':' && (i == 0 || s[i - 1] == ':')) ++groups;
  }
  // "a::b" and "::1" read as addresses but are far more often code or loopback.
  bool documentation = parsed.s6_addr[0] == 0x20 && parsed.s6_addr[1] == 0x01 && parsed.s6_addr[2] == 0x0d &&
                       parsed.s6_addr[3] == 0xb8;
  return groups >= 3 && !documentation;
}

bool contact_point_ok(std::string_view text, std::size_t start, std::size_t end) {
  return !inside_quoted_example(text, start, end);
}

}  // namespace

void find_api_keys(std::string_view text, Findings& out) {
  static const RE2 re(
      R"(sk-(?:proj-|ant-|live-|test-)?[A-Za-z0-9_\-]{20,}|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})"
      R"(|gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,}|(?:AKIA|ASIA)[0-9A-Z]{16})"
      R"(|xox[abposr]-[A-Za-z0-9\-]{10,}|AIza[0-9A-Za-z_\-]{35}|glpat-[A-Za-z0-9_\-]{20,})"
      R"(|eyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})");
  for_each_match(re, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    std::size_t end = start + sub[0].size();
    std::string_view key = text.substr(start, end - start);
    char before = byte_before(text, start);
    if (is_ascii_alnum(before) || before == '_' || before == '-') return;
    if (is_ascii_alnum(byte_at(text, end))) return;
    // "sk-learn-is-a-library-name" has the shape of a key but none of its randomness.
    if ((key.starts_with("sk") || key.starts_with("rk")) && count_digits(key) == 0) return;
    out.push_back({start, end, ValueKind::ApiKey});
  });
}

void find_card_numbers(std::string_view text, Findings& out) {
  static const RE2 re(R"(\d(?:[ \-]?\d){12,18})");
  for_each_match(re, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    if (glued_before(text, start) || follows_reference_cue(text, start)) return;
    auto end = longest_valid_end(text, start, start + sub[0].size(), card_number_valid);
    if (!end || glued_after(text, *end)) return;
    out.push_back({start, *end, ValueKind::CardNumber});
  });
}

void find_ibans(std::string_view text, Findings& out) {
  static const RE2 re(R"([A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){2,7}(?: ?[A-Z0-9]{1,3})?)");
  auto valid = [](std::string_view s) {
    std::size_t length = 0;
    for (char c : s) length += c == ' ' ? 0 : 1;
    return length >= 15 && length <= 34 && iban_valid(s);
  };
  for_each_match(re, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    if (is_ascii_alnum(byte_before(text, start))) return;
    auto end = longest_valid_end(text, start, start + sub[0].size(), valid);
    if (!end || is_ascii_alnum(byte_at(text, *end))) return;
    out.push_back({start, *end, ValueKind::Iban});
  });
}

void find_social_security_numbers(std::string_view text, Findings& out) {
  static const RE2 re(R"((\d{3})-(\d{2})-(\d{4}))");
  for_each_match(re, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    std::size_t end = start + sub[0].size();
    if (glued_before(text, start) || glued_after(text, end) || follows_reference_cue(text, start)) return;
    std::string_view area(sub[1].data(), 3);
    // Never issued: area 000, 666 and 900-999, group 00, serial 0000.
    if (area == "000" || area == "666" || area[0] == '9') return;
    if (std::string_view(sub[2].data(), 2) == "00" || std::string_view(sub[3].data(), 4) == "0000") return;
    out.push_back({start, end, ValueKind::SocialSecurity});
  });
}

void find_emails(std::string_view text, Findings& out) {
  static const RE2 re(
      R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9](?:[A-Za-z0-9\-]*[A-Za-z0-9])?)"
      R"((?:\.[A-Za-z0-9](?:[A-Za-z0-9\-]*[A-Za-z0-9])?)*\.[A-Za-z]{2,24})");
  for_each_match(re, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    std::size_t end = start + sub[0].size();
    std::size_t at = text.find('@', start);
    while (start < at && text[start] == '.') ++start;
    if (start == at || text[at - 1] == '.') return;
    char after = byte_at(text, end);
    if (is_ascii_alnum(after) || after == '-' || after == '_' || after == '@') return;
    if (!contact_point_ok(text, start, end)) return;
    out.push_back({start, end, ValueKind::Email});
  });
}

void find_phones(std::string_view text, Findings& out) {
  // North-American numbers need their separators: a bare run of ten digits is as
  // likely an account or order number.
  static const RE2 north_american(
      R"((?:\+1[ .\-]?|1[ .\-])?(?:\([2-9]\d{2}\)[ .\-]?|[2-9]\d{2}[ .\-])[2-9]\d{2}[ .\-]\d{4})");
  static const RE2 international(R"(\+[1-9]\d{0,3}(?:[ .\-]?\(?\d{1,4}\)?){1,6})");
  auto accept = [&](std::size_t start, std::size_t end) {
    if (glued_before(text, start) || glued_after(text, end)) return;
    if (follows_reference_cue(text, start) || !contact_point_ok(text, start, end)) return;
    out.push_back({start, end, ValueKind::Phone});
  };
  for_each_match(north_american, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    accept(start, start + sub[0].size());
  });
  for_each_match(international, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    auto end = longest_valid_end(text, start, start + sub[0].size(), international_phone_valid);
    if (end) accept(start, *end);
  });
}

void find_ip_addresses(std::string_view text, Findings& out) {
  static const RE2 v4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  static const RE2 v6(R"((?:[0-9A-Fa-f]{1,4})?(?::(?:[0-9A-Fa-f]{1,4})?){2,7})");
  for_each_match(v4, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    std::size_t end = start + sub[0].size();
    if (glued_before(text, start) || glued_after(text, end)) return;
    if (!ipv4_octets_valid(text.substr(start, end - start)) || follows_version_cue(text, start)) return;
    if (!contact_point_ok(text, start, end)) return;
    out.push_back({start, end, ValueKind::Ipv4});
  });
  for_each_match(v6, text, [&](const auto& sub) {
    std::size_t start = offset_in(text, sub[0]);
    std::size_t end = start + sub[0].size();
    // A sentence may end right after the address: "... at fe80:1:2::3:".
    if (end - start > 2 && text[end - 1] == ':' && text[end - 2] != ':') --end;
    char before = byte_before(text, start);
    if (is_ascii_alnum(before) || before == ':' || before == '.' || before == '_') return;
    char after = byte_at(text, end);
    if (is_ascii_alnum(after) || after == '_' || (after == ':' && end == start + sub[0].size())) return;
    if (!ipv6_valid(text.substr(start, end - start)) || !contact_point_ok(text, start, end)) return;
    out.push_back({start, end, ValueKind::Ipv6});
  });
}

}  // namespace zerav
