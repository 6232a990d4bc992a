/*
 * Stores a CMap's maps as ranges of codes and answers lookups from them. While a CMap is read, the
 * add methods pass each range through one shared budget, number it in order of arrival and keep
 * text destinations in a common buffer. finish() must run before codes are looked up, since it
 * sorts the segments and removes overlaps, which the binary search relies on. A lookup then
 * computes the CID or text from the code's distance to its segment's base.
 */
#include "doc/pdf_cmap.h"

#include <algorithm>
#include <queue>

#include "doc/pdf_unicode.h"

namespace zerav {
namespace {

// Each byte has its own bounds, so a space is a box and not a numeric range: with <8140> to
// <9FFC>, 8230 is out because 30 is below 40.
bool holds(const PdfCodespace& space, const unsigned char* bytes) {
  for (std::size_t k = 0; k < space.bytes; ++k)
    if (bytes[k] < space.low[k] || bytes[k] > space.high[k]) return false;
  return true;
}

// Needs segments sorted by `low` and disjoint. The search finds the first one starting after
// `code`, so only the one before it can hold the code; a code in a gap fails the test against
// `high`.
template <class Segment>
const Segment* find_segment(const std::vector<Segment>& segments, std::uint32_t code) {
  auto it = std::upper_bound(segments.begin(), segments.end(), code,
                             [](std::uint32_t c, const Segment& s) { return c < s.low; });
  if (it == segments.begin()) return nullptr;
  --it;
  return code <= it->high ? &*it : nullptr;
}

// Sorts `segments` by code and cuts them so that none overlap, the later definition
// keeping the codes two share: a sweep over the starts with the live ranges in a heap.
template <class Segment>
void make_disjoint(std::vector<Segment>& segments) {
  std::sort(segments.begin(), segments.end(),
            [](const Segment& a, const Segment& b) { return a.low != b.low ? a.low < b.low : a.order < b.order; });
  bool overlap = false;
  // In sorted order, if any two segments overlap then some neighbours do, so comparing neighbours
  // is enough.
  for (std::size_t i = 1; i < segments.size() && !overlap; ++i) overlap = segments[i].low <= segments[i - 1].high;
  if (!overlap) return;

  // Puts the highest `order` on top, so the latest definition covering `pos` supplies the next
  // piece. The heap points into `segments`, which must not change during the sweep.
  auto earlier = [](const Segment* a, const Segment* b) { return a->order < b->order; };
  std::priority_queue<const Segment*, std::vector<const Segment*>, decltype(earlier)> live(earlier);
  std::vector<Segment> out;
  std::size_t i = 0;
  std::uint64_t pos = 0;
  while (i < segments.size() || !live.empty()) {
    if (live.empty()) pos = std::max<std::uint64_t>(pos, segments[i].low);
    while (i < segments.size() && segments[i].low <= pos) live.push(&segments[i++]);
    while (!live.empty() && live.top()->high < pos) live.pop();
    if (live.empty()) continue;
    // The copy keeps `base` and `value`, so a cut piece still counts from where its range began:
    // <08> to <20> stepping from a, cut to start at 0E, gives g there.
    Segment piece = *live.top();
    std::uint64_t end = piece.high;
    // The next start may belong to a later definition, so the piece stops just before it. Starts
    // up to `pos` are already in the heap, so the piece is never empty.
    if (i < segments.size()) end = std::min<std::uint64_t>(end, segments[i].low - std::uint64_t{1});
    piece.low = static_cast<std::uint32_t>(pos);
    piece.high = static_cast<std::uint32_t>(end);
    // Rejoins a range that was cut only because an earlier definition starts beneath it.
    if (!out.empty() && out.back().order == piece.order && std::uint64_t{out.back().high} + 1 == piece.low)
      out.back().high = piece.high;
    else
      out.push_back(piece);
    pos = end + 1;
  }
  segments = std::move(out);
}

}  // namespace

// Callers must build the segment after this call, as `high` changes in place: 0 to 0xFFFFFFFF
// spans 2^32 codes, hence the 64-bit sum, and comes back ending at 0xFFFF. `mappings_` never
// passes kMaxMappings, which keeps the subtraction from wrapping.
bool PdfCMap::admit(std::uint32_t low, std::uint32_t& high) {
  if (high < low) return false;
  std::uint64_t span = std::uint64_t{high} - low + 1;
  if (span > kMaxRangeCodes) span = kMaxRangeCodes, capped_ = true;
  if (mappings_ + span > kMaxMappings) span = kMaxMappings - mappings_, capped_ = true;
  if (span == 0) return false;
  high = static_cast<std::uint32_t>(low + span - 1);
  mappings_ += static_cast<std::uint32_t>(span);
  return true;
}

void PdfCMap::add_cids(std::uint32_t low, std::uint32_t high, std::uint32_t cid) {
  if (!admit(low, high)) return;
  cid_segments_.push_back({low, high, low, cid, order_++, Kind::kCid});
}

void PdfCMap::add_text_step(std::uint32_t low, std::uint32_t high, std::u16string_view dest) {
  if (!admit(low, high)) return;
  text_segments_.push_back({low, high, low, store_dest(dest), order_++, Kind::kTextStep});
}

void PdfCMap::add_text_list(std::uint32_t low, const std::vector<std::u16string>& dests) {
  if (dests.empty()) return;
  const std::uint64_t last = std::uint64_t{low} + dests.size() - 1;
  std::uint32_t high = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, UINT32_MAX));
  if (!admit(low, high)) return;
  // The entries must lie next to each other in `dests_`, since a lookup adds the code's offset to
  // this first index. Only those for admitted codes are stored.
  const auto first = static_cast<std::uint32_t>(dests_.size());
  for (std::size_t k = 0; k <= high - low; ++k) store_dest(dests[k]);
  text_segments_.push_back({low, high, low, first, order_++, Kind::kTextList});
}

