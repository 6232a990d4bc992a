/*
 * Reads the streams of an OLE compound file out of a byte buffer: the header leads to the FAT, the
 * FAT to the directory, and each stream entry of the directory to a chain of sectors. Streams
 * below the header's cutoff come from the mini stream instead, whose tables are loaded when the
 * first such stream turns up. Limits are checked before data is copied, and one broken chain fails
 * the whole read rather than giving a partial list. A separate step unwraps the payload of an
 * Ole10Native stream.
 */
#include "doc/ole_compound.h"

#include <algorithm>

#include "doc/pdf_unicode.h"

namespace zerav {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
// Ids above this are markers, not positions in the file, so a chain must not follow them.
constexpr std::uint32_t kLastRegularSector = 0xFFFFFFFA;
constexpr std::size_t kHeaderFatEntries = 109;  // sector ids of the first FAT sectors, in the header
constexpr std::size_t kEntrySize = 128;         // one directory entry
constexpr std::uint8_t kStreamEntry = 2;
constexpr std::uint8_t kRootEntry = 5;

// Little-endian read without a bounds check: the caller makes sure that four bytes exist at `at`.
// The casts to uint8_t keep bytes from 0x80 up from turning negative and filling the higher bits.
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint8_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

// Good for one read(): the mini FAT is appended to and total_ keeps growing, so a second call
// would start from stale state.
class Compound {
 public:
  Compound(std::string_view bytes, const OleLimits& limits) : bytes_(bytes), limits_(limits) {}

  std::expected<std::vector<OleStream>, std::string> read() {
    if (bytes_.size() < 512 || !is_ole_compound(bytes_)) return std::unexpected("not a compound file");
    const std::uint16_t major = u16(bytes_, 0x1A);
    const std::uint16_t shift = u16(bytes_, 0x1E);
    // The shift gives sectors of 512 or 4096 bytes; the 6 stands for mini sectors of 64 bytes, the
    // size mini_chain() has built in.
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || u16(bytes_, 0x20) != 6) {
      return std::unexpected("unknown compound file version");
    }
    sector_size_ = std::size_t{1} << shift;
    // Rounds up, so that a cut-off last sector counts. With 512-byte sectors, 1300 bytes leave 788
    // after the header: 1299 / 512 gives 2 sectors, the second of 276 bytes.
    sectors_ = bytes_.size() <= sector_size_ ? 0 : (bytes_.size() - sector_size_ + sector_size_ - 1) / sector_size_;
    if (auto fat = read_fat(); !fat) return std::unexpected(fat.error());

    auto directory = chain(u32(bytes_, 0x30), fat_, std::nullopt);
    if (!directory) return std::unexpected("directory: " + directory.error());
    // The size check also covers the root entry's fields that read_mini() reads later without a
    // check.
    if (directory->size() < kEntrySize || static_cast<std::uint8_t>((*directory)[0x42]) != kRootEntry) {
      return std::unexpected("directory: no root entry");
    }
    const std::uint32_t cutoff = u32(bytes_, 0x38);
    bool mini_read = false;

    std::vector<OleStream> streams;
    // Entries are taken in directory order without following the storage tree, so streams of
    // different storages can come out under the same name.
    for (std::size_t at = 0; at + kEntrySize <= directory->size(); at += kEntrySize) {
      const std::string_view entry = std::string_view(*directory).substr(at, kEntrySize);
      if (static_cast<std::uint8_t>(entry[0x42]) != kStreamEntry) continue;
      std::uint64_t size = u32(entry, 0x78) | std::uint64_t{u32(entry, 0x7C)} << 32;
      if (major == 3) size &= 0xFFFFFFFF;  // the high half is undefined in version 3
      // Each sector holds one stream: together they are no larger than the file, unless
      // their chains share sectors, which no writer does.
      const std::uint64_t cap = std::min<std::uint64_t>(limits_.max_total_size, bytes_.size());
      // total_ never exceeds cap, so the subtraction cannot wrap, as adding a huge size to total_
      // could.
      if (size > cap - total_) return std::unexpected("streams larger than the limit");
      total_ += size;
      OleStream stream{name_of(entry), {}};
      std::expected<std::string, std::string> data;
      if (size < cutoff) {
        if (!mini_read) {
          if (auto ready = read_mini(*directory); !ready) return std::unexpected(ready.error());
          mini_read = true;
        }
        data = mini_chain(u32(entry, 0x74), size);
      } else {
        data = chain(u32(entry, 0x74), fat_, size);
      }
      if (!data) return std::unexpected("stream '" + stream.name + "': " + data.error());
      stream.data = std::move(*data);
      streams.push_back(std::move(stream));
    }
    return streams;
  }

