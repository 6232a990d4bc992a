// Reads a ZIP archive held in memory. The central directory is the table of contents:
// entries are listed in its order and every size comes from it, but no declared size is
// trusted for memory: decoding stops at the caps below, and each entry's data must
// decode to exactly its declared size and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zerav {

/// Limits against hostile archives (zip bombs, huge directories).
struct ZipLimits {
  std::size_t max_entries = 20'000;
  std::uint64_t max_entry_size = 256ull << 20;  ///< uncompressed bytes of one entry
  std::uint64_t max_total_size = 1ull << 30;    ///< uncompressed bytes of all reads from one archive
  std::size_t max_name_size = 4'096;
};

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  /// Where the entry's stored or compressed data starts, just past its local header.
  std::uint64_t data_offset = 0;

  bool is_encrypted() const;
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

class ZipArchive {
 public:
  /// Reads the central directory of the archive in `bytes`, which must outlive the result.
  /// Refused, with a reason: no end record, a directory outside the archive or with more
  /// than max_entries entries, a name longer than max_name_size, a repeated name, an entry
  /// whose local header is missing or names another entry, and entries whose local
  /// headers and data overlap ("overlapping entries: 'a' and 'b'").
  static std::expected<ZipArchive, std::string> open(std::span<const std::uint8_t> bytes,
                                                     const ZipLimits& limits = {});
  static std::expected<ZipArchive, std::string> open(std::string_view bytes, const ZipLimits& limits = {});

  /// In central directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::optional<std::size_t> find(std::string_view name) const;

  /// The uncompressed bytes of entry `index`. Errors name the entry: "entry 'a' is
  /// encrypted", "entry 'a' uses unsupported compression method 99", "entry 'a' fails its
  /// CRC-32 check", ..., and one over the caps ends the read without allocating past them.
  std::expected<std::string, std::string> read(std::size_t index);
  /// Entry `index`'s data as it sits in the archive, still compressed, unchecked.
  std::string_view compressed_data(std::size_t index) const {
    return bytes_.substr(entries_[index].data_offset, entries_[index].compressed_size);
  }
  /// Uncompressed bytes returned by read() so far, counted against max_total_size.
  std::uint64_t total_read() const { return total_read_; }

 private:
  ZipArchive(std::string_view bytes, const ZipLimits& limits) : bytes_(bytes), limits_(limits) {}

  std::expected<void, std::string> read_central_directory(std::uint64_t offset, std::uint64_t size,
                                                          std::uint64_t count);
  std::expected<void, std::string> check_local_headers(std::uint64_t directory_offset);
  std::expected<void, std::string> check_overlaps() const;

  std::string_view bytes_;
  ZipLimits limits_;
  std::vector<ZipEntry> entries_;
  // Keys view the names inside bytes_, so they stay valid when the archive is moved.
  std::unordered_map<std::string_view, std::size_t> by_name_;
  std::uint64_t total_read_ = 0;
};

/// `name` in single quotes for an error text, with control bytes and bytes that are not
/// UTF-8 written as \xNN so that a message never carries raw bytes from a file.
std::string quote_entry_name(std::string_view name);

}  // namespace zerav
