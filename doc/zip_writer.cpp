/*
 * Builds a ZIP archive in one growing string. Both ways of adding an entry check the name and
 * method first and then go through append_entry(), which writes the local header and data at once
 * and keeps a Central record for later. finish() turns those records into the central directory,
 * adds the end records and resets the writer. Offsets are taken from the length of the output at
 * the moment a part begins, so the order of appends is part of the format. Values too large for
 * their classic fields are saturated there and written in full in ZIP64 structures.
 */
#include "doc/zip_writer.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "doc/zip_codec.h"
#include "doc/zip_format.h"

namespace zerav {
namespace {

using zip::append_u16;
using zip::append_u32;
using zip::append_u64;

constexpr std::uint16_t kVersionMadeBy = 63;  // high byte 0: attributes are MS-DOS attributes
// Goes into the external attributes of entries whose name ends in a slash.
constexpr std::uint32_t kDosDirectory = 0x10;

// Packed as the headers store them. 13:45:30 becomes (13 << 11) | (45 << 5) | 15 = 28079, and 9
// March 2024 becomes (44 << 9) | (3 << 5) | 9 = 22633.
struct DosTime {
  std::uint16_t time;
  std::uint16_t date;
};

// Local time, as ZIP tools show it. DOS dates run from 1980 to 2107 and count seconds in twos.
DosTime dos_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900, so 80 is 1980 and 207 is 2107. Times outside the range are clamped
  // to its ends, 1 January 1980 at 00:00:00 and 31 December 2107 at 23:59:58; otherwise the year
  // would not fit its 7 bits.
  if (tm.tm_year < 80) return {0, (1 << 5) | 1};
  if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  // A leap second can make tm_sec 60, which would be stored as 30 and read back as second 60; the
  // cap keeps the field at 29 or less.
  return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2)),
          static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// The comparison includes the saturated value itself: in a 32-bit field it means "see the ZIP64
// extra", so a real size equal to it cannot be written there.
bool needs_zip64(std::uint64_t value) { return value >= zip::kSaturated32; }

std::uint32_t field32(std::uint64_t value) {
  return needs_zip64(value) ? zip::kSaturated32 : static_cast<std::uint32_t>(value);
}

std::uint16_t version_needed(std::uint16_t method, bool zip64) {
  std::uint16_t version = zip::kVersionDefault;
  if (method == zip::kBzip2) version = zip::kVersionBzip2;
  if (method == zip::kZstd || method == zip::kXz) version = zip::kVersionLzma;
  // ZIP64 can raise the version a method needs but must not lower it, hence the maximum.
  return zip64 ? std::max(version, zip::kVersionZip64) : version;
}