 private:
  // The header takes the place of one sector, so id 0 starts at sector_size_. The id must be below
  // sectors_, or the offset passes the end of the bytes.
  std::string_view sector(std::uint32_t id) const {
    const std::size_t at = (std::size_t{id} + 1) * sector_size_;
    return bytes_.substr(at, std::min(sector_size_, bytes_.size() - at));  // the last may be cut short
  }

  // The FAT, from the sector ids in the header and then in the DIFAT chain.
  std::expected<void, std::string> read_fat() {
    const std::uint32_t count = u32(bytes_, 0x2C);
    if (count > sectors_) return std::unexpected("more FAT sectors than the file holds");
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < kHeaderFatEntries && ids.size() < count; ++i) ids.push_back(u32(bytes_, 0x4C + 4 * i));
    std::uint32_t next = u32(bytes_, 0x44);
    // The last slot of a DIFAT sector links to the next one: 512 bytes hold 128 slots, 127 of them
    // ids, with the link at offset 508.
    const std::size_t per_sector = sector_size_ / 4 - 1;
    for (std::size_t steps = 0; ids.size() < count; ++steps) {
      if (next >= sectors_ || steps > sectors_) return std::unexpected("a broken DIFAT chain");
      const std::string_view difat = sector(next);
      if (difat.size() < sector_size_) return std::unexpected("a broken DIFAT chain");
      for (std::size_t i = 0; i < per_sector && ids.size() < count; ++i) ids.push_back(u32(difat, 4 * i));
      next = u32(difat, 4 * per_sector);
    }
    fat_.reserve(ids.size() * (sector_size_ / 4));
    // The order of ids matters: an entry's index in fat_ is the id of the sector it describes.
    for (const std::uint32_t id : ids) {
      if (id >= sectors_) return std::unexpected("a FAT sector outside the file");
      const std::string_view s = sector(id);
      for (std::size_t i = 0; i + 4 <= s.size(); i += 4) fat_.push_back(u32(s, i));
    }
    return {};
  }

  // The mini FAT and the mini stream, which the root entry starts.
  std::expected<void, std::string> read_mini(const std::string& directory) {
    auto table = chain(u32(bytes_, 0x3C), fat_, std::nullopt);
    if (!table) return std::unexpected("mini FAT: " + table.error());
    for (std::size_t i = 0; i + 4 <= table->size(); i += 4) mini_fat_.push_back(u32(*table, i));
    const std::uint64_t size = u32(directory, 0x78);
    auto stream = chain(u32(directory, 0x74), fat_, size);
    if (!stream) return std::unexpected("mini stream: " + stream.error());
    mini_stream_ = std::move(*stream);
    return {};
  }

  // The sectors of the chain from `first`, `size` bytes of them, or all when no size is
  // given.
  std::expected<std::string, std::string> chain(std::uint32_t first, const std::vector<std::uint32_t>& fat,
                                                std::optional<std::uint64_t> size) const {
    std::string out;
    if (size) out.reserve(std::min<std::uint64_t>(*size, bytes_.size()));  // a size may lie; the sectors cannot
    std::uint32_t id = first;
    // With a size, the walk stops once it has that many bytes, so size 0 never looks at `first`;
    // without one, only the end marker stops it.
    for (std::size_t steps = 0; size ? out.size() < *size : id != kEndOfChain; ++steps) {
      if (id == kEndOfChain || id == kFreeSector) return std::unexpected("a chain ends before its stream");
      if (id > kLastRegularSector || id >= sectors_ || id >= fat.size()) return std::unexpected("a sector outside the file");
      // A chain that visits more sectors than the file has must have come back to one of them.
      if (steps >= sectors_) return std::unexpected("a chain loops");
      const std::string_view s = sector(id);
      // For a size of 700 and 512-byte sectors, the first adds 512 bytes and the second 188.
      out.append(size ? s.substr(0, *size - out.size()) : s);
      id = fat[id];
    }
    return out;
  }

  // Works like chain(), but on mini_stream_, which has no header to skip; read_mini() must have
  // run. An end marker met too early fails the range test. 100 bytes from id 3 are bytes 192 to
  // 255, then 36 bytes of the mini sector that mini_fat_[3] names.
  std::expected<std::string, std::string> mini_chain(std::uint32_t first, std::uint64_t size) const {
    constexpr std::size_t kMiniSector = 64;
    std::string out;
    out.reserve(std::min<std::uint64_t>(size, mini_stream_.size()));
    std::uint32_t id = first;
    for (std::size_t steps = 0; out.size() < size; ++steps) {
      if (id >= mini_fat_.size() || (std::size_t{id} + 1) * kMiniSector > mini_stream_.size()) {
        return std::unexpected("a mini sector outside the mini stream");
      }
      if (steps >= mini_fat_.size()) return std::unexpected("a chain loops");
      out.append(std::string_view(mini_stream_).substr(id * kMiniSector, std::min<std::uint64_t>(kMiniSector, size - out.size())));
      id = mini_fat_[id];
    }
    return out;
  }

  // The length at 0x40 is in bytes and is capped at the 64 the field holds. "\1Ole10Native" with
  // its closing zero is 26 bytes, or 13 units; dropping the two below 0x20 leaves the 11 that
  // ole_stream_content() compares.
  static std::string name_of(std::string_view entry) {
    const std::size_t length = std::min<std::size_t>(u16(entry, 0x40), 64);
    std::u16string units;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
      if (const char16_t c = u16(entry, i); c >= 0x20) units.push_back(c);  // "\1Ole10Native" reads "Ole10Native"
    }
    return utf16_to_utf8(units);
  }

  // A view and a reference: the caller's bytes and limits must outlive this object.
  std::string_view bytes_;
  const OleLimits& limits_;
  std::size_t sector_size_ = 512;
  std::size_t sectors_ = 0;  // whole or cut short, after the header
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::string mini_stream_;
  std::uint64_t total_ = 0;
};

}  // namespace

