#include "doc/zip_codec.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "doc/zip_codec_inflate64.h"
#include "doc/zip_format.h"

namespace zerav {
namespace {

// zlib and libbz2 count in unsigned int: larger buffers are fed in pieces of this size.
constexpr std::size_t kPiece = std::size_t{1} << 30;
constexpr std::size_t kFirstOutput = 64 * 1024;
// Memory a decoder may take for its own state (window, dictionary), beyond the output.
constexpr std::uint64_t kDecoderMemoryLimit = 256ull << 20;
constexpr int kZstdWindowLogMax = 27;  // 128 MiB, zstd's own default limit

std::unexpected<CodecError> failure(std::string text) { return std::unexpected(CodecError{false, std::move(text)}); }

std::unexpected<CodecError> over_cap(std::size_t cap) {
  return std::unexpected(CodecError{true, fmt::format("data expands past {} bytes", cap)});
}

std::unexpected<CodecError> truncated() { return failure("compressed data is truncated"); }

// The decoder's output. It grows step by step as the decoder fills it, up to one byte past
// the cap: that byte is how a decoder shows it has more to give.
class Output {
 public:
  Output(std::size_t cap, std::size_t input_size)
      : cap_(cap), limit_(cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1) {
    buffer_.resize(std::min(limit_, std::max(kFirstOutput, std::min(input_size, limit_ / 4) * 4)));
  }

  unsigned char* next() { return reinterpret_cast<unsigned char*>(buffer_.data()) + used_; }
  std::size_t room() const { return buffer_.size() - used_; }
  std::size_t used() const { return used_; }
  void advance(std::size_t n) { used_ += n; }
  bool over_cap() const { return used_ > cap_; }
  std::size_t cap() const { return cap_; }

  /// Makes room when the buffer is full; false once it holds limit_ bytes.
  bool make_room() {
    if (room() > 0) return true;
    if (buffer_.size() >= limit_) return false;
    buffer_.resize(std::min(limit_, buffer_.size() * 2));
    return true;
  }

  std::string take() && {
    buffer_.resize(used_);
    return std::move(buffer_);
  }

 private:
  std::string buffer_;
  std::size_t used_ = 0;
  std::size_t cap_;
  std::size_t limit_;
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ---- zlib: raw deflate, no header or trailer ----

std::expected<std::string, CodecError> inflate_raw(std::string_view data, std::size_t cap) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return failure("cannot start the deflate decoder");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
  Output out(cap, data.size());
  std::size_t fed = 0;
  for (;;) {
    if (zs.avail_in == 0 && fed < data.size()) {
      zs.next_in = const_cast<Bytef*>(bytes_of(data) + fed);
      zs.avail_in = static_cast<uInt>(std::min(data.size() - fed, kPiece));
      fed += zs.avail_in;
    }
    if (!out.make_room()) return over_cap(cap);
    zs.next_out = out.next();
    zs.avail_out = static_cast<uInt>(std::min(out.room(), kPiece));
    const uInt room = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.advance(room - zs.avail_out);
    if (out.over_cap()) return over_cap(cap);
    if (rc == Z_STREAM_END) return std::move(out).take();
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == data.size()) return truncated();
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return failure(zs.msg ? fmt::format("invalid deflate data: {}", zs.msg) : "invalid deflate data");
    }
  }
}

