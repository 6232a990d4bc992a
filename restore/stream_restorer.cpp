#include "restore/stream_restorer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "shared/utf8.h"

namespace zerav {
namespace {

// The root is never anyone's child, so its id doubles as "no child".
constexpr std::uint32_t kNoChild = 0;
// Nodes with more children than this find them through a bitmap instead of a list.
constexpr std::uint32_t kWideNode = 4;
constexpr std::size_t kFilterBits = std::size_t{1} << 16;

std::size_t char_length(std::string_view text, std::size_t pos) {
  return std::min(utf8_sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
}

// Openings are read with memcpy, the same way when marking and when testing, so the
// byte order of the machine does not matter.
std::size_t pair_index(const char* bytes) {
  std::uint16_t pair;
  std::memcpy(&pair, bytes, sizeof pair);
  return pair;
}

// Reads four bytes (which must be there) and hashes the first three.
std::size_t triple_index(const char* bytes) {
  std::uint32_t quad;
  std::memcpy(&quad, bytes, sizeof quad);
  const std::uint32_t triple =
      std::endian::native == std::endian::little ? quad & 0xFFFFFFu : quad >> 8;
  return (triple * std::uint32_t{2654435761u}) >> 16;
}

void mark(std::vector<std::uint64_t>& bits, std::size_t bit) {
  bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

bool marked(const std::uint64_t* bits, std::size_t bit) {
  return (bits[bit / 64] >> (bit % 64)) & 1;
}

// How many bytes `a` and `b` have in common at their start, up to `size`.
std::size_t common_prefix(const char* a, const unsigned char* b, std::size_t size) {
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
  while (i < size && static_cast<unsigned char>(a[i]) == b[i]) ++i;
  return i;
}

}  // namespace

ReplacementIndex::ReplacementIndex(std::vector<std::string> fakes) : fakes_(std::move(fakes)) {
  if (fakes_.empty()) return;
  build_trie();
  build_start_filters();
}

// Inserting the replacements in byte order lays the trie out depth first, so a walk
// down a chain of single children reads consecutive nodes.
void ReplacementIndex::build_trie() {
  std::vector<std::uint32_t> order(fakes_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    const int c = fakes_[a].compare(fakes_[b]);
    return c != 0 ? c < 0 : a < b;
  });

  std::vector<std::uint32_t> parent{0};
  std::vector<std::int32_t> ends{kNoMatch};  // the replacement ending at each node
  std::vector<std::uint32_t> path{0};
  nodes_.assign(1, Node{});
  bytes_.assign(1, 0);
  std::string_view previous;
  for (std::uint32_t i : order) {
    const std::string_view fake = fakes_[i];
    const auto common = static_cast<std::size_t>(
        std::mismatch(fake.begin(), fake.end(), previous.begin(), previous.end()).first -
        fake.begin());
    path.resize(common + 1);
    for (std::size_t depth = common; depth < fake.size(); ++depth) {
      const auto id = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      bytes_.push_back(static_cast<unsigned char>(fake[depth]));
      ends.push_back(kNoMatch);
      parent.push_back(path.back());
      ++nodes_[path.back()].child_count;
      path.push_back(id);
    }
    // A vault lists each replacement once; were one repeated, the first would win anyway.
    if (ends[path.back()] < 0) ends[path.back()] = static_cast<std::int32_t>(i);
    previous = fake;
  }
  // Parents come before their children.
  for (std::uint32_t id = 1; id < nodes_.size(); ++id) {
    nodes_[id].longest = ends[id] >= 0 ? ends[id] : nodes_[parent[id]].longest;
  }
  index_children(parent);
  measure_runs();
}

void ReplacementIndex::index_children(const std::vector<std::uint32_t>& parent) {
  std::uint32_t slots = 0;
  for (Node& node : nodes_) {
    if (node.child_count > kWideNode) {
      node.wide = true;
      node.others = static_cast<std::uint32_t>(wide_.size());
      wide_.emplace_back().first = slots;
      slots += node.child_count;
    } else if (node.child_count > 1) {
      node.others = slots;
      slots += node.child_count - 1u;
    }
  }
  edge_bytes_.resize(slots);
  edge_targets_.resize(slots);
  // Every walk begins at the root: its children get a direct table.
  if (nodes_[0].child_count > 1) root_children_.assign(256, kNoChild);
  std::vector<std::uint32_t> filled(nodes_.size(), 0);
  // Taken in id order, each parent's children come in byte order.
  for (std::uint32_t id = 1; id < nodes_.size(); ++id) {
    const std::uint32_t p = parent[id];
    if (p == 0 && !root_children_.empty()) root_children_[bytes_[id]] = id;
    const Node& up = nodes_[p];
    const unsigned char byte = bytes_[id];
    std::uint32_t slot;
    if (up.wide) {
      WideChildren& w = wide_[up.others];
      w.bits[byte / 64] |= std::uint64_t{1} << (byte % 64);
      slot = w.first + filled[p]++;
    } else if (id != p + 1) {
      slot = up.others + filled[p]++;
    } else {
      continue;
    }
    edge_bytes_[slot] = byte;
    edge_targets_[slot] = id;
  }
  for (WideChildren& w : wide_) {
    for (int word = 1; word < 4; ++word) {
      w.before[word] =
          static_cast<std::uint8_t>(w.before[word - 1] + std::popcount(w.bits[word - 1]));
    }
  }
}

// A run is a chain of nodes with one child each. The first child is always the next
// node, so a chain is consecutive ids, its bytes are consecutive in bytes_, and it is
// walked with one comparison.
void ReplacementIndex::measure_runs() {
  for (std::size_t n = nodes_.size(); n-- > 0;) {
    if (nodes_[n].child_count == 1) nodes_[n].run = 1 + nodes_[n + 1].run;
  }
}

void ReplacementIndex::build_start_filters() {
  start_triples_.assign(kFilterBits / 64, 0);
  start_pairs_.assign(kFilterBits / 64, 0);
  for (const std::string& fake : fakes_) {
    if (fake.size() >= 3) {
      char opening[4] = {fake[0], fake[1], fake[2], 0};
      mark(start_triples_, triple_index(opening));
      continue;
    }
    has_short_fakes_ = true;
    if (fake.size() > 1) {
      mark(start_pairs_, pair_index(fake.data()));
      continue;
    }
    char opening[2] = {fake[0], 0};
    for (unsigned second = 0; second < 256; ++second) {
      opening[1] = static_cast<char>(second);
      mark(start_pairs_, pair_index(opening));
    }
  }
}

inline std::uint32_t ReplacementIndex::child(std::uint32_t node, unsigned char byte) const {
  const Node& n = nodes_[node];
  if (n.child_count == 0) return kNoChild;
  if (bytes_[node + 1] == byte) return node + 1;
  if (n.child_count == 1) return kNoChild;
  if (n.wide) {
    const WideChildren& w = wide_[n.others];
    const std::uint64_t word = w.bits[byte / 64];
    const std::uint64_t below = word & ((std::uint64_t{1} << (byte % 64)) - 1);
    if (((word >> (byte % 64)) & 1) == 0) return kNoChild;
    return edge_targets_[w.first + w.before[byte / 64] + std::popcount(below)];
  }
  for (std::uint32_t e = n.others, end = n.others + n.child_count - 1u; e < end; ++e) {
    if (edge_bytes_[e] == byte) return edge_targets_[e];
  }
  return kNoChild;
}

// A longer replacement that could still complete outranks a complete shorter one, so the
// hold test comes first; one that `rest` already contradicts does not count. Where the
// walk stops, the longest replacement ending on its path is the one that matches.
std::int32_t ReplacementIndex::decide(std::string_view rest) const {
  std::uint32_t node = 0;
  std::size_t depth = 0;
  if (!root_children_.empty()) {
    node = root_children_[static_cast<unsigned char>(rest[0])];
    if (node == kNoChild) return kNoMatch;
    depth = 1;
  }
  while (true) {
    const Node& n = nodes_[node];
    if (n.run > 0) {
      const std::size_t seen = std::min<std::size_t>(n.run, rest.size() - depth);
      const std::size_t same = common_prefix(rest.data() + depth, bytes_.data() + node + 1, seen);
      if (same < seen) return nodes_[node + same].longest;
      if (seen < n.run) return kHold;
      node += n.run;
      depth += n.run;
    } else if (depth == rest.size()) {
      return n.child_count > 0 ? kHold : n.longest;
    } else {
      const std::uint32_t next = child(node, static_cast<unsigned char>(rest[depth]));
      if (next == kNoChild) return n.longest;
      node = next;
      ++depth;
    }
  }
}

template <bool kShortFakes>
bool ReplacementIndex::opening_marked(const char* at) const {
  const bool triple = marked(start_triples_.data(), triple_index(at));
  if constexpr (kShortFakes) return triple | marked(start_pairs_.data(), pair_index(at));
  return triple;
}

template <bool kShortFakes>
std::size_t ReplacementIndex::skip(std::string_view text, std::size_t pos) const {
  const char* data = text.data();
  while (pos + 4 <= text.size()) {
    // One position alone first, so that close candidates are found without a block.
    if (opening_marked<kShortFakes>(data + pos)) return pos;
    pos += static_cast<unsigned char>(data[pos]) < 0x80 ? 1 : char_length(text, pos);
    // Eight ASCII bytes are eight characters: test all their openings without branching.
    std::uint64_t block;
    if (pos + 11 <= text.size() &&
        (std::memcpy(&block, data + pos, sizeof block), (block & 0x8080808080808080u) == 0)) {
      unsigned hits = 0;
      for (unsigned k = 0; k < 8; ++k) {
        hits |= unsigned{opening_marked<kShortFakes>(data + pos + k)} << k;
      }
      if (hits != 0) return pos + static_cast<std::size_t>(std::countr_zero(hits));
      pos += 8;
    }
  }
  return std::min(pos, text.size());
}

std::size_t ReplacementIndex::skip_to_candidate(std::string_view text, std::size_t pos) const {
  if (fakes_.empty()) return text.size();
  return has_short_fakes_ ? skip<true>(text, pos) : skip<false>(text, pos);
}

namespace {

std::vector<std::string> sorted_fakes(const SessionVault& vault) {
  std::vector<std::string> fakes;
  for (std::string_view fake : vault.all_fakes()) {
    if (!fake.empty()) fakes.emplace_back(fake);
  }
  std::stable_sort(fakes.begin(), fakes.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return fakes;
}

}  // namespace

StreamRestorer::StreamRestorer(const SessionVault& vault)
    : index_(sorted_fakes(vault)), originals_(index_.fakes().size()) {}

std::string_view StreamRestorer::original_of(std::int32_t fake, const SessionVault& vault) {
  if (vault.revision() != originals_revision_) {
    std::fill(originals_.begin(), originals_.end(), Original{});
    originals_revision_ = vault.revision();
  }
  const std::string& text = index_.fakes()[static_cast<std::size_t>(fake)];
  Original& known = originals_[static_cast<std::size_t>(fake)];
  if (known.state == Original::State::kUnknown) {
    const auto found = vault.get_original(text);
    known = found ? Original{*found, Original::State::kFound}
                  : Original{{}, Original::State::kAbsent};
  }
  return known.state == Original::State::kFound ? known.text : std::string_view(text);
}

std::string StreamRestorer::process_chunk(std::string_view chunk, const SessionVault& vault) {
  // With nothing to restore nothing is ever held, so pending_ stays empty.
  if (index_.fakes().empty()) return std::string(chunk);

  // Read the chunk in place unless there is held text to continue.
  const bool continues = !pending_.empty();
  if (continues) pending_.append(chunk);
  const std::string_view text = continues ? std::string_view(pending_) : chunk;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t shown = 0;  // text before this has been appended to `out`
  while ((pos = index_.skip_to_candidate(text, pos)) < text.size()) {
    const std::int32_t verdict = index_.decide(text.substr(pos));
    if (verdict == ReplacementIndex::kNoMatch) {
      pos += char_length(text, pos);
      continue;
    }
    out.append(text.substr(shown, pos - shown));
    if (verdict == ReplacementIndex::kHold) {
      if (continues) {
        pending_.erase(0, pos);
      } else {
        pending_.assign(text.substr(pos));
      }
      return out;
    }
    out.append(original_of(verdict, vault));
    pos += index_.fakes()[static_cast<std::size_t>(verdict)].size();
    shown = pos;
  }
  out.append(text.substr(shown));
  pending_.clear();
  return out;
}

std::int32_t StreamRestorer::longest_complete(std::string_view rest) const {
  const std::int32_t verdict = index_.decide(rest);
  if (verdict != ReplacementIndex::kHold) return verdict;
  // Only a held tail gets here, so it is shorter than the longest replacement.
  const auto& fakes = index_.fakes();
  for (std::size_t i = 0; i < fakes.size(); ++i) {
    if (rest.starts_with(fakes[i])) return static_cast<std::int32_t>(i);
  }
  return ReplacementIndex::kNoMatch;
}

std::string StreamRestorer::finish(const SessionVault& vault) {
  std::string held;
  held.swap(pending_);
  std::string out;
  std::string_view rest = held;
  while (!rest.empty()) {
    const std::int32_t fake = longest_complete(rest);
    if (fake == ReplacementIndex::kNoMatch) {
      const std::size_t n = char_length(rest, 0);
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
      continue;
    }
    out.append(original_of(fake, vault));
    rest.remove_prefix(index_.fakes()[static_cast<std::size_t>(fake)].size());
  }
  return out;
}

}  // namespace zerav
