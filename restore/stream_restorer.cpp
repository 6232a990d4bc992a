#include "restore/stream_restorer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "shared/utf8.h"

namespace zerav {
namespace {

// Replacements this long are found through their first four bytes; shorter ones whole.
constexpr std::size_t kLong = 4;
// Bytes of a replacement that its member keys hold, from kLong on.
constexpr std::size_t kKeyed = kLong + 16;
// The filter has about this many bits per replacement once rebuilt (each sets two), and
// is rebuilt when the replacements marked since (removed ones included) pass one in
// kFilterFill of its bits.
constexpr std::size_t kFilterBitsPerFake = 64;
constexpr std::size_t kFilterFill = 16;
constexpr std::size_t kMinFilterBits = 4096;
constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15u;  // spreads keys over a table
// Two multipliers per length of opening: the first screens, the second confirms; and
// openings of different lengths fall apart.
constexpr std::uint64_t kScreen[5] = {0, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u, 0xD6E8FEB86659FD93u,
                                      0x9E3779B97F4A7C15u};
constexpr std::uint64_t kConfirm[5] = {0, 0x27D4EB2F165667C5u, 0x94D049BB133111EBu, 0xBF58476D1CE4E5B9u,
                                       0xFF51AFD7ED558CCDu};
constexpr std::uint64_t kHighBits = 0x8080808080808080u;
// A bucket this large also puts its members in exact_, until it is smaller than
// kExactUntil; exact lookups serve when its members have at most kExactLengths lengths.
constexpr std::uint32_t kExactFrom = 16;
constexpr std::uint32_t kExactUntil = 8;
constexpr int kExactLengths = 4;  // lengths, at most
// A bucket this small is read member by member when the text is longer than all of them.
constexpr std::uint32_t kScanned = 8;

// The bits of the two member keys that hold bytes 4 to L-1 of a replacement L bytes long.
struct KeyMasks {
  std::uint64_t key[kKeyed + 1];
  std::uint64_t next[kKeyed + 1];
};
constexpr KeyMasks kKeyMasks = [] {
  KeyMasks masks{};
  for (std::size_t length = kLong; length <= kKeyed; ++length) {
    const std::size_t in_key = std::min<std::size_t>(length - kLong, 8);
    const std::size_t in_next = length - kLong - in_key;
    masks.key[length] = in_key == 0 ? 0 : ~std::uint64_t{0} << (64 - 8 * in_key);
    masks.next[length] = in_next == 0 ? 0 : ~std::uint64_t{0} << (64 - 8 * in_next);
  }
  return masks;
}();

std::size_t char_length(std::string_view text, std::size_t pos) {
  return std::min(utf8_sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
}

// Four bytes, the first in the lowest bits whatever the machine's byte order.
std::uint32_t load_opening(const char* bytes) {
  std::uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Eight bytes, the first in the lowest bits.
std::uint64_t load_block(const char* bytes) {
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// The first `length` (1 to 3) bytes of `s` with the length in the top byte: never 0.
std::uint32_t short_code(std::string_view s, std::size_t length) {
  std::uint32_t code = static_cast<std::uint32_t>(length) << 24;
  for (std::size_t i = 0; i < length; ++i) {
    code |= std::uint32_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return code;
}

// A hash of the `length` bytes at `bytes`, of which `readable` may be read; never 0.
std::uint64_t exact_hash(const char* bytes, std::size_t length, std::size_t readable) {
  auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * kMix;
    return h ^ (h >> 32);
  };
  std::uint64_t h = kMix * (length + 1);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) h = mix(h, load_block(bytes + i));
  if (const std::size_t left = length - i; left > 0) {
    std::uint64_t word;
    if (readable >= i + 8) {
      word = load_block(bytes + i);
    } else {
      char tail[8] = {};
      std::memcpy(tail, bytes + i, left);
      word = load_block(tail);
    }
    h = mix(h, word & ((std::uint64_t{1} << (8 * left)) - 1));
  }
  return h | 1;
}

// How many bytes `a` and `b` have in common at their start, up to `size`.
[[gnu::always_inline]] inline std::size_t common_prefix(const char* a, const char* b, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(x ^ y)
                                                                 : std::countl_zero(x ^ y);
      return i + static_cast<std::size_t>(bit / 8);
    }
  }
  while (i < size && a[i] == b[i]) ++i;
  return i;
}

// The bytes `a` and `b` agree on from the start; both begin with the same four bytes.
[[gnu::always_inline]] inline std::size_t agreed(std::string_view a, std::string_view b) {
  return kLong + common_prefix(a.data() + kLong, b.data() + kLong, std::min(a.size(), b.size()) - kLong);
}

// Eight bytes of `text` from `from` on, the first in the highest bits and absent ones 0.
std::uint64_t big_endian_word(std::string_view text, std::size_t from) {
  std::uint64_t word = 0;
  if (text.size() >= from + 8) {
    std::memcpy(&word, text.data() + from, 8);
  } else if (text.size() > from) {
    std::memcpy(&word, text.data() + from, text.size() - from);
  }
  return std::endian::native == std::endian::little ? std::byteswap(word) : word;
}

// For eight ASCII bytes: the high bit of byte k set when byte k lies in [low, high],
// worked out on all eight at once. `above` and `below` are kOnes times 128 - low and
// 128 + high (0 < low <= high < 0x80).
constexpr std::uint64_t kOnes = 0x0101010101010101u;
std::uint64_t ascii_in_range(std::uint64_t block, std::uint64_t above, std::uint64_t below) {
  const std::uint64_t low7 = block & (kOnes * 127);
  return (low7 + above) & (below - low7) & ~block & kHighBits;
}

// Whether `bits` has at most `most` bits set (std::popcount is a library call without
// the POPCNT instruction, which the x86-64 baseline lacks).
bool at_most_bits(std::uint32_t bits, int most) {
  for (; most > 0 && bits != 0; --most) bits &= bits - 1;
  return bits == 0;
}

// Bit k set when the high bit of byte k is.
unsigned high_bits(std::uint64_t bytes) {
  return static_cast<unsigned>(((bytes >> 7) * 0x0102040810204080u) >> 56);
}

// Whether bit `bit` of `word` is set.
bool bit_set(std::uint64_t word, std::uint64_t bit) { return ((word >> (bit % 64)) & 1) != 0; }

// Copies `s` to `out` and returns the end; short pieces, the usual ones, without a call.
[[gnu::always_inline]] inline char* put(char* out, std::string_view s) {
  const std::size_t n = s.size();
  const char* from = s.data();
  if (n > 16) {
    std::memcpy(out, from, n);
  } else if (n >= 8) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n > 0) {
    out[0] = from[0];
    out[n / 2] = from[n / 2];
    out[n - 1] = from[n - 1];
  }
  return out + n;
}

}  // namespace

