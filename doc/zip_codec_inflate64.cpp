/*
 * Decodes a raw Deflate64 stream held in memory into one string of at most cap bytes. run() reads
 * the block headers and hands each block to stored(), fixed() or dynamic(); the last two build a
 * literal/length code and a distance code and pass both to codes(). They all share one bit reader,
 * one error slot and the output, which is also the history that matches copy from. A failure is
 * noted in error_, the loops end once ok() is false, and the partial output is dropped.
 */
#include "doc/zip_codec_inflate64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zerav {
namespace {

constexpr int kMaxBits = 15;
constexpr int kLitLenCodes = 288;
constexpr int kDistCodes = 32;
constexpr int kCodeLengthCodes = 19;
constexpr int kEndOfBlock = 256;

// Lengths for symbols 257..284 and 285; distances for codes 0..31.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// The last length code carries 16 extra bits, so one match can be 3 + 65535 = 65538 bytes long;
// plain deflate stops at 258.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// All 32 codes are in use, and the last reaches back 49153 + 16383 = 65536 bytes.
constexpr std::array<std::uint16_t, kDistCodes> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kDistCodes> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                             7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block lists the code length code lengths.
constexpr std::array<std::uint8_t, kCodeLengthCodes> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: how many codes have each length, and the symbols in code order.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, kLitLenCodes> symbol{};

