#include "doc/pdf_flate.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace zerav {
namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

// Making a decompressor costs about a fifth of inflating a page's content, so the last
// one is kept for the next call. Kept here, under a lock, rather than one a thread: a
// thread's storage in this loaded module is misread by the leak checker.
class SpareDecompressor {
 public:
  Decompressor take() {
    {
      const std::lock_guard lock(mutex_);
      if (spare_) return std::move(spare_);
    }
    return Decompressor(libdeflate_alloc_decompressor());
  }
  void give_back(Decompressor d) {
    const std::lock_guard lock(mutex_);
    if (!spare_) spare_ = std::move(d);
  }

 private:
  std::mutex mutex_;
  Decompressor spare_;
};

SpareDecompressor spare_decompressor;

// Room for the first try: text compresses some four to one. A stream that needs more
// is inflated again into twice the room, up to the limit, so the work stays within
// about twice the inflated size.
constexpr std::size_t kFirstRatio = 8;
constexpr std::size_t kFirstRoom = 64 * 1024;

FlateResult inflate_with(libdeflate_decompressor* decompressor, std::string_view zlib, std::size_t limit,
                         std::string& out) {
  std::size_t room = std::min(limit, std::max(kFirstRoom, zlib.size() * kFirstRatio));
  for (;;) {
    libdeflate_result result = LIBDEFLATE_BAD_DATA;
    out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      std::size_t written = 0;
      result = libdeflate_zlib_decompress(decompressor, zlib.data(), zlib.size(), data, size, &written);
      return result == LIBDEFLATE_SUCCESS ? written : 0;
    });
    if (result == LIBDEFLATE_SUCCESS) return FlateResult::kDone;
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE) return FlateResult::kBad;
    std::string().swap(out);  // freed before the larger room is taken
    if (room == limit) return FlateResult::kTooLarge;
    room = room > limit / 2 ? limit : 2 * room;
  }
}

}  // namespace

FlateResult inflate_zlib(std::string_view zlib, std::size_t limit, std::string& out) {
  Decompressor decompressor = spare_decompressor.take();
  out.clear();
  if (!decompressor) return FlateResult::kBad;
  const FlateResult result = inflate_with(decompressor.get(), zlib, limit, out);
  spare_decompressor.give_back(std::move(decompressor));
  return result;
}

}  // namespace zerav