std::uint32_t PdfCMap::store_dest(std::u16string_view dest) {
  dests_.push_back({static_cast<std::uint32_t>(dest_units_.size()), static_cast<std::uint32_t>(dest.size())});
  dest_units_ += dest;
  return static_cast<std::uint32_t>(dests_.size() - 1);
}

std::u16string_view PdfCMap::dest(std::uint32_t index) const {
  const Dest& d = dests_[index];
  return std::u16string_view(dest_units_).substr(d.offset, d.size);
}

void PdfCMap::finish() {
  make_disjoint(cid_segments_);
  make_disjoint(text_segments_);
}

std::size_t PdfCMap::code_length(std::string_view bytes) const {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t n = 1; n <= 4 && n <= bytes.size(); ++n)
    if (in_codespace(bytes.substr(0, n))) return n;
  std::size_t shortest = 4;
  for (const PdfCodespace& space : codespaces_) {
    if (b[0] >= space.low[0] && b[0] <= space.high[0]) return std::min<std::size_t>(space.bytes, bytes.size());
    shortest = std::min<std::size_t>(shortest, space.bytes);
  }
  return std::min(shortest, bytes.size());
}

bool PdfCMap::in_codespace(std::string_view code) const {
  const auto* b = reinterpret_cast<const unsigned char*>(code.data());
  return std::any_of(codespaces_.begin(), codespaces_.end(),
                     [&](const PdfCodespace& space) { return space.bytes == code.size() && holds(space, b); });
}

std::optional<std::string> PdfCMap::code_bytes(std::uint32_t code) const {
  for (std::size_t n = 1; n <= 4; ++n) {
    // Skips lengths too short for the value. Length 4 fits every code and is not tested, as
    // shifting 32 bits by 32 is undefined.
    if (n < 4 && code >> (8 * n) != 0) continue;
    std::string bytes(n, '\0');
    for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>(code >> (8 * (n - 1 - k)));
    if (in_codespace(bytes)) return bytes;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PdfCMap::cid(std::uint32_t code) const {
  const Segment* s = find_segment(cid_segments_, code);
  if (s == nullptr) return std::nullopt;
  return s->value + (code - s->base);
}

std::u16string PdfCMap::text_units(const Segment& s, std::uint32_t code) const {
  const std::uint32_t offset = code - s.base;
  if (s.kind == Kind::kTextList) return std::u16string(dest(s.value + offset));
  // The last unit counts up through the range, carrying into the ones before it.
  // A count past the first unit has nothing to show: empty, so unmapped.
  std::u16string units(dest(s.value));
  // A range has at most kMaxRangeCodes codes, so the offset fits in 16 bits and the carry passed
  // on is 0 or 1: <0041FFFF> raised by 1 becomes 0042 0000.
  std::uint32_t carry = offset;
  for (std::size_t k = units.size(); k-- > 0 && carry != 0;) {
    const std::uint32_t v = units[k] + carry;
    units[k] = static_cast<char16_t>(v & 0xFFFF);
    carry = v >> 16;
  }
  return carry == 0 ? units : std::u16string();
}

std::optional<std::string> PdfCMap::text(std::uint32_t code) const {
  const Segment* s = find_segment(text_segments_, code);
  if (s == nullptr) return std::nullopt;
  const std::u16string units = text_units(*s, code);
  if (units.empty()) return std::nullopt;
  return utf16_to_utf8(units);
}

std::map<char32_t, std::uint32_t> PdfCMap::codes_for(const std::set<char32_t>& wanted,
                                                     const std::function<bool(std::uint32_t)>& usable) const {
  std::map<char32_t, std::uint32_t> found;
  // `usable` is asked only about a code that would improve the entry.
  auto offer = [&](char32_t c, std::uint32_t code) {
    const auto it = found.find(c);
    if ((it == found.end() || code < it->second) && usable(code)) found[c] = code;
  };
  std::vector<std::pair<std::u16string, char32_t>> wanted_units;
  for (char32_t c : wanted) {
    wanted_units.emplace_back(std::u16string(), c);
    append_utf16(wanted_units.back().first, c);
  }
  std::map<std::u16string, char32_t, std::less<>> by_units(wanted_units.begin(), wanted_units.end());

  for (const Segment& s : text_segments_) {
    if (s.kind == Kind::kTextList) {
      // The counter has 64 bits so that the loop ends even when `high` is 0xFFFFFFFF.
      for (std::uint64_t code = s.low; code <= s.high; ++code) {
        const auto it = by_units.find(dest(s.value + static_cast<std::uint32_t>(code - s.base)));
        if (it != by_units.end()) offer(it->second, static_cast<std::uint32_t>(code));
      }
      continue;
    }
    // Which code of the range shows the character: same units but the last, which is
    // the base's last unit plus the code's offset in the range.
    const std::u16string_view d = dest(s.value);
    if (d.empty()) continue;
    for (const auto& [u, c] : wanted_units) {
      if (u.size() != d.size() || u.back() < d.back() || u.substr(0, u.size() - 1) != d.substr(0, d.size() - 1))
        continue;
      // The range check matters for cut segments: if <08> to <20> steps from a but 0C and 0D were
      // redefined, e computes to 0C, which lies in neither remaining piece.
      const std::uint64_t code = std::uint64_t{s.base} + (u.back() - d.back());
      if (code >= s.low && code <= s.high) offer(c, static_cast<std::uint32_t>(code));
    }
  }
  return found;
}

}  // namespace zerav
