// The Deflate64 decoder behind decompress(): zlib does not read this method.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "doc/zip_codec.h"

namespace zerav {

/// Decodes Deflate64 data (method 9): deflate with a 64 KiB window, where length code 285
/// stands for 3 plus 16 extra bits and distance codes 30 and 31 reach back up to 65,536
/// bytes. Output never grows past `cap` bytes, as in decompress().
std::expected<std::string, CodecError> inflate64(std::string_view data, std::size_t cap);

}  // namespace zerav
