// The ZIP container's byte layout, named once. Every integer in a ZIP file is unsigned
// little-endian; load_* and append_* below are the only places that know it.
//
// An archive is: per entry a local header, the entry's (compressed) data and, when flag
// bit 3 is set, a data descriptor; then the central directory (one central header per
// entry); then, for ZIP64, the ZIP64 end record and its locator; then the end record,
// which may be followed by an archive comment of up to 65,535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zerav::zip {

// Record signatures ("PK" followed by two bytes that name the record).
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

// Fixed parts of the records; names, extra fields and comments follow them.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kZip64EndRecordSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
// The ZIP64 end record states its own size without its signature and that size field.
inline constexpr std::size_t kZip64EndRecordTail = kZip64EndRecordSize - 4 - 8;
inline constexpr std::size_t kMaxCommentSize = 65'535;

// Field offsets inside the local header.
inline constexpr std::size_t kLocalNameLength = 26;
inline constexpr std::size_t kLocalExtraLength = 28;

// Field offsets inside the central header.
inline constexpr std::size_t kCentralFlags = 8;
inline constexpr std::size_t kCentralMethod = 10;
inline constexpr std::size_t kCentralCrc = 16;
inline constexpr std::size_t kCentralCompressedSize = 20;
inline constexpr std::size_t kCentralUncompressedSize = 24;
inline constexpr std::size_t kCentralNameLength = 28;
inline constexpr std::size_t kCentralExtraLength = 30;
inline constexpr std::size_t kCentralCommentLength = 32;
inline constexpr std::size_t kCentralStartDisk = 34;
inline constexpr std::size_t kCentralLocalOffset = 42;

// Field offsets inside the end record.
inline constexpr std::size_t kEndDisk = 4;
inline constexpr std::size_t kEndCentralDisk = 6;
inline constexpr std::size_t kEndEntriesOnDisk = 8;
inline constexpr std::size_t kEndEntries = 10;
inline constexpr std::size_t kEndCentralSize = 12;
inline constexpr std::size_t kEndCentralOffset = 16;
inline constexpr std::size_t kEndCommentLength = 20;

// Field offsets inside the ZIP64 locator and the ZIP64 end record.
inline constexpr std::size_t kLocatorEndDisk = 4;
inline constexpr std::size_t kLocatorEndOffset = 8;
inline constexpr std::size_t kLocatorDisks = 16;
inline constexpr std::size_t kZip64EndDisk = 16;
inline constexpr std::size_t kZip64EndCentralDisk = 20;
inline constexpr std::size_t kZip64EndEntriesOnDisk = 24;
inline constexpr std::size_t kZip64EndEntries = 32;
inline constexpr std::size_t kZip64EndCentralSize = 40;
inline constexpr std::size_t kZip64EndCentralOffset = 48;

static_assert(kLocalExtraLength + 2 == kLocalHeaderSize);
static_assert(kCentralLocalOffset + 4 == kCentralHeaderSize);
static_assert(kEndCommentLength + 2 == kEndRecordSize);
static_assert(kLocatorDisks + 4 == kZip64LocatorSize);
static_assert(kZip64EndCentralOffset + 8 == kZip64EndRecordSize);

// Compression methods.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kDeflate64 = 9;  // "enhanced deflate": 64 KiB window
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;  // LZMA1 behind a 4-byte header and its properties
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kXz = 95;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagLzmaEndMarker = 1u << 1;  // method 14 only
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr std::uint16_t kFlagUtf8Name = 1u << 11;

// ZIP64: a 16- or 32-bit field holding all ones means "see the ZIP64 record"; in a central
// header the real values sit in extra field 0x0001, in this order and only those that
// overflowed: uncompressed size, compressed size, local header offset, start disk.
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::uint16_t kSaturated16 = 0xffff;
inline constexpr std::uint32_t kSaturated32 = 0xffffffff;
inline constexpr std::size_t kExtraHeaderSize = 4;  // id, then data length

// "Version needed to extract" (major * 10 + minor).
inline constexpr std::uint16_t kVersionDefault = 20;
inline constexpr std::uint16_t kVersionZip64 = 45;
inline constexpr std::uint16_t kVersionBzip2 = 46;
inline constexpr std::uint16_t kVersionLzma = 63;  // also for XZ and Zstandard

inline std::uint16_t load_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(load_u16(p)) | (static_cast<std::uint32_t>(load_u16(p + 2)) << 16);
}
inline std::uint64_t load_u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

inline void append_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void append_u32(std::string& out, std::uint32_t v) {
  append_u16(out, static_cast<std::uint16_t>(v & 0xffff));
  append_u16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void append_u64(std::string& out, std::uint64_t v) {
  append_u32(out, static_cast<std::uint32_t>(v & 0xffffffff));
  append_u32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace zerav::zip
