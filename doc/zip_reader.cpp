/*
 * Opens a ZIP archive from its end and hands out entries on request. open() finds the end record,
 * follows it (or the ZIP64 locator before it) to the central directory, turns each central header
 * into a ZipEntry, then checks the local headers and that no two entries share bytes. Each step
 * relies on the bounds proved by the one before, so their order matters. read() later decodes one
 * entry against its declared size and CRC-32, and keeps a running total that limits all reads
 * together. Errors travel up as texts, with entry names quoted.
 */
#include "doc/zip_reader.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "doc/zip_codec.h"
#include "doc/zip_format.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

using zip::load_u16;
using zip::load_u32;
using zip::load_u64;

// Does no bounds check: callers prove with fits() or a size test that the bytes are there before
// they load them.
const unsigned char* at(std::string_view bytes, std::uint64_t pos) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
}

/// True when [pos, pos + len) lies inside the first `size` bytes, without overflow.
bool fits(std::uint64_t pos, std::uint64_t len, std::uint64_t size) { return pos <= size && len <= size - pos; }

// std::unexpected converts to std::expected with whichever value type the caller returns, so one
// helper serves them all.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The end record is the last thing in the archive but for its comment, so it is searched
// backwards over at most the longest comment, and only a record whose comment length
// reaches exactly the end of the bytes counts (a comment may itself hold the signature).
std::optional<std::size_t> find_end_record(std::string_view bytes) {
  if (bytes.size() < zip::kEndRecordSize) return std::nullopt;
  const std::size_t last = bytes.size() - zip::kEndRecordSize;
  const std::size_t first = last > zip::kMaxCommentSize ? last - zip::kMaxCommentSize : 0;
  // The test runs before the decrement, so pos goes from last down to first, both included, and
  // the unsigned counter does no harm at 0. With 22 bytes last and first are 0: the body runs once
  // with pos 0. Starting at last or below leaves room for the whole fixed record, so both loads
  // stay in range.
  for (std::size_t pos = last + 1; pos-- > first;) {
    if (load_u32(at(bytes, pos)) == zip::kEndRecordSignature &&
        pos + zip::kEndRecordSize + load_u16(at(bytes, pos + zip::kEndCommentLength)) == bytes.size()) {
      return pos;
    }
  }
  return std::nullopt;
}

// Values as the end records state them; open() checks them against the archive and the limits
// before use.
struct DirectoryLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t limit = 0;  // the directory must end here: where the end records start
};

constexpr std::string_view kSplitArchive = "archives split over several disks are not supported";

// `locator` is the position of a locator whose signature was already matched; the caller has made
// sure its 20 bytes are there.
std::expected<DirectoryLocation, std::string> locate_zip64_directory(std::string_view bytes, std::size_t locator) {
  const unsigned char* l = at(bytes, locator);
  if (load_u32(l + zip::kLocatorEndDisk) != 0) return fail(std::string(kSplitArchive));
  const std::uint64_t record = load_u64(l + zip::kLocatorEndOffset);
  // The record must end at or before the locator. The offset is an arbitrary 64-bit number from
  // the file, so fits() has to come before the signature is loaded.
  if (!fits(record, zip::kZip64EndRecordSize, locator) || load_u32(at(bytes, record)) != zip::kZip64EndRecordSignature) {
    return fail("ZIP64 end of central directory record not found");
  }
  const unsigned char* r = at(bytes, record);
  // An archive on one disk has disk number 0 throughout and as many entries on this disk as in
  // total.
  if (load_u32(r + zip::kZip64EndDisk) != 0 || load_u32(r + zip::kZip64EndCentralDisk) != 0 ||
      load_u64(r + zip::kZip64EndEntriesOnDisk) != load_u64(r + zip::kZip64EndEntries)) {
    return fail(std::string(kSplitArchive));
  }
  return DirectoryLocation{load_u64(r + zip::kZip64EndCentralOffset), load_u64(r + zip::kZip64EndCentralSize),
                           load_u64(r + zip::kZip64EndEntries), record};
}

