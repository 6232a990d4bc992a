#include "doc/text_replacer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zerav {
namespace {

std::size_t opening(std::string_view s, std::size_t pos) {
  return static_cast<std::size_t>(static_cast<unsigned char>(s[pos])) << 8 |
         static_cast<unsigned char>(s[pos + 1]);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Sixteen bits of a multiplicative hash of `v`.
std::size_t hash16(std::uint32_t v) { return (v * 0x9E3779B1u) >> 16; }

// The entry of shifts_ for the three bytes at `pos`.
std::size_t triple(std::string_view s, std::size_t pos) {
  return hash16(static_cast<unsigned char>(s[pos]) | static_cast<unsigned char>(s[pos + 1]) << 8 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 2])) << 16);
}

// The bit of the quads_ set for the four bytes at `pos`.
std::size_t quad(std::string_view s, std::size_t pos) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + pos, 4);
  return hash16(v);
}

// True when every run of white space in `text` is one space already.
bool is_spaced_form(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_space(text[i]) && (text[i] != ' ' || (i + 1 < text.size() && is_space(text[i + 1])))) return false;
  }
  return true;
}

// `text` with each run of white space made one space; `at` receives, for each byte of
// the result and for its end, the position in `text` where that byte's source begins.
std::string to_spaced_form(std::string_view text, std::vector<std::size_t>* at) {
  std::string out;
  out.reserve(text.size());
  if (at) at->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_space(text[i]) && i > 0 && is_space(text[i - 1])) continue;
    if (at) at->push_back(i);
    out += is_space(text[i]) ? ' ' : text[i];
  }
  if (at) at->push_back(text.size());
  return out;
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
  if (!std::ranges::all_of(originals_, is_spaced_form)) {
    ReplacementMap spaced;
    for (const auto& [original, replacement] : map) spaced.emplace(to_spaced_form(original, nullptr), replacement);
    spaced_ = std::make_shared<const TextReplacer>(spaced);
  }

  // Runs in the order of originals_, so longest first; then a counting sort by opening,
  // which keeps each group longest first.
  std::vector<std::pair<std::size_t, Run>> runs;
  for (std::size_t i = 0; i < originals_.size(); ++i) {
    const std::string& o = originals_[i];
    starts_[static_cast<unsigned char>(o[0])] = true;
    if (o.size() < 4) {
      short_original_ = true;
    } else {
      const std::size_t q = quad(o, 0);
      quads_[q / 64] |= std::uint64_t{1} << (q % 64);
    }
    if (o.size() == 1) {
      single_byte_[static_cast<unsigned char>(o[0])] = i;
      continue;
    }
    const std::size_t k = opening(o, 0);
    if (!runs.empty() && runs.back().first == k && runs.back().second.size == o.size()) {
      ++runs.back().second.count;
    } else {
      runs.push_back({k, Run{static_cast<std::uint32_t>(i), 1, o.size()}});
    }
  }
  // Grouped by opening, in the order of the openings; each group stays longest first.
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, run] : runs) {
    if (!has_opening(k)) group_start_.push_back(static_cast<std::uint32_t>(runs_.size()));
    openings_[k / 64] |= std::uint64_t{1} << (k % 64);
    runs_.push_back(run);
  }
  group_start_.push_back(static_cast<std::uint32_t>(runs_.size()));
  std::uint32_t groups = 0;
  for (std::size_t w = 0; w < openings_.size(); ++w) {
    groups_before_[w] = groups;
    groups += static_cast<std::uint32_t>(std::popcount(openings_[w]));
  }

  // A window of the shortest length whose last three bytes hash as the three bytes at
  // offset j of some original's first `shortest_` end j + 3 bytes into it: the window
  // may move by shortest_ - 3 - j. Unknown triples move it past themselves.
  shortest_ = originals_.back().size();  // longest first
  if (shortest_ >= kMinSkipLength) {
    auto shifts = std::make_shared<std::array<std::uint8_t, 1 << 16>>();
    shifts->fill(static_cast<std::uint8_t>(std::min<std::size_t>(shortest_ - 2, 255)));
    for (const std::string& o : originals_) {
      for (std::size_t j = 0; j + 3 <= shortest_; ++j) {
        std::uint8_t& shift = (*shifts)[triple(o, j)];
        shift = static_cast<std::uint8_t>(std::min<std::size_t>(shift, shortest_ - 3 - j));
      }
    }
    shifts_ = std::move(shifts);
  }
}

