// CMaps as fonts carry them: the code spaces that split a shown string's bytes into
// codes, the code -> CID map of an encoding CMap and the code -> text map of a ToUnicode
// CMap, read from their PostScript-like text. Ranges stay ranges: a map of a million
// codes costs a few records, never one per code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zerav {

/// Codes of `bytes` bytes whose every byte lies between the matching bytes of `low`
/// and `high`.
struct PdfCodespace {
  std::uint8_t bytes = 0;
  std::array<std::uint8_t, 4> low{};
  std::array<std::uint8_t, 4> high{};
};

class PdfCMap {
 public:
  /// Codes one range may map, and mappings of all ranges together; the rest is ignored.
  static constexpr std::uint32_t kMaxRangeCodes = 65'536;
  static constexpr std::uint32_t kMaxMappings = 1'000'000;
  /// Codespaces kept, since every code is tried against each.
  static constexpr std::size_t kMaxCodespaces = 100;

  /// Reads what it can of `text` and skips what it cannot; never fails. A CMap that
  /// builds on another (`usecmap`) gets only the base's name: the base is not at hand.
  static PdfCMap parse(std::string_view text);

  const std::vector<PdfCodespace>& codespaces() const { return codespaces_; }
  /// The name given to `usecmap`, or empty.
  const std::string& base_cmap() const { return base_cmap_; }
  /// True when a bound dropped mappings.
  bool capped() const { return capped_; }
  /// Codes mapped, all ranges together.
  std::uint32_t mappings() const { return mappings_; }
  bool has_text() const { return !text_segments_.empty(); }
  bool has_cids() const { return !cid_segments_.empty(); }

  /// The length of the code at the start of `bytes` (not empty): the codespace that
  /// holds it; else one whose first byte matches; else the shortest. Never more than
  /// `bytes.size()`. Needs at least one codespace.
  std::size_t code_length(std::string_view bytes) const;
  /// True when a codespace of exactly `code.size()` bytes holds `code`.
  bool in_codespace(std::string_view code) const;
  /// `code` written in the shortest codespace that holds it.
  std::optional<std::string> code_bytes(std::uint32_t code) const;

  std::optional<std::uint32_t> cid(std::uint32_t code) const;
  /// The text of `code` as UTF-8; nullopt when the CMap does not map it.
  std::optional<std::string> text(std::uint32_t code) const;

  /// For each character of `wanted`, the lowest code whose text is exactly that
  /// character and that `usable` accepts; characters without one are left out.
  std::map<char32_t, std::uint32_t> codes_for(const std::set<char32_t>& wanted,
                                              const std::function<bool(std::uint32_t)>& usable) const;

 private:
  friend class PdfCMapReader;

  enum class Kind : std::uint8_t {
    kCid,       // cid = value + (code - base)
    kTextStep,  // text = dests_[value] with its last unit raised by (code - base)
    kTextList,  // text = dests_[value + (code - base)]
  };
  struct Segment {
    std::uint32_t low;
    std::uint32_t high;
    std::uint32_t base;
    std::uint32_t value;
    std::uint32_t order;  // later definitions win where ranges overlap
    Kind kind;
  };
  struct Dest {
    std::uint32_t offset;
    std::uint32_t size;
  };

  /// Lowers `high` to what the bounds admit; false when nothing is left.
  bool admit(std::uint32_t low, std::uint32_t& high);
  void add_cids(std::uint32_t low, std::uint32_t high, std::uint32_t cid);
  void add_text_step(std::uint32_t low, std::uint32_t high, std::u16string_view dest);
  void add_text_list(std::uint32_t low, const std::vector<std::u16string>& dests);
  std::uint32_t store_dest(std::u16string_view dest);
  std::u16string_view dest(std::uint32_t index) const;
  std::u16string text_units(const Segment& s, std::uint32_t code) const;
  void finish();

  std::vector<PdfCodespace> codespaces_;
  std::string base_cmap_;
  std::vector<Segment> cid_segments_;
  std::vector<Segment> text_segments_;
  std::u16string dest_units_;
  std::vector<Dest> dests_;
  std::uint32_t mappings_ = 0;
  std::uint32_t order_ = 0;
  bool capped_ = false;
};

}  // namespace zerav
