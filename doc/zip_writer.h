// Writes a ZIP archive in memory: entries in the order they are added, each compressed
// with the method asked for, stamped with the time it was written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zerav {

class ZipWriter {
 public:
  /// Compresses `bytes` with `method` (0, 8, 12, 93 or 95) and appends the entry. The
  /// error text reads after "failed to write ZIP entry '<name>': ", e.g. "compression
  /// method 9 cannot be written", "unsupported compression method 99", "duplicate entry
  /// name"; the archive is unchanged by a failed add.
  std::expected<void, std::string> add(std::string_view name, std::string_view bytes, std::uint16_t method);

  /// Appends an entry whose data is already compressed with `method`: `data` as it sits
  /// in an archive, `crc32` and `size` those of its content. Refused like add() for a
  /// method that cannot be written, so that an archive copies the same entries either way.
  std::expected<void, std::string> add_compressed(std::string_view name, std::string_view data,
                                                  std::uint16_t method, std::uint32_t crc32, std::uint64_t size);

  /// The archive's bytes: the entries, the central directory and the end records (ZIP64
  /// records only when there are 65,535 entries or more, or an offset or size needs more
  /// than 32 bits). The writer is empty again afterwards.
  std::string finish();

  /// Expects an archive of about `bytes`, so a large one is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  struct Central {
    std::string name;
    std::uint16_t method;
    std::uint16_t flags;
    std::uint16_t dos_time;
    std::uint16_t dos_date;
    std::uint32_t crc32;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
    std::uint64_t local_header_offset;
  };

  std::expected<void, std::string> check_name(std::string_view name) const;
  void append_entry(std::string_view name, std::string_view data, std::uint16_t method, std::uint32_t crc32,
                    std::uint64_t size);
  void append_local_header(const Central& c);
  void append_central_header(const Central& c);
  void append_end_records(std::uint64_t directory_offset);

  std::string out_;
  std::vector<Central> entries_;
  std::unordered_set<std::string> names_;
};

}  // namespace zerav