// ---- Table ----

template <typename Slot>
std::size_t ReplacementIndex::Table<Slot>::home(std::uint64_t key) const {
  return static_cast<std::size_t>((key * kMix) >> shift_);
}

template <typename Slot>
const Slot* ReplacementIndex::Table<Slot>::find(std::uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.empty()) return nullptr;
    if (s.key() == key) return &s;
  }
}

template <typename Slot>
Slot& ReplacementIndex::Table<Slot>::get(std::uint64_t key) {
  if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(8, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.empty()) {
      s = Slot::make(key);
      ++used_;
      return s;
    }
    if (s.key() == key) return s;
  }
}

// The slots after a hole that could sit in it move back, so that no probe meets a gap
// before its key; pointers into the table are stale afterwards.
template <typename Slot>
void ReplacementIndex::Table<Slot>::erase(Slot* slot) {
  const std::size_t mask = slots_.size() - 1;
  auto hole = static_cast<std::size_t>(slot - slots_.data());
  for (std::size_t j = (hole + 1) & mask; !slots_[j].empty(); j = (j + 1) & mask) {
    if (((j - home(slots_[j].key())) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  --used_;
  if (used_ == 0) {
    clear();
  } else if (used_ * 8 < slots_.size() && slots_.size() > 8) {
    rehash(slots_.size() / 2);
  }
}

template <typename Slot>
void ReplacementIndex::Table<Slot>::rehash(std::size_t size) {
  std::vector<Slot> old(size);
  old.swap(slots_);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  const std::size_t mask = size - 1;
  for (const Slot& s : old) {
    if (s.empty()) continue;
    std::size_t i = home(s.key());
    while (!slots_[i].empty()) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// ---- ReplacementIndex: members of buckets ----

inline ReplacementIndex::Member ReplacementIndex::member_of(std::string_view text) {
  return {big_endian_word(text, kLong), big_endian_word(text, kLong + 8), 0,
          static_cast<std::uint32_t>(text.size())};
}

// The first member of `b` (two or more) that is not below `text` in byte order, found
// by halving without branches on the outcome, which a search among look-alikes would
// mispredict half the time; only equal keys need the bytes.
std::size_t ReplacementIndex::lower_bound(const Bucket& b, std::string_view text, const Member& key) const {
  const Member* m = members(b);
  auto below = [&](const Member& member) -> std::size_t {
    std::size_t lower = (member.key < key.key) | ((member.key == key.key) & (member.next < key.next));
    if (member.key == key.key && member.next == key.next) [[unlikely]] {
      lower = fake(member.id).compare(text) < 0;
    }
    return lower;
  };
  const Member* base = m;
  for (std::size_t n = b.count; n > 1;) {
    const std::size_t half = n / 2;
    base += half & (0 - below(base[half]));
    n -= half;
  }
  return static_cast<std::size_t>(base - m) + below(*base);
}

// How many bytes `member` and `text` (`key` is its member) agree on from the start.
inline std::size_t ReplacementIndex::agreed_with(const Member& member, std::string_view text,
                                                const Member& key) const {
  std::size_t same;
  if (const std::uint64_t x = member.key ^ key.key; x != 0) {
    same = kLong + static_cast<std::size_t>(std::countl_zero(x) / 8);
  } else if (const std::uint64_t y = member.next ^ key.next; y != 0) {
    same = kLong + 8 + static_cast<std::size_t>(std::countl_zero(y) / 8);
  } else {
    same = kKeyed;
    if (member.length > kKeyed && text.size() > kKeyed) {
      const std::string_view fake = this->fake(member.id);
      same += common_prefix(fake.data() + kKeyed, text.data() + kKeyed,
                            std::min(fake.size(), text.size()) - kKeyed);
    }
  }
  return std::min({same, std::size_t{member.length}, text.size()});
}

// From `fake` up its chain of beginnings, the first one no longer than `agreed` bytes.
std::int32_t ReplacementIndex::longest_within(std::int32_t fake, std::size_t agreed) const {
  while (fake != kNone && fakes_[static_cast<std::size_t>(fake)].length > agreed) {
    fake = fakes_[static_cast<std::size_t>(fake)].parent;
  }
  return fake;
}

std::uint32_t ReplacementIndex::take_members(std::uint32_t count) {
  const auto at = static_cast<std::uint32_t>(members_.size());
  members_.resize(members_.size() + count);
  return at;
}

// ---- ReplacementIndex: exact buckets ----

std::uint32_t ReplacementIndex::length_bit(std::size_t length) {
  return std::uint32_t{1} << std::min<std::size_t>(length - kLong, kLongerBit);
}

void ReplacementIndex::add_exact(std::uint32_t id) {
  const std::string_view fake = this->fake(id);
  Exact& e = exact_.get(exact_hash(fake.data(), fake.size(), fake.size()));
  if (e.id != kNoId && e.id != id) exact_collided_ = true;
  e.id = id;
}

void ReplacementIndex::remove_exact(std::uint32_t id) {
  const std::string_view fake = this->fake(id);
  Exact* e = exact_.find(exact_hash(fake.data(), fake.size(), fake.size()));
  if (e != nullptr && e->id == id) exact_.erase(e);
}

void ReplacementIndex::index_exactly(Bucket& b, bool on) {
  for (std::uint32_t i = 0; i < b.count; ++i) {
    if (on) {
      add_exact(members(b)[i].id);
    } else {
      remove_exact(members(b)[i].id);
    }
  }
  b.lengths = on ? b.lengths | (std::uint32_t{1} << kExactBit) : b.lengths & ~(std::uint32_t{1} << kExactBit);
}

// The longest member of an exact bucket that `rest` (longer than all of them) begins
// with: one lookup for each length, longest first.
std::int32_t ReplacementIndex::longest_exact(const Bucket& b, std::string_view rest) const {
  for (std::uint32_t lengths = b.lengths & ~(std::uint32_t{1} << kExactBit); lengths != 0;) {
    const int top = 31 - std::countl_zero(lengths);
    lengths &= ~(std::uint32_t{1} << top);
    const std::size_t length = kLong + static_cast<std::size_t>(top);
    const Exact* e = exact_.find(exact_hash(rest.data(), length, rest.size()));
    if (e == nullptr) continue;
    const std::string_view fake = this->fake(e->id);
    if (fake.size() == length && common_prefix(fake.data(), rest.data(), length) == length) {
      return static_cast<std::int32_t>(e->id);
    }
  }
  return kNone;
}

// ---- ReplacementIndex: changes ----

std::uint32_t ReplacementIndex::new_id(std::string_view fake) {
  std::uint32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(fakes_.size());
    fakes_.emplace_back();
  }
  fakes_[id] =
      Fake{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(fake.size()), kNone};
  bytes_.append(fake);
  ++live_;
  longest_ = std::max(longest_, fake.size());
  return id;
}

std::uint32_t ReplacementIndex::add(std::string_view fake) {
  const std::uint32_t id = new_id(fake);
  if (fake.size() >= kLong) {
    add_long(id);
  } else {
    add_short(id);
  }
  count_beginnings(this->fake(id), +1);
  if (filter_.empty() || (filter_marks_ + 1) * kFilterFill > filter_.size() * 64) {
    rebuild_filter();
  } else {
    mark(id);
  }
  return id;
}

void ReplacementIndex::remove(std::uint32_t id) {
  const std::string_view fake = this->fake(id);
  if (fake.size() >= kLong) {
    remove_long(id);
  } else {
    Short* s = shorts_.find(short_code(fake, fake.size()));
    s->fake = kNone;
    --short_count_[fake.size()];
    if (s->continuations == 0) shorts_.erase(s);
  }
  count_beginnings(fake, -1);
  dead_bytes_ += fake.size();
  fakes_[id] = Fake{};
  free_ids_.push_back(id);
  if (--live_ == 0) {
    clear();
    return;
  }
  compact();
  if (filter_.size() * 64 > kMinFilterBits && live_ * kFilterBitsPerFake * 4 < filter_.size() * 64) {
    rebuild_filter();
  }
}

void ReplacementIndex::add_short(std::uint32_t id) {
  const std::string_view fake = this->fake(id);
  shorts_.get(short_code(fake, fake.size())).fake = static_cast<std::int32_t>(id);
  ++short_count_[fake.size()];
}

// Counts `fake` as a continuation of each of its first one to three bytes.
void ReplacementIndex::count_beginnings(std::string_view fake, int delta) {
  for (std::size_t length = 1; length < std::min(fake.size(), kLong); ++length) {
    const std::uint32_t code = short_code(fake, length);
    if (delta > 0) {
      ++shorts_.get(code).continuations;
      continue;
    }
    Short* s = shorts_.find(code);
    if (--s->continuations == 0 && s->fake == kNone) shorts_.erase(s);
  }
}

// The members of a bucket are in byte order, so the replacements that a new one begins
// follow it, and the longest one that begins it is up the chain of the one before it.
void ReplacementIndex::add_long(std::uint32_t id) {
  const std::string_view fake = this->fake(id);
  const std::uint32_t opening = load_opening(fake.data());
  Bucket* b = buckets_.find(opening);
  if (b == nullptr) {
    Bucket& created = buckets_.get(opening);
    created.first = id;
    created.lengths = length_bit(fake.size());
    return;
  }
  b->lengths |= length_bit(fake.size());
  if (b->count == 1) {
    const std::uint32_t other = b->first;
    b->first = take_members(capacity(2));
    members_[b->first] = member_of(this->fake(other));
    members_[b->first].id = other;
  } else if (b->count == capacity(b->count)) {
    const std::uint32_t at = take_members(capacity(b->count + 1));
    std::copy_n(members_.begin() + b->first, b->count, members_.begin() + at);
    dead_members_ += capacity(b->count);
    b->first = at;
  }
  Member* m = members(*b);
  Member key = member_of(fake);
  key.id = id;
  const std::size_t pos = lower_bound(*b, fake, key);
  if (pos > 0) {
    fakes_[id].parent =
        longest_within(static_cast<std::int32_t>(m[pos - 1].id), agreed_with(m[pos - 1], fake, key));
  }
  std::copy_backward(m + pos, m + b->count, m + b->count + 1);
  m[pos] = key;
  ++b->count;
  for (std::size_t j = pos + 1; j < b->count && this->fake(m[j].id).starts_with(fake); ++j) {
    Fake& longer = fakes_[m[j].id];
    if (longer.parent == kNone || fakes_[static_cast<std::size_t>(longer.parent)].length < fake.size()) {
      longer.parent = static_cast<std::int32_t>(id);
    }
  }
  if (b->exact()) {
    add_exact(id);
  } else if (b->count >= kExactFrom) {
    index_exactly(*b, true);
  }
}

void ReplacementIndex::remove_long(std::uint32_t id) {
  const std::string_view fake = this->fake(id);
  Bucket* b = buckets_.find(load_opening(fake.data()));
  if (b->count == 1) {
    buckets_.erase(b);
    return;
  }
  if (b->exact()) remove_exact(id);
  Member* m = members(*b);
  const std::size_t pos = lower_bound(*b, fake, member_of(fake));
  const std::int32_t up = fakes_[id].parent;
  for (std::size_t j = pos + 1; j < b->count && this->fake(m[j].id).starts_with(fake); ++j) {
    if (fakes_[m[j].id].parent == static_cast<std::int32_t>(id)) fakes_[m[j].id].parent = up;
  }
  std::copy(m + pos + 1, m + b->count, m + pos);
  const std::uint32_t room = capacity(b->count);
  --b->count;
  b->lengths &= std::uint32_t{1} << kExactBit;
  for (std::uint32_t i = 0; i < b->count; ++i) b->lengths |= length_bit(m[i].length);
  if (b->exact() && b->count < kExactUntil) index_exactly(*b, false);
  if (b->count == 1) {
    b->first = m[0].id;
    dead_members_ += room;
  } else if (capacity(b->count) < room) {
    dead_members_ += room - capacity(b->count);  // the room left over stays unused
  }
}

// Once half of the bytes or of the member slots are left over from removals and
// growth, the rest moves together.
void ReplacementIndex::compact() {
  if (dead_bytes_ > 4096 && dead_bytes_ * 2 > bytes_.size()) {
    std::string packed;
    packed.reserve(bytes_.size() - dead_bytes_);
    for (Fake& f : fakes_) {
      if (f.length == 0) continue;
      const auto offset = static_cast<std::uint32_t>(packed.size());
      packed.append(bytes_, f.offset, f.length);
      f.offset = offset;
    }
    bytes_ = std::move(packed);
    dead_bytes_ = 0;
  }
  if (dead_members_ > 1024 && dead_members_ * 2 > members_.size()) {
    std::vector<Member> packed;
    packed.reserve(members_.size() - dead_members_);
    for (Bucket& b : buckets_.slots()) {
      if (b.count < 2) continue;
      const auto first = static_cast<std::uint32_t>(packed.size());
      packed.insert(packed.end(), members_.begin() + b.first, members_.begin() + b.first + capacity(b.count));
      b.first = first;
    }
    members_ = std::move(packed);
    dead_members_ = 0;
  }
}

void ReplacementIndex::clear() {
  bytes_ = {};
  fakes_ = {};
  free_ids_ = {};
  live_ = 0;
  dead_bytes_ = 0;
  longest_ = 0;
  buckets_.clear();
  members_ = {};
  dead_members_ = 0;
  shorts_.clear();
  short_count_ = {};
  exact_.clear();
  exact_collided_ = false;
  filter_ = {};
  filter_mask_ = 0;
  filter_marks_ = 0;
  short_starts_ = {};
  short_ascii_low_ = 0xFF;
  short_ascii_high_ = 0;
  starts_ = {};
}

// Each bucket is sorted once and its chains of beginnings found with one stack, instead
// of inserting the replacements one by one.
void ReplacementIndex::assign(std::span<const std::string_view> fakes) {
  clear();
  if (fakes.empty()) return;
  std::size_t bytes = 0;
  for (std::string_view fake : fakes) bytes += fake.size();
  bytes_.reserve(bytes);
  fakes_.reserve(fakes.size());
  for (std::string_view fake : fakes) {
    const std::uint32_t id = new_id(fake);
    count_beginnings(fake, +1);
    if (fake.size() < kLong) {
      add_short(id);
    } else if (Bucket* b = buckets_.find(load_opening(fake.data()))) {
      ++b->count;
    } else {
      buckets_.get(load_opening(fake.data())).first = id;
    }
  }
  for (Bucket& b : buckets_.slots()) {
    if (b.count < 2) continue;
    b.first = take_members(capacity(b.count));
    b.lengths = 0;  // counts the members placed, until all are
  }
  for (std::uint32_t id = 0; id < fakes_.size(); ++id) {
    const std::string_view fake = this->fake(id);
    if (fake.size() < kLong) continue;
    Bucket* b = buckets_.find(load_opening(fake.data()));
    if (b->count < 2) continue;
    Member& member = members_[b->first + b->lengths++];
    member = member_of(fake);
    member.id = id;
  }
  std::vector<std::uint32_t> beginnings;
  for (const Bucket& b : buckets_.slots()) {
    if (b.count < 2) continue;
    Member* m = members(b);
    std::sort(m, m + b.count, [this](const Member& x, const Member& y) {
      if (x.key != y.key) return x.key < y.key;
      return x.next != y.next ? x.next < y.next : fake(x.id) < fake(y.id);
    });
    beginnings.clear();
    for (std::uint32_t i = 0; i < b.count; ++i) {
      const std::string_view fake = this->fake(m[i].id);
      while (!beginnings.empty() && !fake.starts_with(this->fake(beginnings.back()))) beginnings.pop_back();
      fakes_[m[i].id].parent = beginnings.empty() ? kNone : static_cast<std::int32_t>(beginnings.back());
      beginnings.push_back(m[i].id);
    }
  }
  for (Bucket& b : buckets_.slots()) {
    if (b.count == 0) continue;
    b.lengths = 0;
    if (b.count == 1) {
      b.lengths = length_bit(fakes_[b.first].length);
      continue;
    }
    for (std::uint32_t i = 0; i < b.count; ++i) b.lengths |= length_bit(members(b)[i].length);
    if (b.count >= kExactFrom) index_exactly(b, true);
  }
  rebuild_filter();
}

std::int32_t ReplacementIndex::find(std::string_view fake) const {
  if (fake.empty() || live_ == 0) return kNone;
  if (fake.size() < kLong) {
    const Short* s = shorts_.find(short_code(fake, fake.size()));
    return s != nullptr ? s->fake : kNone;
  }
  const Bucket* b = buckets_.find(load_opening(fake.data()));
  if (b == nullptr) return kNone;
  if (b->count == 1) return this->fake(b->first) == fake ? static_cast<std::int32_t>(b->first) : kNone;
  const std::size_t pos = lower_bound(*b, fake, member_of(fake));
  if (pos == b->count || this->fake(members(*b)[pos].id) != fake) return kNone;
  return static_cast<std::int32_t>(members(*b)[pos].id);
}

std::vector<std::string> ReplacementIndex::in_matching_order() const {
  std::vector<std::string> fakes;
  fakes.reserve(live_);
  for (std::uint32_t id = 0; id < fakes_.size(); ++id) {
    if (fakes_[id].length != 0) fakes.emplace_back(fake(id));
  }
  std::sort(fakes.begin(), fakes.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  return fakes;
}

// ---- ReplacementIndex: the filter ----

// The high half of the product picks the bit; it mixes every byte of the opening.
inline bool ReplacementIndex::filter_test(std::uint32_t opening, std::uint64_t multiplier) const {
  const std::uint64_t bit = static_cast<std::uint32_t>((opening * multiplier) >> 32) & filter_mask_;
  return bit_set(filter_[bit / 64], bit);
}

void ReplacementIndex::filter_set(std::uint32_t opening, std::uint64_t multiplier) {
  const auto bit = static_cast<std::uint32_t>((opening * multiplier) >> 32) & filter_mask_;
  filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void ReplacementIndex::mark(std::uint32_t id) {
  const std::string_view fake = this->fake(id);
  const auto start = static_cast<unsigned char>(fake[0]);
  starts_[start / 64] |= std::uint64_t{1} << (start % 64);
  ++filter_marks_;
  const std::size_t length = std::min(fake.size(), kLong);
  const std::uint32_t opening =
      length == kLong ? load_opening(fake.data()) : short_code(fake, length) & 0xFFFFFFu;
  filter_set(opening, kScreen[length]);
  filter_set(opening, kConfirm[length]);
  if (length == kLong) return;
  if (short_starts_.empty()) short_starts_.assign(256, 0);
  short_starts_[start] = 1;
  if (start < 0x80) {
    short_ascii_low_ = std::min(short_ascii_low_, start);
    short_ascii_high_ = std::max(short_ascii_high_, start);
  }
}

void ReplacementIndex::rebuild_filter() {
  filter_ = {};
  filter_mask_ = 0;
  filter_marks_ = 0;
  short_starts_ = {};
  short_ascii_low_ = 0xFF;
  short_ascii_high_ = 0;
  starts_ = {};
  if (live_ == 0) return;
  const std::size_t bits = std::bit_ceil(std::max(kMinFilterBits, live_ * kFilterBitsPerFake));
  filter_.assign(bits / 64, 0);
  filter_mask_ = static_cast<std::uint32_t>(bits - 1);
  for (std::uint32_t id = 0; id < fakes_.size(); ++id) {
    if (fakes_[id].length != 0) mark(id);
  }
}

// Bit k set when the four bytes at `at + k` have their screening mark, for k below 8.
unsigned ReplacementIndex::screen_block(const char* at) const {
  const std::uint64_t* words = filter_.data();
  unsigned hits = 0;
  for (unsigned k = 0; k < 8; ++k) {
    const std::uint64_t bit =
        static_cast<std::uint32_t>((load_opening(at + k) * kScreen[kLong]) >> 32) & filter_mask_;
    hits |= static_cast<unsigned>((words[bit / 64] >> (bit % 64)) & 1) << k;
  }
  return hits;
}

// kShortLengths has bit L-1 set when some replacement is L bytes long (L < 4).
template <unsigned kShortLengths>
bool ReplacementIndex::short_marked(const char* at) const {
  const std::uint32_t quad = load_opening(at);
  auto marked = [&](std::uint32_t opening, std::size_t length) {
    return filter_test(opening, kScreen[length]) && filter_test(opening, kConfirm[length]);
  };
  bool hit = false;
  if constexpr ((kShortLengths & 4u) != 0) hit = hit || marked(quad & 0xFFFFFFu, 3);
  if constexpr ((kShortLengths & 2u) != 0) hit = hit || marked(quad & 0xFFFFu, 2);
  if constexpr ((kShortLengths & 1u) != 0) hit = hit || marked(quad & 0xFFu, 1);
  return hit;
}

// A position is screened by its four bytes, and, with short replacements about, by
// whether its byte begins one (in a run of ASCII, whether it lies between the lowest and
// the highest that do); it passes when the opening of some length has both its marks.
// Runs of ASCII are screened eight positions at a time, up to their first other byte.
template <unsigned kShortLengths>
[[gnu::always_inline]] inline std::size_t ReplacementIndex::skip(std::string_view text,
                                                                 std::size_t pos) const {
  const char* data = text.data();
  const std::size_t size = text.size();
  const std::uint8_t* short_starts = short_starts_.data();
  // Where short replacements begin with ASCII bytes, their range (0 everywhere: none).
  std::uint64_t above = 0;
  std::uint64_t below = 0;
  if (kShortLengths != 0 && short_ascii_low_ <= short_ascii_high_) {
    const unsigned low = std::max(1u, unsigned{short_ascii_low_});  // 0 has no byte below it
    above = kOnes * (128 - low);
    below = kOnes * (128 + unsigned{short_ascii_high_});
  }
  auto passes = [&](std::size_t at) {
    const std::uint32_t quad = load_opening(data + at);
    if (filter_test(quad, kScreen[kLong]) && filter_test(quad, kConfirm[kLong])) return true;
    if constexpr (kShortLengths == 0) {
      return false;
    } else {
      return short_starts[static_cast<unsigned char>(data[at])] != 0 &&
             short_marked<kShortLengths>(data + at);
    }
  };
  auto alone = [&](std::size_t at) {
    bool screened = filter_test(load_opening(data + at), kScreen[kLong]);
    if constexpr (kShortLengths != 0)
      screened = screened || short_starts[static_cast<unsigned char>(data[at])] != 0;
    return screened && passes(at);
  };
  // Eight positions need eleven bytes.
  while (pos + 11 <= size) {
    const std::uint64_t block = load_block(data + pos);
    const std::uint64_t high = block & kHighBits;
    const unsigned ascii = high == 0 ? 8u : static_cast<unsigned>(std::countr_zero(high)) / 8;
    if (ascii == 0) {
      if (alone(pos)) return pos;
      pos += char_length(text, pos);
      continue;
    }
    unsigned hits = screen_block(data + pos);
    if constexpr (kShortLengths != 0) {
      if (const std::uint64_t in = ascii_in_range(block, above, below); in != 0) hits |= high_bits(in);
      if (short_ascii_low_ == 0) hits = 0xFFu;  // NUL begins one: every byte might
    }
    hits &= (1u << ascii) - 1;
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t at = pos + static_cast<std::size_t>(std::countr_zero(hits));
      if (passes(at)) return at;
    }
    pos += ascii;
  }
  while (pos + 4 <= size) {
    if (alone(pos)) return pos;
    pos += char_length(text, pos);
  }
  return std::min(pos, size);
}

template <unsigned kShortLengths>
std::size_t ReplacementIndex::find_all_with(std::string_view text, std::vector<Found>& found) const {
  std::size_t pos = 0;
  while ((pos = skip<kShortLengths>(text, pos)) < text.size()) {
    const Verdict verdict = decide(text.substr(pos));
    if (verdict.hold) return pos;
    if (verdict.longest == kNone) {
      pos += char_length(text, pos);
      continue;
    }
    const auto fake = static_cast<std::uint32_t>(verdict.longest);
    found.push_back({pos, fake});
    pos += fakes_[fake].length;
  }
  return text.size();
}

std::size_t ReplacementIndex::find_all(std::string_view text, std::vector<Found>& found) const {
  if (live_ == 0) return text.size();
  const unsigned lengths = (short_count_[1] != 0 ? 1u : 0u) | (short_count_[2] != 0 ? 2u : 0u) |
                           (short_count_[3] != 0 ? 4u : 0u);
  switch (lengths) {
    case 0: return find_all_with<0>(text, found);
    case 1: return find_all_with<1>(text, found);
    case 2: return find_all_with<2>(text, found);
    case 3: return find_all_with<3>(text, found);
    case 4: return find_all_with<4>(text, found);
    case 5: return find_all_with<5>(text, found);
    case 6: return find_all_with<6>(text, found);
    default: return find_all_with<7>(text, found);
  }
}

// ---- ReplacementIndex: the decision at one position ----

// Within one bucket of two or more: the members that `rest` begins with are the chain of beginnings of
// the last member not above it (cut where they stop agreeing); the members that begin
// with `rest` follow right after it, and there are none when `rest` is longer than every
// member. Then a small bucket is read whole, and a large one of few lengths is asked
// once a length.
ReplacementIndex::Verdict ReplacementIndex::decide_long(const Bucket& b, std::string_view rest) const {
  const std::uint32_t length_bits = b.lengths & ~(std::uint32_t{1} << kExactBit);
  const bool some_longer = (length_bits >> kLongerBit) != 0;
  const std::size_t longest_member =
      some_longer ? longest_ : kLong + static_cast<std::size_t>(31 - std::countl_zero(length_bits));
  if (rest.size() > longest_member) {
    // No member can hold `rest`: only the longest one it begins with is wanted.
    if (b.count <= kScanned) {
      // Every member that `rest` begins with; in byte order the longest comes last.
      const Member key = member_of(rest);
      std::int32_t longest = kNone;
      for (const Member* m = members(b); m != members(b) + b.count; ++m) {
        bool begins;
        if (m->length <= kKeyed) {
          begins = (((m->key ^ key.key) & kKeyMasks.key[m->length]) |
                    ((m->next ^ key.next) & kKeyMasks.next[m->length])) == 0;
        } else {
          begins = m->key == key.key && m->next == key.next &&
                   common_prefix(fake(m->id).data() + kKeyed, rest.data() + kKeyed, m->length - kKeyed) ==
                       m->length - kKeyed;
        }
        longest = begins ? static_cast<std::int32_t>(m->id) : longest;
      }
      return {false, longest};
    }
    if (b.exact() && !some_longer && !exact_collided_ && at_most_bits(length_bits, kExactLengths)) {
      return {false, longest_exact(b, rest)};
    }
  }
  const Member* m = members(b);
  const Member key = member_of(rest);
  const std::size_t pos = lower_bound(b, rest, key);
  if (rest.size() <= longest_member && pos < b.count) {
    const std::string_view fake = this->fake(m[pos].id);
    if (fake.starts_with(rest)) {
      if (fake.size() > rest.size()) return {true, longest_within(fakes_[m[pos].id].parent, rest.size())};
      return {pos + 1 < b.count && this->fake(m[pos + 1].id).starts_with(rest), static_cast<std::int32_t>(m[pos].id)};
    }
  }
  if (pos == 0) return {false, kNone};
  const Member& before = m[pos - 1];
  const std::size_t same = agreed_with(before, rest, key);
  return {false, same == before.length ? static_cast<std::int32_t>(before.id)
                                       : longest_within(fakes_[before.id].parent, same)};
}

// A longer replacement that could still complete outranks a complete shorter one, so
// `hold` is worked out whatever the match; one that `rest` already contradicts does not
// count. Replacements of four bytes or more are all longer than the short ones. (The
// verdict is put together at each return, not field by field: a result assembled in
// memory and read back whole stalls the load.)
ReplacementIndex::Verdict ReplacementIndex::decide(std::string_view rest) const {
  const std::size_t n = rest.size();
  const auto first = static_cast<unsigned char>(rest[0]);
  if (((starts_[first / 64] >> (first % 64)) & 1) == 0) return {false, kNone};
  bool hold = false;
  if (n >= kLong) {
    if (const Bucket* b = buckets_.find(load_opening(rest.data()))) {
      if (b->count == 1) {
        // One replacement with this opening, the usual case: compared in place.
        const std::string_view fake = this->fake(b->first);
        const std::size_t same = agreed(fake, rest);
        if (same == fake.size()) return {false, static_cast<std::int32_t>(b->first)};
        hold = same == n;
      } else {
        const Verdict v = decide_long(*b, rest);
        if (v.longest != kNone) return v;
        hold = v.hold;
      }
    }
  } else if (const Short* s = shorts_.find(short_code(rest, n))) {
    hold = s->continuations > 0;
  }
  for (std::size_t length = std::min(n, kLong - 1); length > 0; --length) {
    if (short_count_[length] == 0) continue;
    if (const Short* s = shorts_.find(short_code(rest, length)); s != nullptr && s->fake != kNone) {
      return {hold, s->fake};
    }
  }
  return {hold, kNone};
}

// ---- StreamRestorer ----

StreamRestorer::StreamRestorer(const SessionVault& vault) { take_all(vault); }

void StreamRestorer::take_all(const SessionVault& vault) {
  std::vector<std::string_view> fakes = vault.all_fakes();
  std::erase(fakes, std::string_view());
  if (fakes.empty()) {
    index_.reset();
    originals_ = {};
    return;
  }
  if (!index_) index_ = std::make_unique<ReplacementIndex>();
  index_->assign(fakes);
  originals_.assign(index_->id_bound(), Original{});
}

void StreamRestorer::update(const SessionVault& vault, std::span<const std::string_view> changed) {
  for (std::string_view fake : changed) {
    if (fake.empty()) continue;
    const bool restored = vault.get_original(fake).has_value();
    const std::int32_t id = index_ ? index_->find(fake) : ReplacementIndex::kNone;
    if (restored && id == ReplacementIndex::kNone) {
      if (!index_) index_ = std::make_unique<ReplacementIndex>();
      const std::uint32_t added = index_->add(fake);
      if (originals_.size() < index_->id_bound()) originals_.resize(index_->id_bound());
      originals_[added] = Original{};
    } else if (!restored && id != ReplacementIndex::kNone) {
      index_->remove(static_cast<std::uint32_t>(id));
    }
  }
  const std::size_t restorable = vault.fake_to_original().size() - (vault.get_original("") ? 1 : 0);
  if ((index_ ? index_->size() : 0) != restorable) take_all(vault);
  if (index_ && index_->empty()) {
    index_.reset();
    originals_ = {};
  }
}

std::string_view StreamRestorer::original_of(std::uint32_t fake, const SessionVault& vault) {
  if (vault.revision() != originals_revision_) {
    originals_revision_ = vault.revision();
    if (++epoch_ == 0) {
      std::fill(originals_.begin(), originals_.end(), Original{});
      epoch_ = 1;
    }
  }
  Original& known = originals_[fake];
  if (known.epoch != epoch_) {
    const auto found = vault.get_original(index_->fake(fake));
    known = found ? Original{*found, epoch_, true} : Original{{}, epoch_, false};
  }
  return known.found ? known.text : index_->fake(fake);
}

// Three passes: the replacements are found first, then their originals looked up (the
// lookups of one chunk overlap, and each original is fetched ahead of its copy), then
// the output is written at its final size.
std::string StreamRestorer::process_chunk(std::string_view chunk, const SessionVault& vault) {
  // With nothing to restore, held text (left from before an update) and the chunk are
  // the answer.
  if (!index_) {
    std::string out;
    out.swap(pending_);
    out.append(chunk);
    return out;
  }

  // Read the chunk in place unless there is held text to continue.
  const bool continues = !pending_.empty();
  if (continues) pending_.append(chunk);
  const std::string_view text = continues ? std::string_view(pending_) : chunk;
  std::vector<ReplacementIndex::Found>& found = found_;
  std::vector<std::string_view>& originals = found_originals_;
  found.clear();
  const std::size_t shown_end = index_->find_all(text, found);  // what is not held

  originals.resize(found.size());
  std::size_t size = shown_end;
  for (std::size_t i = 0; i < found.size(); ++i) {
    originals[i] = original_of(found[i].fake, vault);
    __builtin_prefetch(originals[i].data());
    size = size - index_->fake(found[i].fake).size() + originals[i].size();
  }
  std::string out;
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    char* at = buffer;
    std::size_t from = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
      at = put(at, text.substr(from, found[i].at - from));
      at = put(at, originals[i]);
      from = found[i].at + index_->fake(found[i].fake).size();
    }
    put(at, text.substr(from, shown_end - from));
    return size;
  });

  if (found.capacity() > kKeptFound) release_scratch();
  if (shown_end == text.size()) {
    pending_.clear();
  } else if (continues) {
    pending_.erase(0, shown_end);
  } else {
    pending_.assign(text.substr(shown_end));
  }
  return out;
}

void StreamRestorer::release_scratch() {
  found_ = {};
  found_originals_ = {};
}

std::string StreamRestorer::finish(const SessionVault& vault) {
  release_scratch();
  std::string held;
  held.swap(pending_);
  std::string out;
  std::string_view rest = held;
  while (!rest.empty()) {
    const std::int32_t fake = index_ ? index_->decide(rest).longest : ReplacementIndex::kNone;
    if (fake == ReplacementIndex::kNone) {
      const std::size_t n = char_length(rest, 0);
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
      continue;
    }
    out.append(original_of(static_cast<std::uint32_t>(fake), vault));
    rest.remove_prefix(index_->fake(static_cast<std::uint32_t>(fake)).size());
  }
  return out;
}

}  // namespace zerav
