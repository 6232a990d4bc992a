// Inflating a whole zlib stream in one call (libdeflate): most of what a PDF copy reads is
// page content compressed this way, and libdeflate inflates it in about half the work of
// zlib's streaming inflate, which the PDF library's pipelines use.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zerav {

enum class FlateResult {
  kDone,
  kTooLarge,  // the data inflates past the limit
  kBad,       // not a complete zlib stream, or its checksum fails
};

/// Inflates `zlib` (a zlib header, deflate data and its Adler-32) into `out`, which holds
/// at most `limit` bytes: past them the result is kTooLarge and `out` is left empty.
FlateResult inflate_zlib(std::string_view zlib, std::size_t limit, std::string& out);

}  // namespace zerav