// One raw deflate stream of `data`. Unless `last`, it ends with a full flush instead of a
// final block: on a byte boundary, with nothing to refer back to, so that the blocks of
// another stream can follow it and the two read as one.
std::expected<std::string, std::string> deflate_part(std::string_view data, bool last) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("cannot start the deflate encoder");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, deflateEnd);
  std::string out;
  unsigned char buffer[64 * 1024];
  std::size_t fed = 0;
  do {
    zs.next_in = const_cast<Bytef*>(bytes_of(data) + fed);
    zs.avail_in = static_cast<uInt>(std::min(data.size() - fed, kPiece));
    fed += zs.avail_in;
    const int flush = fed < data.size() ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
    do {
      zs.next_out = buffer;
      zs.avail_out = sizeof buffer;
      const int rc = deflate(&zs, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::unexpected("deflate compression failed");
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (fed < data.size());
  return out;
}

// Large entries are compressed in two halves at once, one on a second thread; the halves
// join into one valid stream (see deflate_part). The second half cannot refer back into
// the first, which costs a few bytes of ratio at the seam.
constexpr std::size_t kTwoHalvesFrom = 16 << 20;

std::expected<std::string, std::string> deflate_raw(std::string_view data) {
  if (data.size() < kTwoHalvesFrom) return deflate_part(data, true);
  const std::string_view first = data.substr(0, data.size() / 2);
  std::expected<std::string, std::string> head = std::unexpected(std::string());
  try {
    std::jthread worker([&] { head = deflate_part(first, false); });
    auto tail = deflate_part(data.substr(first.size()), true);
    worker.join();
    if (!head) return head;
    if (!tail) return tail;
    return std::move(*head) + *tail;
  } catch (const std::system_error&) {
    return deflate_part(data, true);  // no second thread to be had
  }
}

// ---- libbz2 ----

std::expected<std::string, CodecError> bunzip2(std::string_view data, std::size_t cap) {
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return failure("cannot start the bzip2 decoder");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&bs, BZ2_bzDecompressEnd);
  Output out(cap, data.size());
  std::size_t fed = 0;
  for (;;) {
    if (bs.avail_in == 0 && fed < data.size()) {
      bs.next_in = const_cast<char*>(data.data() + fed);
      bs.avail_in = static_cast<unsigned>(std::min(data.size() - fed, kPiece));
      fed += bs.avail_in;
    }
    if (!out.make_room()) return over_cap(cap);
    bs.next_out = reinterpret_cast<char*>(out.next());
    bs.avail_out = static_cast<unsigned>(std::min(out.room(), kPiece));
    const unsigned room = bs.avail_out;
    const int rc = BZ2_bzDecompress(&bs);
    out.advance(room - bs.avail_out);
    if (out.over_cap()) return over_cap(cap);
    if (rc == BZ_STREAM_END) return std::move(out).take();
    if (rc != BZ_OK) return failure("invalid bzip2 data");
    // Everything fed and room left over: the decoder waits for input that does not exist.
    if (bs.avail_in == 0 && fed == data.size() && bs.avail_out > 0) return truncated();
  }
}

std::expected<std::string, std::string> bzip2(std::string_view data) {
  bz_stream bs{};
  if (BZ2_bzCompressInit(&bs, 9, 0, 0) != BZ_OK) return std::unexpected("cannot start the bzip2 encoder");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&bs, BZ2_bzCompressEnd);
  std::string out;
  char buffer[64 * 1024];
  std::size_t fed = 0;
  int rc = BZ_RUN_OK;
  while (rc != BZ_STREAM_END) {
    if (bs.avail_in == 0 && fed < data.size()) {
      bs.next_in = const_cast<char*>(data.data() + fed);
      bs.avail_in = static_cast<unsigned>(std::min(data.size() - fed, kPiece));
      fed += bs.avail_in;
    }
    bs.next_out = buffer;
    bs.avail_out = sizeof buffer;
    rc = BZ2_bzCompress(&bs, fed == data.size() && bs.avail_in == 0 ? BZ_FINISH : BZ_RUN);
    if (rc < 0) return std::unexpected("bzip2 compression failed");
    out.append(buffer, sizeof buffer - bs.avail_out);
  }
  return out;
}

// ---- liblzma: XZ streams and raw LZMA1 ----

// Runs an initialised liblzma decoder over all of `data`.
std::expected<std::string, CodecError> run_lzma(lzma_stream& ls, std::string_view data, std::size_t cap,
                                                std::string_view what) {
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> end(&ls, lzma_end);
  Output out(cap, data.size());
  ls.next_in = bytes_of(data);
  ls.avail_in = data.size();
  for (;;) {
    if (!out.make_room()) return over_cap(cap);
    ls.next_out = out.next();
    ls.avail_out = out.room();
    const std::size_t room = ls.avail_out;
    const lzma_ret rc = lzma_code(&ls, LZMA_FINISH);
    out.advance(room - ls.avail_out);
    if (out.over_cap()) return over_cap(cap);
    if (rc == LZMA_STREAM_END) return std::move(out).take();
    if (rc == LZMA_BUF_ERROR) return truncated();
    if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR) {
      return failure(fmt::format("{} data needs more than {} MiB to decode", what, kDecoderMemoryLimit >> 20));
    }
    if (rc != LZMA_OK) return failure(fmt::format("invalid {} data", what));
  }
}

std::expected<std::string, CodecError> unxz(std::string_view data, std::size_t cap) {
  lzma_stream ls = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&ls, kDecoderMemoryLimit, 0) != LZMA_OK) return failure("cannot start the XZ decoder");
  return run_lzma(ls, data, cap, "XZ");
}

