#include "doc/pdf_flate.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace zerav {
namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Room for the first try: text compresses some four to one. A stream that needs more
// is inflated again into twice the room, up to the limit, so the work stays within
// about twice the inflated size.
constexpr std::size_t kFirstRatio = 8;
constexpr std::size_t kFirstRoom = 64 * 1024;

}  // namespace

FlateResult inflate_zlib(std::string_view zlib, std::size_t limit, std::string& out) {
  thread_local const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  out.clear();
  if (!decompressor) return FlateResult::kBad;
  std::size_t room = std::min(limit, std::max(kFirstRoom, zlib.size() * kFirstRatio));
  for (;;) {
    libdeflate_result result = LIBDEFLATE_BAD_DATA;
    out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      std::size_t written = 0;
      result = libdeflate_zlib_decompress(decompressor.get(), zlib.data(), zlib.size(), data, size, &written);
      return result == LIBDEFLATE_SUCCESS ? written : 0;
    });
    if (result == LIBDEFLATE_SUCCESS) return FlateResult::kDone;
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE) return FlateResult::kBad;
    std::string().swap(out);  // freed before the larger room is taken
    if (room == limit) return FlateResult::kTooLarge;
    room = room > limit / 2 ? limit : 2 * room;
  }
}

}  // namespace zerav