  /// False when the lengths ask for more codes than fit. An incomplete code is accepted;
  /// its unused bit patterns fail in decode().
  bool build(const std::uint8_t* lengths, int n) {
    count.fill(0);
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      // Counts the bit patterns still free at this length; each further bit doubles them. Two
      // 1-bit codes leave 0, so any longer code turns it negative.
      left = left * 2 - count[len];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, kMaxBits + 1> next{};
    // Finds where each length's symbols start in symbol. Lengths {2, 1, 2} give next[1] = 0 and
    // next[2] = 1, and the loop below then stores 1, 0, 2.
    for (int len = 1; len < kMaxBits; ++len) next[len + 1] = static_cast<std::uint16_t>(next[len] + count[len]);
    for (int sym = 0; sym < n; ++sym) {
      if (lengths[sym] != 0) symbol[next[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
    }
    return true;
  }
};

class Inflater {
 public:
  Inflater(std::string_view in, std::size_t cap) : in_(in), cap_(cap) {}

  std::expected<std::string, CodecError> run() {
    bool last = false;
    while (ok() && !last) {
      last = bits(1) == 1;
      switch (bits(2)) {
        case 0: stored(); break;
        case 1: fixed(); break;
        case 2: dynamic(); break;
        default: invalid("invalid block type");
      }
    }
    if (!ok()) return std::unexpected(std::move(error_));
    return std::move(out_);
  }

 private:
  // The text doubles as the failure flag, so an error must never be set with an empty text.
  bool ok() const { return error_.text.empty(); }
  void invalid(std::string_view why) {
    if (ok()) error_ = {false, fmt::format("invalid Deflate64 data: {}", why)};
  }
  void truncated() {
    if (ok()) error_ = {false, "compressed data is truncated"};
  }

  // Bits come least significant first; after a failure every read yields zeros.
  std::uint32_t bits(int n) {
    // Takes a byte only when bits are missing, so fewer than 8 stay behind after a successful
    // read. stored() relies on this: clearing the buffer drops just the rest of the current byte.
    // For n = 0 nothing is read.
    while (bit_count_ < n) {
      if (pos_ == in_.size()) {
        truncated();
        return 0;
      }
      bit_buffer_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << bit_count_;
      bit_count_ += 8;
    }
    const auto v = static_cast<std::uint32_t>(bit_buffer_ & ((std::uint64_t{1} << n) - 1));
    bit_buffer_ >>= n;
    bit_count_ -= n;
    return v;
  }

  // Huffman codes are packed starting from their most significant bit.
  int decode(const Huffman& h) {
    // first is the lowest code of the current length and index the place of its symbol. With
    // lengths {2, 1, 2} and the bits 1, 1, no 1-bit code matches; then code = 3, first = 2 and
    // index = 1 give symbol[2], which is 2. If input runs out a symbol may still come back, so
    // callers must check ok().
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits && ok(); ++len) {
      code |= static_cast<int>(bits(1));
      const int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    invalid("invalid code");
    return -1;
  }

  /// Room for `n` more bytes, reserved in doubling steps that never pass the cap.
  bool reserve(std::size_t n) {
    if (n > cap_ - out_.size()) {
      error_ = {true, fmt::format("data expands past {} bytes", cap_)};
      return false;
    }
    if (out_.size() + n > out_.capacity()) {
      // With a cap of 100000 the first request is 65536 bytes and the next 100000, not 131072.
      out_.reserve(std::min(cap_, std::max({out_.size() + n, out_.capacity() * 2, std::size_t{64 * 1024}})));
    }
    return true;
  }

  void stored() {
    bit_buffer_ = 0;  // a stored block starts at the next byte
    bit_count_ = 0;
    if (in_.size() - pos_ < 4) return truncated();
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data()) + pos_;
    const unsigned len = p[0] | (p[1] << 8);
    // The length is followed by its complement: 5 is stored as 05 00 FA FF.
    if (len != (~(p[2] | (p[3] << 8)) & 0xffffu)) return invalid("stored block length mismatch");
    pos_ += 4;
    if (in_.size() - pos_ < len) return truncated();
    if (!reserve(len)) return;
    out_.append(in_.substr(pos_, len));
    pos_ += len;
  }

  void fixed() {
    std::array<std::uint8_t, kLitLenCodes + kDistCodes> lengths{};
    std::fill_n(lengths.begin(), 144, 8);
    std::fill_n(lengths.begin() + 144, 112, 9);
    std::fill_n(lengths.begin() + 256, 24, 7);
    std::fill_n(lengths.begin() + 280, 8, 8);
    std::fill_n(lengths.begin() + kLitLenCodes, kDistCodes, 5);
    Huffman lit, dist;
    // These lengths fill both codes exactly, so build() cannot fail here.
    lit.build(lengths.data(), kLitLenCodes);
    dist.build(lengths.data() + kLitLenCodes, kDistCodes);
    codes(lit, dist);
  }

  void dynamic() {
    const int nlen = static_cast<int>(bits(5)) + 257;
    const int ndist = static_cast<int>(bits(5)) + 1;
    const int ncode = static_cast<int>(bits(4)) + 4;
    if (nlen > 286) return invalid("too many length codes");
    std::array<std::uint8_t, kLitLenCodes + kDistCodes> lengths{};
    for (int i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
    Huffman lencode, distcode;
    if (!lencode.build(lengths.data(), kCodeLengthCodes)) return invalid("invalid code lengths");
    lengths.fill(0);
    int index = 0;
    // Both codes' lengths form one sequence, so a repeat may run from the first into the second.
    while (index < nlen + ndist && ok()) {
      int sym = decode(lencode);
      if (sym < 16) {
        // A failed decode gives -1; it is stored as 0 and the loop then ends on ok().
        lengths[index++] = static_cast<std::uint8_t>(std::max(sym, 0));
        continue;
      }
      std::uint8_t repeated = 0;
      int times = 0;
      if (sym == 16) {
        if (index == 0) return invalid("repeat with no first length");
        repeated = lengths[index - 1];
        times = 3 + static_cast<int>(bits(2));
      } else {
        times = sym == 17 ? 3 + static_cast<int>(bits(3)) : 11 + static_cast<int>(bits(7));
      }
      if (index + times > nlen + ndist) return invalid("too many lengths");
      while (times-- > 0) lengths[index++] = repeated;
    }
    if (!ok()) return;
    // Without this symbol codes() could leave the block only through an error.
    if (lengths[kEndOfBlock] == 0) return invalid("no end-of-block code");
    Huffman lit, dist;
    if (!lit.build(lengths.data(), nlen) || !dist.build(lengths.data() + nlen, ndist)) {
      return invalid("invalid code lengths");
    }
    codes(lit, dist);
  }

  void codes(const Huffman& lit, const Huffman& dist) {
    while (ok()) {
      const int sym = decode(lit);
      if (!ok() || sym == kEndOfBlock) return;
      if (sym < kEndOfBlock) {
        if (!reserve(1)) return;
        out_.push_back(static_cast<char>(sym));
        continue;
      }
      const int code = sym - 257;
      // The fixed code also has symbols 286 and 287, which lie past the end of the length tables.
      if (code >= static_cast<int>(kLengthBase.size())) return invalid("invalid length code");
      const std::size_t len = kLengthBase[code] + bits(kLengthExtra[code]);
      const int dcode = decode(dist);
      // Must come before the table lookup, since dcode is -1 after an invalid code.
      if (!ok()) return;
      const std::size_t distance = kDistBase[dcode] + bits(kDistExtra[dcode]);
      if (!ok()) return;
      if (distance > out_.size()) return invalid("distance too far back");
      // Room for the whole match is checked first, so one that would pass the cap writes nothing.
      if (!reserve(len)) return;
      // Byte by byte: a copy may overlap the bytes it produces.
      for (std::size_t i = 0; i < len; ++i) out_.push_back(out_[out_.size() - distance]);
    }
  }

  std::string_view in_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  // The next unread bit is the lowest, and bits from bit_count_ upwards are zero, so a new byte
  // can be ORed in.
  std::uint64_t bit_buffer_ = 0;
  int bit_count_ = 0;
  std::string out_;
  CodecError error_;
};

}  // namespace

std::expected<std::string, CodecError> inflate64(std::string_view data, std::size_t cap) {
  return Inflater(data, cap).run();
}

}  // namespace zerav