bool is_ole_compound(std::string_view bytes) { return bytes.starts_with(kSignature); }

std::expected<std::vector<OleStream>, std::string> read_ole_streams(std::string_view bytes, const OleLimits& limits) {
  return Compound(bytes, limits).read();
}

// Returns a view into `stream`, or nothing when a field does not fit. With the label "a.txt" and
// an 8-character path, the zeros are at 11 and 20, so the temporary path's length is at 25; if
// that is 9, the data's length is at 38 and the data starts at 42.
std::optional<std::string_view> ole_native_data(std::string_view stream) {
  // A size, a 2-byte kind, the label and the original path (each ending with a zero
  // byte), 4 reserved bytes, the temporary path with its 4-byte length, then the data
  // with its 4-byte length.
  std::size_t at = 6;
  for (int text = 0; text < 2; ++text) {
    const std::size_t end = stream.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    at = end + 1;
  }
  at += 4;
  if (at + 4 > stream.size()) return std::nullopt;
  const std::uint32_t path = u32(stream, at);
  // Compared with what is left instead of added to `at`; the check before it keeps the subtraction
  // from going below zero.
  if (path > stream.size() - at - 4) return std::nullopt;
  at += 4 + path;
  if (at + 4 > stream.size()) return std::nullopt;
  const std::uint32_t size = u32(stream, at);
  if (size > stream.size() - at - 4) return std::nullopt;
  return stream.substr(at + 4, size);
}

// An Ole10Native stream that does not parse is given back whole, so its bytes are not lost. The
// view points into the stream's data and must not outlive it.
std::string_view ole_stream_content(const OleStream& stream) {
  if (stream.name != "Ole10Native") return stream.data;
  return ole_native_data(stream.data).value_or(stream.data);
}

}  // namespace zerav