std::expected<DirectoryLocation, std::string> locate_directory(std::string_view bytes, std::size_t end) {
  // The locator, if there is one, sits in the 20 bytes right before the end record. Its signature
  // alone decides: the fields of the plain end record are then not consulted.
  if (end >= zip::kZip64LocatorSize &&
      load_u32(at(bytes, end - zip::kZip64LocatorSize)) == zip::kZip64LocatorSignature) {
    return locate_zip64_directory(bytes, end - zip::kZip64LocatorSize);
  }
  const unsigned char* e = at(bytes, end);
  if (load_u16(e + zip::kEndDisk) != 0 || load_u16(e + zip::kEndCentralDisk) != 0 ||
      load_u16(e + zip::kEndEntriesOnDisk) != load_u16(e + zip::kEndEntries)) {
    return fail(std::string(kSplitArchive));
  }
  return DirectoryLocation{load_u32(e + zip::kEndCentralOffset), load_u32(e + zip::kEndCentralSize),
                           load_u16(e + zip::kEndEntries), end};
}

/// Replaces the saturated size and offset fields of `entry` with their values from the
/// ZIP64 extra field; false when one of them is missing there.
bool apply_zip64_extra(ZipEntry& entry, std::string_view extra) {
  // Noted before anything is replaced, because they also tell which values the extra field holds.
  const bool need_size = entry.uncompressed_size == zip::kSaturated32;
  const bool need_compressed = entry.compressed_size == zip::kSaturated32;
  const bool need_offset = entry.local_header_offset == zip::kSaturated32;
  if (!need_size && !need_compressed && !need_offset) return true;
  // Walks the extra fields, each an id, a length and that many bytes. Other ids are skipped; a
  // field longer than what is left counts as missing data.
  while (extra.size() >= zip::kExtraHeaderSize) {
    const std::uint16_t id = load_u16(at(extra, 0));
    const std::uint16_t length = load_u16(at(extra, 2));
    if (length > extra.size() - zip::kExtraHeaderSize) return false;
    std::string_view data = extra.substr(zip::kExtraHeaderSize, length);
    if (id == zip::kZip64ExtraId) {
      // Takes the next 8 bytes only for a field that is needed. When just the offset is saturated,
      // the first two calls consume nothing and the offset comes from bytes 0 to 7. The && chain
      // runs left to right, which keeps the order the format prescribes, and stops at the first
      // missing value.
      auto take = [&data](bool needed, std::uint64_t& field) {
        if (!needed) return true;
        if (data.size() < 8) return false;
        field = load_u64(at(data, 0));
        data.remove_prefix(8);
        return true;
      };
      return take(need_size, entry.uncompressed_size) && take(need_compressed, entry.compressed_size) &&
             take(need_offset, entry.local_header_offset);
    }
    extra.remove_prefix(zip::kExtraHeaderSize + length);
  }
  return false;
}

}  // namespace

bool ZipEntry::is_encrypted() const { return (flags & (zip::kFlagEncrypted | zip::kFlagStrongEncryption)) != 0; }

