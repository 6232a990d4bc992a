// Compression methods of ZIP entries over the codec libraries (zlib, libbz2, liblzma,
// libzstd). zip_codec.cpp is the only file that includes their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zerav {

struct CodecError {
  /// The data decodes to more than the cap allowed; decoding stopped there.
  bool over_cap = false;
  /// What went wrong, e.g. "invalid deflate data", "compressed data is truncated".
  std::string text;
};

/// True for the methods decompress() knows: 0, 8, 9, 12, 14, 93, 95.
bool can_decompress(std::uint16_t method);
/// True for the methods compress() knows: 0, 8, 12, 93, 95.
bool can_compress(std::uint16_t method);

/// Decodes one entry's data. The output never grows past `cap` bytes: data that decodes to
/// more stops there with over_cap set, whatever sizes the data declares about itself.
/// LZMA data (method 14) has no end of its own unless it carries an end marker, so it ends
/// after exactly `cap` bytes: pass the entry's declared size as the cap.
std::expected<std::string, CodecError> decompress(std::uint16_t method, std::string_view data, std::size_t cap);

/// Encodes `data` with `method` at the codec's default level.
std::expected<std::string, std::string> compress(std::uint16_t method, std::string_view data);

/// The CRC-32 that ZIP records for an entry's uncompressed bytes.
std::uint32_t zip_crc32(std::string_view data);

}  // namespace zerav
