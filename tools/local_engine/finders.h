// The individual finders behind find_private_values. Each appends the values of one
// kind that it finds in the text, overlapping other kinds or not; the caller resolves
// overlaps.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "tools/local_engine/detectors.h"

namespace zerav {

using Findings = std::vector<Finding>;

/// Byte offset of a submatch inside `text` (which the submatch points into).
inline std::size_t offset_in(std::string_view text, const re2::StringPiece& sub) {
  return static_cast<std::size_t>(sub.data() - text.data());
}

/// Calls `on_match(sub)` for every match of `re` from left to right, where `sub`
/// holds the whole match and the first three capture groups (null data when unset).
/// The search goes on after the end of each match.
template <typename F>
void for_each_match(const RE2& re, std::string_view text, F&& on_match) {
  std::array<re2::StringPiece, 4> sub;
  int groups = std::min(re.NumberOfCapturingGroups() + 1, static_cast<int>(sub.size()));
  re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, sub.data(), groups)) {
    std::size_t match_end = offset_in(text, sub[0]) + sub[0].size();
    on_match(sub);
    pos = match_end > pos ? match_end : pos + 1;
  }
}

void find_api_keys(std::string_view text, Findings& out);
void find_card_numbers(std::string_view text, Findings& out);
void find_ibans(std::string_view text, Findings& out);
void find_social_security_numbers(std::string_view text, Findings& out);
void find_emails(std::string_view text, Findings& out);
void find_phones(std::string_view text, Findings& out);
void find_ip_addresses(std::string_view text, Findings& out);

void find_birth_dates(std::string_view text, Findings& out);
/// Names after their cues; the cue words stay outside the finding.
void find_person_names(std::string_view text, Findings& out);

}  // namespace zerav