bool is_ascii(std::string_view s) {
  // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
  // they would pass as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The name length has a 16-bit field, so 65,535 bytes pass and 65,536 do not. Names are compared
// byte for byte; "A" and "a" are different entries.
std::expected<void, std::string> ZipWriter::check_name(std::string_view name) const {
  if (name.size() > zip::kSaturated16) return std::unexpected(fmt::format("name is longer than {} bytes", zip::kSaturated16));
  if (names_.contains(std::string(name))) return std::unexpected("duplicate entry name");
  return {};
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, std::string_view bytes, std::uint16_t method) {
  if (auto ok = check_name(name); !ok) return ok;
  // Compression comes after the name check, so a refused name costs no work, and before anything
  // is appended, so a failure leaves the archive as it was.
  auto data = compress(method, bytes);
  if (!data) return std::unexpected(std::move(data.error()));
  append_entry(name, *data, method, zip_crc32(bytes), bytes.size());
  return {};
}

std::expected<void, std::string> ZipWriter::add_compressed(std::string_view name, std::string_view data,
                                                           std::uint16_t method, std::uint32_t crc32,
                                                           std::uint64_t size) {
  if (auto ok = check_name(name); !ok) return ok;
  // Compressing nothing is a way to get the same error text as add(). It relies on compress()
  // failing whenever can_compress() says no, because error() needs a failed result.
  if (!can_compress(method)) return std::unexpected(compress(method, {}).error());
  // The CRC and size are written as given; the caller vouches that they describe the uncompressed
  // content.
  append_entry(name, data, method, crc32, size);
  return {};
}

void ZipWriter::append_entry(std::string_view name, std::string_view data, std::uint16_t method,
                             std::uint32_t crc32, std::uint64_t size) {
  const DosTime time = dos_now();
  // The offset is the output length before the local header is appended. Time, flags and sizes are
  // kept here so that both headers of the entry agree.
  Central c{.name = std::string(name),
            .method = method,
            .flags = is_ascii(name) ? std::uint16_t{0} : zip::kFlagUtf8Name,
            .dos_time = time.time,
            .dos_date = time.date,
            .crc32 = crc32,
            .compressed_size = data.size(),
            .uncompressed_size = size,
            .local_header_offset = out_.size()};
  append_local_header(c);
  out_ += data;
  // Has to come before the next line, which moves the name away along with the record.
  names_.insert(c.name);
  entries_.push_back(std::move(c));
}

// A local header that needs ZIP64 carries both sizes in its extra field.
void ZipWriter::append_local_header(const Central& c) {
  // One oversized value is enough to saturate both 32-bit sizes, since the extra field below holds
  // the pair.
  const bool zip64 = needs_zip64(c.uncompressed_size) || needs_zip64(c.compressed_size);
  append_u32(out_, zip::kLocalHeaderSignature);
  append_u16(out_, version_needed(c.method, zip64));
  append_u16(out_, c.flags);
  append_u16(out_, c.method);
  append_u16(out_, c.dos_time);
  append_u16(out_, c.dos_date);
  append_u32(out_, c.crc32);
  append_u32(out_, zip64 ? zip::kSaturated32 : static_cast<std::uint32_t>(c.compressed_size));
  append_u32(out_, zip64 ? zip::kSaturated32 : static_cast<std::uint32_t>(c.uncompressed_size));
  append_u16(out_, static_cast<std::uint16_t>(c.name.size()));
  append_u16(out_, zip64 ? zip::kExtraHeaderSize + 16 : 0);
  out_ += c.name;
  if (zip64) {
    append_u16(out_, zip::kZip64ExtraId);
    append_u16(out_, 16);
    // Uncompressed size first, the reverse of the 32-bit fields above.
    append_u64(out_, c.uncompressed_size);
    append_u64(out_, c.compressed_size);
  }
}

// A central header's ZIP64 extra field holds only the values that overflowed, in order.
void ZipWriter::append_central_header(const Central& c) {
  std::string extra;
  // The order is fixed by the format, because the extra field does not label its values. With 5
  // GiB of content compressed to 1 GiB at offset 0, it holds one 8-byte value, the uncompressed
  // size, and the other fields keep their real values.
  for (const std::uint64_t value : {c.uncompressed_size, c.compressed_size, c.local_header_offset}) {
    if (needs_zip64(value)) append_u64(extra, value);
  }
  if (!extra.empty()) {
    std::string field;
    append_u16(field, zip::kZip64ExtraId);
    append_u16(field, static_cast<std::uint16_t>(extra.size()));
    extra.insert(0, field);
  }
  append_u32(out_, zip::kCentralHeaderSignature);
  append_u16(out_, kVersionMadeBy);
  // May be higher than in the local header: a large offset alone calls for ZIP64 here, but the
  // local header has no offset.
  append_u16(out_, version_needed(c.method, !extra.empty()));
  append_u16(out_, c.flags);
  append_u16(out_, c.method);
  append_u16(out_, c.dos_time);
  append_u16(out_, c.dos_date);
  append_u32(out_, c.crc32);
  append_u32(out_, field32(c.compressed_size));
  append_u32(out_, field32(c.uncompressed_size));
  append_u16(out_, static_cast<std::uint16_t>(c.name.size()));
  append_u16(out_, static_cast<std::uint16_t>(extra.size()));
  append_u16(out_, 0);  // comment length
  append_u16(out_, 0);  // start disk
  append_u16(out_, 0);  // internal attributes
  append_u32(out_, c.name.ends_with('/') ? kDosDirectory : 0);
  append_u32(out_, field32(c.local_header_offset));
  out_ += c.name;
  out_ += extra;
}

// Must run directly after the last central header, because the directory's size is measured from
// its offset to the current end of the output.
void ZipWriter::append_end_records(std::uint64_t directory_offset) {
  const std::uint64_t count = entries_.size();
  const std::uint64_t directory_size = out_.size() - directory_offset;
  const bool zip64 = count >= zip::kSaturated16 || needs_zip64(directory_offset) || needs_zip64(directory_size);
  if (zip64) {
    // Taken before the record is appended, as the locator has to point at its first byte.
    const std::uint64_t record = out_.size();
    append_u32(out_, zip::kZip64EndRecordSignature);
    append_u64(out_, zip::kZip64EndRecordTail);
    append_u16(out_, zip::kVersionZip64);  // made by
    append_u16(out_, zip::kVersionZip64);  // needed
    append_u32(out_, 0);                   // this disk
    append_u32(out_, 0);                   // disk of the central directory
    append_u64(out_, count);               // entries on this disk
    append_u64(out_, count);
    append_u64(out_, directory_size);
    append_u64(out_, directory_offset);
    append_u32(out_, zip::kZip64LocatorSignature);
    append_u32(out_, 0);  // disk of the ZIP64 end record
    append_u64(out_, record);
    append_u32(out_, 1);  // number of disks
  }
  // Clamped instead of cut off: 70,000 entries give 65,535, the marker for ZIP64, where a bare
  // cast would give 4,464.
  const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, zip::kSaturated16));
  append_u32(out_, zip::kEndRecordSignature);
  append_u16(out_, 0);  // this disk
  append_u16(out_, 0);  // disk of the central directory
  append_u16(out_, count16);
  append_u16(out_, count16);
  append_u32(out_, field32(directory_size));
  append_u32(out_, field32(directory_offset));
  append_u16(out_, 0);  // comment length
}

std::string ZipWriter::finish() {
  const std::uint64_t directory_offset = out_.size();
  for (const Central& c : entries_) append_central_header(c);
  append_end_records(directory_offset);
  std::string bytes = std::move(out_);
  // A moved-from string has unspecified contents, so it is cleared explicitly. Clearing the
  // entries and names as well lets the next archive start at offset 0 and use the same names
  // again.
  out_.clear();
  entries_.clear();
  names_.clear();
  return bytes;
}

}  // namespace zerav