bool TextReplacer::empty() const { return originals_.empty(); }

const std::vector<std::string>& TextReplacer::originals() const { return originals_; }

bool TextReplacer::may_start(std::string_view text, std::size_t pos) const {
  if (short_original_ || pos + 4 > text.size()) return true;
  const std::size_t q = quad(text, pos);
  return (quads_[q / 64] >> (q % 64)) & 1U;
}

std::size_t TextReplacer::match_at(std::string_view text, std::size_t pos) const {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (!starts_[byte]) return originals_.size();
  if (pos + 1 < text.size()) {
    const std::size_t k = opening(text, pos);
    if (has_opening(k)) {
      const std::string_view rest = text.substr(pos);
      const std::size_t group = group_of(k);
      for (std::uint32_t g = group_start_[group]; g < group_start_[group + 1]; ++g) {
        const Run& run = runs_[g];
        if (run.size > rest.size()) continue;
        const std::string_view candidate = rest.substr(0, run.size);
        const auto first = originals_.begin() + run.first;
        const auto found = std::lower_bound(first, first + run.count, candidate,
                                            [](const std::string& o, std::string_view c) { return o < c; });
        if (found != first + run.count && *found == candidate) {
          return static_cast<std::size_t>(found - originals_.begin());
        }
      }
    }
  }
  return single_byte_[byte];
}

std::vector<TextReplacer::Match> TextReplacer::find_all(std::string_view text) const {
  std::vector<Match> matches;
  if (originals_.empty()) return matches;
  // With every original kMinSkipLength bytes or longer, the three bytes that end each
  // window of the shortest length tell how far the window can move before it could hold
  // the start of one: positions passed so start none (shifts_).
  const bool skips = shortest_ >= kMinSkipLength;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (skips) {
      if (pos + shortest_ > text.size()) break;
      if (const std::uint8_t shift = (*shifts_)[triple(text, pos + shortest_ - 3)]; shift != 0) {
        pos += shift;
        continue;
      }
    }
    // Most bytes start no original, and most of the rest are not followed by the first
    // bytes of one: they are passed over here, without a search.
    if (!starts_[static_cast<unsigned char>(text[pos])] || !may_start(text, pos)) {
      ++pos;
      continue;
    }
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

std::vector<TextReplacer::Match> TextReplacer::find_all_spaced(std::string_view text) const {
  const TextReplacer& keys = spaced_ ? *spaced_ : *this;
  std::vector<Match> matches;
  if (is_spaced_form(text)) {
    matches = keys.find_all(text);
  } else {
    std::vector<std::size_t> at;
    matches = keys.find_all(to_spaced_form(text, &at));
    // A match's end maps to where the byte after it begins, so a run of white space at
    // its end is taken whole.
    for (Match& m : matches) {
      m.begin = at[m.begin];
      m.end = at[m.end];
    }
  }
  if (spaced_) {
    for (Match& m : matches) {
      const std::string_view matched = text.substr(m.begin, m.end - m.begin);
      const std::size_t i = match_at(matched, 0);
      if (i < originals_.size() && originals_[i].size() == matched.size()) m.replacement = replacements_[i];
    }
  }
  return matches;
}

std::string TextReplacer::apply(std::string_view text) const { return apply(text, find_all(text)); }

std::string TextReplacer::apply(std::string_view text, const std::vector<Match>& matches) {
  std::string out;
  std::size_t copied = 0;
  for (const Match& m : matches) {
    out.append(text.substr(copied, m.begin - copied));
    out.append(m.replacement);
    copied = m.end;
  }
  out.append(text.substr(copied));
  return out;
}

bool TextReplacer::contains_any(std::string_view text) const {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (starts_[static_cast<unsigned char>(text[pos])] && match_at(text, pos) != originals_.size()) return true;
  }
  return false;
}

}  // namespace zerav