// Method 14 data: major and minor version of the writing library (1 byte each), the size of
// the properties (2 bytes, 5 for LZMA1), then the properties: one byte (pb * 5 + lp) * 9 + lc
// and the dictionary size (4 bytes); the LZMA1 data follows.
std::expected<std::string, CodecError> unlzma(std::string_view data, std::size_t cap) {
  constexpr std::size_t kHeader = 4, kProperties = 5;
  if (data.size() < kHeader + kProperties || zip::load_u16(bytes_of(data) + 2) != kProperties) {
    return failure("invalid LZMA header");
  }
  const unsigned char* props = bytes_of(data) + kHeader;
  if (props[0] >= 9 * 5 * 5) return failure("invalid LZMA header");
  lzma_options_lzma options{};
  options.lc = props[0] % 9;
  options.lp = props[0] / 9 % 5;
  options.pb = props[0] / 45;
  // No match reaches further back than the output is long, so a larger dictionary than
  // the cap would only be memory the data can never use.
  options.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(zip::load_u32(props + 1), cap), LZMA_DICT_SIZE_MIN,
                                kDecoderMemoryLimit));
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(options, cap);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream ls = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&ls, filters) != LZMA_OK) return failure("invalid LZMA header");
  return run_lzma(ls, data.substr(kHeader + kProperties), cap, "LZMA");
}

std::expected<std::string, std::string> xz(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t written = 0;
  if (lzma_easy_buffer_encode(LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64, nullptr, bytes_of(data), data.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size()) != LZMA_OK) {
    return std::unexpected("XZ compression failed");
  }
  out.resize(written);
  return out;
}

// ---- libzstd ----

std::expected<std::string, CodecError> unzstd(std::string_view data, std::size_t cap) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
    return failure("cannot start the Zstandard decoder");
  }
  Output out(cap, data.size());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    if (!out.make_room()) return over_cap(cap);
    ZSTD_outBuffer buffer{out.next(), out.room(), 0};
    const std::size_t rc = ZSTD_decompressStream(dctx.get(), &buffer, &in);
    out.advance(buffer.pos);
    if (ZSTD_isError(rc)) return failure(fmt::format("invalid Zstandard data: {}", ZSTD_getErrorName(rc)));
    if (out.over_cap()) return over_cap(cap);
    // 0: a frame is complete and flushed; frames may follow one another.
    if (rc == 0 && in.pos == in.size) return std::move(out).take();
    if (in.pos == in.size && buffer.pos < buffer.size) return truncated();
  }
}

std::expected<std::string, std::string> zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return std::unexpected(fmt::format("Zstandard compression failed: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::string, CodecError> copy_stored(std::string_view data, std::size_t cap) {
  if (data.size() > cap) return over_cap(cap);
  return std::string(data);
}

}  // namespace

bool can_decompress(std::uint16_t method) {
  using namespace zip;
  switch (method) {
    case kStored: case kDeflate: case kDeflate64: case kBzip2: case kLzma: case kZstd: case kXz: return true;
    default: return false;
  }
}

bool can_compress(std::uint16_t method) {
  using namespace zip;
  switch (method) {
    case kStored: case kDeflate: case kBzip2: case kZstd: case kXz: return true;
    default: return false;
  }
}

std::expected<std::string, CodecError> decompress(std::uint16_t method, std::string_view data, std::size_t cap) {
  switch (method) {
    case zip::kStored: return copy_stored(data, cap);
    case zip::kDeflate: return inflate_raw(data, cap);
    case zip::kDeflate64: return inflate64(data, cap);
    case zip::kBzip2: return bunzip2(data, cap);
    case zip::kLzma: return unlzma(data, cap);
    case zip::kZstd: return unzstd(data, cap);
    case zip::kXz: return unxz(data, cap);
    default: return failure(fmt::format("unsupported compression method {}", method));
  }
}

std::expected<std::string, std::string> compress(std::uint16_t method, std::string_view data) {
  switch (method) {
    case zip::kStored: return std::string(data);
    case zip::kDeflate: return deflate_raw(data);
    case zip::kBzip2: return bzip2(data);
    case zip::kZstd: return zstd(data);
    case zip::kXz: return xz(data);
    case zip::kDeflate64: case zip::kLzma: return std::unexpected(fmt::format("compression method {} cannot be written", method));
    default: return std::unexpected(fmt::format("unsupported compression method {}", method));
  }
}

std::uint32_t zip_crc32(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(0, bytes_of(data), data.size()));
}

}  // namespace zerav