std::string quote_entry_name(std::string_view name) {
  // Decided for the name as a whole: one invalid sequence makes every byte from 0x80 up appear as
  // \xNN, so a, 0xff becomes 'a\xFF'.
  const bool utf8 = is_valid_utf8(name);
  std::string out = "'";
  for (const char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('\'');
  return out;
}

std::expected<ZipArchive, std::string> ZipArchive::open(std::span<const std::uint8_t> bytes, const ZipLimits& limits) {
  return open(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes, const ZipLimits& limits) {
  const auto end = find_end_record(bytes);
  if (!end) return fail("end of central directory record not found");
  const auto directory = locate_directory(bytes, *end);
  if (!directory) return fail(directory.error());
  // Refused before a single central header is parsed, so a huge count costs nothing.
  if (directory->count > limits.max_entries) {
    return fail(fmt::format("too many entries: {} (at most {})", directory->count, limits.max_entries));
  }
  if (!fits(directory->offset, directory->size, directory->limit)) {
    return fail("central directory lies outside the archive");
  }
  // Every entry needs at least its fixed 46 bytes. This ties the count to bytes that really exist
  // before read_central_directory() reserves memory for it.
  if (directory->count * zip::kCentralHeaderSize > directory->size) {
    return fail(fmt::format("central directory is too small for {} entries", directory->count));
  }
  ZipArchive archive(bytes, limits);
  if (auto r = archive.read_central_directory(directory->offset, directory->size, directory->count); !r) {
    return fail(r.error());
  }
  // Fills in each data_offset, which check_overlaps() needs, so these two calls cannot be swapped.
  if (auto r = archive.check_local_headers(directory->offset); !r) return fail(r.error());
  if (auto r = archive.check_overlaps(); !r) return fail(r.error());
  return archive;
}

std::expected<void, std::string> ZipArchive::read_central_directory(std::uint64_t offset, std::uint64_t size,
                                                                    std::uint64_t count) {
  entries_.reserve(count);
  const std::uint64_t end = offset + size;
  std::uint64_t pos = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* h = at(bytes_, pos);
    // Each record was checked to end within the directory, so pos never passes end; at the very
    // end h may point just past the bytes, and fits() keeps it from being loaded.
    if (!fits(pos, zip::kCentralHeaderSize, end) || load_u32(h) != zip::kCentralHeaderSignature) {
      return fail(fmt::format("central directory entry {} is damaged", i));
    }
    const std::uint16_t name_size = load_u16(h + zip::kCentralNameLength);
    const std::uint16_t extra_size = load_u16(h + zip::kCentralExtraLength);
    // At most 46 + 3 * 65,535 = 196,651, so the sum cannot overflow. Once it fits, the name and
    // extra field can be cut out without further checks.
    const std::uint64_t record_size =
        zip::kCentralHeaderSize + name_size + extra_size + load_u16(h + zip::kCentralCommentLength);
    if (!fits(pos, record_size, end)) return fail(fmt::format("central directory entry {} is damaged", i));
    if (name_size > limits_.max_name_size) {
      return fail(fmt::format("entry {} has a name longer than {} bytes", i, limits_.max_name_size));
    }
    const std::string_view name = bytes_.substr(pos + zip::kCentralHeaderSize, name_size);
    ZipEntry entry{.name = std::string(name),
                   .method = load_u16(h + zip::kCentralMethod),
                   .flags = load_u16(h + zip::kCentralFlags),
                   .crc32 = load_u32(h + zip::kCentralCrc),
                   .compressed_size = load_u32(h + zip::kCentralCompressedSize),
                   .uncompressed_size = load_u32(h + zip::kCentralUncompressedSize),
                   .local_header_offset = load_u32(h + zip::kCentralLocalOffset)};
    if (!apply_zip64_extra(entry, bytes_.substr(pos + zip::kCentralHeaderSize + name_size, extra_size))) {
      return fail(fmt::format("entry {} lacks its ZIP64 sizes", quote_entry_name(name)));
    }
    // The key views bytes_ rather than entry.name, and the value is the index the entry gets from
    // push_back() below, so the insertion must come first. emplace() keeps the earlier entry and
    // reports false for a repeated name.
    if (!by_name_.emplace(name, entries_.size()).second) {
      return fail(fmt::format("duplicate entry name {}", quote_entry_name(name)));
    }
    entries_.push_back(std::move(entry));
    pos += record_size;
  }
  // Leftover bytes mean that the stated count and size disagree.
  if (pos != end) return fail("central directory size does not match its entries");
  return {};
}

// Sizes in a local header may be zero (data descriptors) and are never used; what counts
// is that the header is there, names the same entry, and places the data before the
// central directory.
std::expected<void, std::string> ZipArchive::check_local_headers(std::uint64_t directory_offset) {
  for (ZipEntry& e : entries_) {
    const std::uint64_t pos = e.local_header_offset;
    // The offset may be a 64-bit value from the ZIP64 field. Once the header fits before the
    // directory, the sums below cannot wrap.
    if (!fits(pos, zip::kLocalHeaderSize, directory_offset) ||
        load_u32(at(bytes_, pos)) != zip::kLocalHeaderSignature) {
      return fail(fmt::format("entry {} has no local header", quote_entry_name(e.name)));
    }
    const std::uint16_t name_size = load_u16(at(bytes_, pos + zip::kLocalNameLength));
    const std::uint16_t extra_size = load_u16(at(bytes_, pos + zip::kLocalExtraLength));
    // Uses the local header's own extra length, which may differ from the central one. A header at
    // 0 with a 5-byte name and no extra field puts the data at 35.
    const std::uint64_t data = pos + zip::kLocalHeaderSize + name_size + extra_size;
    if (data > directory_offset || bytes_.substr(pos + zip::kLocalHeaderSize, name_size) != e.name) {
      return fail(fmt::format("local header of entry {} does not match the central directory",
                              quote_entry_name(e.name)));
    }
    // data is at most directory_offset here, so the subtraction cannot wrap; adding the size to
    // data instead could.
    if (e.compressed_size > directory_offset - data) {
      return fail(fmt::format("data of entry {} runs into the central directory", quote_entry_name(e.name)));
    }
    e.data_offset = data;
  }
  return {};
}

// Each entry owns the bytes from its local header to the end of its data. Two entries
// sharing bytes would let a small archive expand many times over, so they are refused.
std::expected<void, std::string> ZipArchive::check_overlaps() const {
  // Sorts indices and leaves entries_ alone: its order is part of the interface, and by_name_
  // refers to positions in it.
  std::vector<std::size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return entries_[a].local_header_offset < entries_[b].local_header_offset;
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const ZipEntry& before = entries_[order[i - 1]];
    const ZipEntry& after = entries_[order[i]];
    // Checking neighbours is enough, since they are sorted by start. An entry at 0 with a 1-byte
    // name, no extra field and 10 bytes of data ends at 41: the next may start at 41 but not at
    // 40. Two entries with the same local header always fail, as the data lies at least 30 bytes
    // past it.
    if (before.data_offset + before.compressed_size > after.local_header_offset) {
      return fail(fmt::format("overlapping entries: {} and {}", quote_entry_name(before.name),
                              quote_entry_name(after.name)));
    }
  }
  return {};
}

