// Turns the replacements in a streamed AI answer back into the user's originals.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/session_vault.h"

namespace zerav {

/// A set of replacements (none empty) that answers, at one position of a text, what a
/// scan trying each replacement longest first would decide there. Replacements come and
/// go one at a time at a cost that grows with the replacements sharing their first four
/// bytes at most, not with the set; an empty set holds no memory. Each replacement has
/// an id, kept while it stays in the set and reused after.
class ReplacementIndex {
 public:
  static constexpr std::int32_t kNone = -1;

  /// What a scan decides at one position, given the text `rest` from there to its end.
  struct Verdict {
    bool hold = false;            // all of `rest` is a proper beginning of a longer replacement
    std::int32_t longest = kNone; // the longest replacement that `rest` begins with
  };

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  /// Ids are below this.
  std::size_t id_bound() const { return fakes_.size(); }
  std::string_view fake(std::uint32_t id) const {
    return {bytes_.data() + fakes_[id].offset, fakes_[id].length};
  }

  /// The id of `fake`, or kNone.
  std::int32_t find(std::string_view fake) const;
  /// Adds a replacement that is not empty and not in the set; returns its id.
  std::uint32_t add(std::string_view fake);
  /// Takes replacement `id` out of the set.
  void remove(std::uint32_t id);
  /// Makes the set exactly `fakes` (none empty, none twice), faster than adding each.
  void assign(std::span<const std::string_view> fakes);
  /// Empties the set and gives its memory back.
  void clear();
  /// The replacements, longest first, equal lengths in byte order.
  std::vector<std::string> in_matching_order() const;

  /// A replacement found in a text: where it begins, and its id.
  struct Found {
    std::size_t at;
    std::uint32_t fake;
  };
  /// Scans `text` from its start as decide() would at each position, stepping over each
  /// replacement restored and otherwise over one whole UTF-8 sequence; appends each
  /// replacement restored to `found` and returns where the scan holds the rest
  /// (text.size() if it holds nothing).
  std::size_t find_all(std::string_view text, std::vector<Found>& found) const;

  /// For a non-empty `rest`: whether a scan would hold it, and which replacement would be
  /// restored at its start were it complete.
  Verdict decide(std::string_view rest) const;

 private:
  struct Fake {
    std::uint32_t offset = 0;      // in bytes_
    std::uint32_t length = 0;      // 0: a free id
    std::int32_t parent = kNone;   // the longest replacement of four bytes or more in the
                                   // set that is a proper beginning of this one
  };
  // Replacements of four bytes or more, by their first four bytes: one alone is named by
  // `first`; more are members_[first, first + count) in byte order, with room for
  // capacity(count). `lengths` has bit L-4 set when a member is L bytes long (bit
  // kLongerBit: longer than 33), and bit kExactBit when the bucket is exact: large, with
  // its members in exact_.
  static constexpr std::uint32_t kLongerBit = 30;
  static constexpr std::uint32_t kExactBit = 31;
  struct Bucket {
    std::uint32_t opening = 0;
    std::uint32_t count = 0;
    std::uint32_t first = 0;
    std::uint32_t lengths = 0;
    bool empty() const { return count == 0; }
    bool exact() const { return (lengths >> kExactBit) != 0; }
    std::uint64_t key() const { return opening; }
    static Bucket make(std::uint64_t key) { return {static_cast<std::uint32_t>(key), 1, 0, 0}; }
  };
  static std::uint32_t capacity(std::uint32_t count) {
    return std::max<std::uint32_t>(4, std::bit_ceil(count));
  }
  // A member of an exact bucket, by a hash of all its bytes (never 0).
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
  struct Exact {
    std::uint64_t hash = 0;
    std::uint32_t id = kNoId;
    bool empty() const { return hash == 0; }
    std::uint64_t key() const { return hash; }
    static Exact make(std::uint64_t key) { return {key, kNoId}; }
  };
  // Beginnings of one to three bytes (the length is in the key's top byte): the
  // replacement that is exactly this, if any, and how many replacements are longer.
  struct Short {
    std::uint32_t code = 0;
    std::int32_t fake = kNone;
    std::uint32_t continuations = 0;
    bool empty() const { return code == 0; }
    std::uint64_t key() const { return code; }
    static Short make(std::uint64_t key) { return {static_cast<std::uint32_t>(key), kNone, 0}; }
  };
  // Open addressing with linear probing, at most half full, deletion by backward shift.
  template <typename Slot>
  class Table {
   public:
    const Slot* find(std::uint64_t key) const;
    Slot* find(std::uint64_t key) { return const_cast<Slot*>(std::as_const(*this).find(key)); }
    /// The slot of `key`, made with Slot::make when it was not there.
    Slot& get(std::uint64_t key);
    void erase(Slot* slot);
    void clear() { slots_ = {}; used_ = 0; }
    std::vector<Slot>& slots() { return slots_; }
    const std::vector<Slot>& slots() const { return slots_; }

   private:
    std::size_t home(std::uint64_t key) const;
    void rehash(std::size_t size);
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    unsigned shift_ = 64;
  };

