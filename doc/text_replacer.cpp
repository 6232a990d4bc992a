#include "doc/text_replacer.h"

#include <algorithm>
#include <cstring>

namespace zerav {
namespace {

constexpr std::size_t kOpenings = std::size_t{1} << 16;

std::size_t opening(std::string_view s, std::size_t pos) {
  return static_cast<std::size_t>(static_cast<unsigned char>(s[pos])) << 8 |
         static_cast<unsigned char>(s[pos + 1]);
}

}  // namespace

TextReplacer::TextReplacer(const ReplacementMap& map) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& [original, replacement] : map) {
    if (!original.empty()) pairs.emplace_back(original, replacement);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [original, replacement] : pairs) {
    originals_.emplace_back(original);
    replacements_.emplace_back(replacement);
  }
  single_byte_.fill(originals_.size());
  if (originals_.empty()) return;

  // Counting sort by opening keeps each group longest first.
  group_start_.assign(kOpenings + 1, 0);
  for (std::size_t i = 0; i < originals_.size(); ++i) {
    const std::string& o = originals_[i];
    starts_[static_cast<unsigned char>(o[0])] = true;
    if (o.size() == 1) {
      single_byte_[static_cast<unsigned char>(o[0])] = i;
    } else {
      ++group_start_[opening(o, 0) + 1];
    }
  }
  for (std::size_t k = 0; k < kOpenings; ++k) group_start_[k + 1] += group_start_[k];
  by_opening_.resize(group_start_[kOpenings]);
  std::vector<std::uint32_t> next(group_start_.begin(), group_start_.end() - 1);
  for (std::size_t i = 0; i < originals_.size(); ++i) {
    if (originals_[i].size() > 1) by_opening_[next[opening(originals_[i], 0)]++] = i;
  }
}

bool TextReplacer::empty() const { return originals_.empty(); }

const std::vector<std::string>& TextReplacer::originals() const { return originals_; }

std::size_t TextReplacer::match_at(std::string_view text, std::size_t pos) const {
  if (!starts_[static_cast<unsigned char>(text[pos])]) return originals_.size();
  if (pos + 1 < text.size()) {
    const std::size_t k = opening(text, pos);
    const std::string_view rest = text.substr(pos);
    for (std::uint32_t g = group_start_[k]; g < group_start_[k + 1]; ++g) {
      const std::string& o = originals_[by_opening_[g]];
      if (o.size() <= rest.size() && std::memcmp(o.data() + 2, rest.data() + 2, o.size() - 2) == 0) {
        return by_opening_[g];
      }
    }
  }
  return single_byte_[static_cast<unsigned char>(text[pos])];
}

std::vector<TextReplacer::Match> TextReplacer::find_all(std::string_view text) const {
  std::vector<Match> matches;
  if (originals_.empty()) return matches;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t i = match_at(text, pos);
    if (i == originals_.size()) {
      ++pos;
      continue;
    }
    matches.push_back({pos, pos + originals_[i].size(), replacements_[i]});
    pos += originals_[i].size();
  }
  return matches;
}

std::string TextReplacer::apply(std::string_view text) const {
  std::string out;
  std::size_t copied = 0;
  for (const Match& m : find_all(text)) {
    out.append(text.substr(copied, m.begin - copied));
    out.append(m.replacement);
    copied = m.end;
  }
  out.append(text.substr(copied));
  return out;
}

bool TextReplacer::contains_any(std::string_view text) const {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (match_at(text, pos) != originals_.size()) return true;
  }
  return false;
}

}  // namespace zerav