// Compares names byte for byte; the result is an index for read() and compressed_data().
std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::string, std::string> ZipArchive::read(std::size_t index) {
  if (index >= entries_.size()) return fail(fmt::format("no entry {} in an archive of {}", index, entries_.size()));
  const ZipEntry& e = entries_[index];
  const std::string name = quote_entry_name(e.name);
  if (e.is_encrypted()) return fail(fmt::format("entry {} is encrypted", name));
  if (!can_decompress(e.method)) {
    return fail(fmt::format("entry {} uses unsupported compression method {}", name, e.method));
  }
  // Both limits are tested on the declared size, before anything is decoded.
  if (e.uncompressed_size > limits_.max_entry_size) {
    return fail(fmt::format("entry {} is larger than the limit of {} bytes", name, limits_.max_entry_size));
  }
  // total_read_ only grows by sizes that passed this test, so it never exceeds the limit and the
  // subtraction cannot wrap. With 900 MiB read out of 1 GiB, an entry of 124 MiB still passes.
  // Reading the same entry twice counts twice.
  if (e.uncompressed_size > limits_.max_total_size - total_read_) {
    return fail(fmt::format("entry {} would take the archive past the limit of {} bytes in total", name,
                            limits_.max_total_size));
  }
  // The declared size is the cap: data that decodes to more stops there.
  auto out = decompress(e.method, bytes_.substr(e.data_offset, e.compressed_size), e.uncompressed_size);
  if (!out && out.error().over_cap) {
    return fail(fmt::format("entry {} expands past its declared size of {} bytes", name, e.uncompressed_size));
  }
  if (!out) return fail(fmt::format("entry {}: {}", name, out.error().text));
  // The cap stops only data that is too long; this catches data that ends early.
  if (out->size() != e.uncompressed_size) {
    return fail(fmt::format("entry {} holds {} bytes, not the declared {}", name, out->size(), e.uncompressed_size));
  }
  if (zip_crc32(*out) != e.crc32) return fail(fmt::format("entry {} fails its CRC-32 check", name));
  // Reached only after both checks, so a failed read leaves the total as it was.
  total_read_ += out->size();
  // decompress() has another error type than read(), so the string is moved out of its result
  // instead of returning that result whole.
  return std::move(*out);
}

}  // namespace zerav