  std::uint32_t new_id(std::string_view fake);
  void add_long(std::uint32_t id);
  void remove_long(std::uint32_t id);
  void add_short(std::uint32_t id);
  void count_beginnings(std::string_view fake, int delta);
  // A member of a bucket with two or more: bytes 4 to 19 as two keys that compare as
  // the bytes do (an absent byte reads 0), its id and its length. Searches and prefix
  // tests read the bytes themselves only beyond the keys, or where keys are equal.
  struct Member {
    std::uint64_t key = 0;
    std::uint64_t next = 0;
    std::uint32_t id = 0;
    std::uint32_t length = 0;
  };
  static Member member_of(std::string_view text);
  Member* members(const Bucket& b) { return members_.data() + b.first; }
  const Member* members(const Bucket& b) const { return members_.data() + b.first; }
  std::uint32_t take_members(std::uint32_t count);
  std::size_t lower_bound(const Bucket& b, std::string_view text, const Member& key) const;
  std::size_t agreed_with(const Member& member, std::string_view text, const Member& key) const;
  std::int32_t longest_within(std::int32_t fake, std::size_t agreed) const;
  Verdict decide_long(const Bucket& b, std::string_view rest) const;
  static std::uint32_t length_bit(std::size_t length);
  void index_exactly(Bucket& b, bool on);
  void add_exact(std::uint32_t id);
  void remove_exact(std::uint32_t id);
  std::int32_t longest_exact(const Bucket& b, std::string_view rest) const;
  void compact();

  bool filter_test(std::uint32_t opening, std::uint64_t multiplier) const;
  void filter_set(std::uint32_t opening, std::uint64_t multiplier);
  void mark(std::uint32_t id);
  void rebuild_filter();
  unsigned screen_block(const char* at) const;
  template <unsigned kShortLengths>
  bool short_marked(const char* at) const;
  template <unsigned kShortLengths>
  std::size_t skip(std::string_view text, std::size_t pos) const;
  template <unsigned kShortLengths>
  std::size_t find_all_with(std::string_view text, std::vector<Found>& found) const;

  std::string bytes_;                 // every replacement's bytes, and some garbage
  std::vector<Fake> fakes_;           // by id
  std::vector<std::uint32_t> free_ids_;
  std::size_t live_ = 0;
  std::size_t dead_bytes_ = 0;
  std::size_t longest_ = 0;  // no replacement is longer (one may have been, before removals)
  Table<Bucket> buckets_;
  std::vector<Member> members_;
  std::size_t dead_members_ = 0;
  Table<Short> shorts_;
  Table<Exact> exact_;
  bool exact_collided_ = false;  // two members of exact buckets share a hash: exact_ unused
  std::array<std::uint32_t, 4> short_count_{};  // replacements of 1, 2, 3 bytes
  // Openings of replacements, hashed twice into one bit array: the first four bytes of a
  // long one, all of a short one. While there are short ones, their first bytes are also
  // marked in `short_starts_` (one byte each, by byte value). A position is screened by
  // the first mark of its four bytes (or by its byte beginning a short one), and looked
  // at only if the opening of some length has both marks. Removed replacements stay
  // marked until the filter is rebuilt.
  std::vector<std::uint64_t> filter_;
  std::uint32_t filter_mask_ = 0;  // bits - 1
  std::size_t filter_marks_ = 0;
  std::vector<std::uint8_t> short_starts_;
  unsigned char short_ascii_low_ = 0xFF;   // the lowest and highest ASCII bytes that
  unsigned char short_ascii_high_ = 0;     // begin short ones (none while low > high)
  std::array<std::uint64_t, 4> starts_{};  // first bytes of replacements, by byte value
};

/// Restores answers, chunk by chunk, against the restorable replacements of a session.
/// At each position the longest replacement that starts there wins; text is held back
/// only when all that remains could still grow into a longer replacement, and comes out
/// in front of a later chunk.
class StreamRestorer {
 public:
  /// A restorer with no replacements.
  StreamRestorer() = default;
  /// Takes the vault's restorable replacements. An empty replacement is left out: it
  /// would match everywhere.
  explicit StreamRestorer(const SessionVault& vault);

  /// Follows a vault that changed only in the replacements `changed` (the pairs that one
  /// redaction stored, say): each is matched from now on if the vault restores it, and no
  /// longer otherwise. Costs in proportion to `changed`, not to the session. Should the
  /// vault then hold another number of restorable replacements than the restorer (it
  /// changed elsewhere too), all of them are taken from the vault again. Held text stays.
  void update(const SessionVault& vault, std::span<const std::string_view> changed);

  /// Forgets held text, as a restorer made afresh holds none.
  void discard_pending() { pending_.clear(); }

  /// Appends `chunk` to the held text and returns what can be shown now, possibly empty.
  /// Originals are those `vault` holds at this call; a replacement the vault no longer
  /// knows comes back as it stands.
  std::string process_chunk(std::string_view chunk, const SessionVault& vault);

  /// Ends the answer: returns the held text with the longest complete replacement at
  /// each position restored (none can grow any more), and holds nothing afterwards.
  std::string finish(const SessionVault& vault);

  /// Text received and not yet returned; shorter than the longest replacement whenever a
  /// chunk was processed since the last update.
  const std::string& pending() const { return pending_; }
  /// The replacements matched, longest first (equal lengths in byte order).
  std::vector<std::string> fakes() const {
    return index_ ? index_->in_matching_order() : std::vector<std::string>();
  }

 private:
  void take_all(const SessionVault& vault);
  std::string_view original_of(std::uint32_t fake, const SessionVault& vault);

  std::string pending_;
  std::unique_ptr<ReplacementIndex> index_;  // none while there are no replacements
  // What the vault answered for each replacement id, valid while `epoch` is the current
  // one: the epoch moves on whenever the vault's revision does.
  struct Original {
    std::string_view text;
    std::uint32_t epoch = 0;
    bool found = false;
  };
  std::vector<Original> originals_;
  std::uint64_t originals_revision_ = 0;
  std::uint32_t epoch_ = 0;
  // What one chunk found, kept between the chunks of an answer while small.
  static constexpr std::size_t kKeptFound = 128;
  void release_scratch();
  std::vector<ReplacementIndex::Found> found_;
  std::vector<std::string_view> found_originals_;
};

}  // namespace zerav
