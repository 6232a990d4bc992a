// Turns the replacements in a streamed AI answer back into the user's originals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault/session_vault.h"

namespace zerav {

/// A search structure over a fixed list of replacements (in matching order, none empty)
/// that answers, at one position of a text, what a scan trying each replacement in turn
/// would decide there.
class ReplacementIndex {
 public:
  static constexpr std::int32_t kNoMatch = -1;
  static constexpr std::int32_t kHold = -2;

  explicit ReplacementIndex(std::vector<std::string> fakes);

  const std::vector<std::string>& fakes() const { return fakes_; }

  /// The first position from `pos` on, stepping a whole UTF-8 sequence at a time, where a
  /// replacement may begin, or where fewer than four bytes remain; text.size() if none.
  std::size_t skip_to_candidate(std::string_view text, std::size_t pos) const;

  /// For a non-empty `rest`: kHold when all of it is a proper beginning of a longer
  /// replacement; otherwise the index of the longest replacement that `rest` begins with,
  /// or kNoMatch.
  std::int32_t decide(std::string_view rest) const;

 private:
  // Byte trie, laid out depth first: a node's first child is the node right after it.
  // The byte leading to each node is kept apart, in bytes_, so that chains compare at once.
  struct Node {
    std::int32_t longest = kNoMatch;  // longest replacement ending here or above
    std::uint32_t run = 0;            // length of the chain of single children below
    std::uint32_t others = 0;         // where the children after the first are found
    std::uint16_t child_count = 0;
    bool wide = false;                // children found through a bitmap, not a list
  };
  // Children of a wide node: bit b set when byte b leads to a child; the children's ids
  // follow in byte order from `first`, so a rank gives the slot.
  struct WideChildren {
    std::uint64_t bits[4] = {};
    std::uint8_t before[4] = {};   // children in the earlier words of `bits`
    std::uint32_t first = 0;
  };

  void build_trie();
  void index_children(const std::vector<std::uint32_t>& parent);
  void measure_runs();
  void build_start_filters();
  std::uint32_t child(std::uint32_t node, unsigned char byte) const;
  template <bool kShortFakes>
  bool opening_marked(const char* at) const;
  template <bool kShortFakes>
  std::size_t skip(std::string_view text, std::size_t pos) const;

  std::vector<std::string> fakes_;
  std::vector<Node> nodes_;
  std::vector<unsigned char> bytes_;
  std::vector<std::uint32_t> root_children_;  // by byte, when the root has several
  std::vector<WideChildren> wide_;
  std::vector<unsigned char> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
  // The openings a replacement can have where it begins: a hash of the first three bytes
  // for replacements that long, the first two bytes (every pair, for a single byte) for
  // shorter ones. Positions whose opening is unmarked are passed over without a walk.
  std::vector<std::uint64_t> start_triples_;
  std::vector<std::uint64_t> start_pairs_;
  bool has_short_fakes_ = false;
};

/// Restores one answer, chunk by chunk, against the replacements that a session's vault
/// held when the restorer was made. At each position the longest replacement that starts
/// there wins; text is held back only when all that remains could still grow into a
/// longer replacement, and comes out in front of a later chunk.
class StreamRestorer {
 public:
  /// Snapshots the vault's restorable replacements, longest first (equal lengths in the
  /// vault's order). An empty replacement is left out: it would match everywhere.
  explicit StreamRestorer(const SessionVault& vault);

  /// Appends `chunk` to the held text and returns what can be shown now, possibly empty.
  /// Originals are those `vault` holds at this call; a replacement the vault no longer
  /// knows comes back as it stands.
  std::string process_chunk(std::string_view chunk, const SessionVault& vault);

  /// Ends the answer: returns the held text with the longest complete replacement at
  /// each position restored (none can grow any more), and holds nothing afterwards.
  std::string finish(const SessionVault& vault);

  /// Text received and not yet returned; always shorter than the longest replacement.
  const std::string& pending() const { return pending_; }
  /// The replacements matched by this restorer, in matching order.
  const std::vector<std::string>& fakes() const { return index_.fakes(); }

 private:
  std::string_view original_of(std::int32_t fake, const SessionVault& vault);
  /// The longest replacement that all of `rest` starts with, or kNoMatch.
  std::int32_t longest_complete(std::string_view rest) const;

  std::string pending_;
  ReplacementIndex index_;
  // What the vault answered for each replacement, kept while its revision stands.
  struct Original {
    enum class State : std::uint8_t { kUnknown, kAbsent, kFound };
    std::string_view text;
    State state = State::kUnknown;
  };
  std::vector<Original> originals_;
  std::uint64_t originals_revision_ = 0;
};

}  // namespace zerav
