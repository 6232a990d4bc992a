/*
 * Checks compress() and decompress() by packing data and reading it back, then by feeding
 * decompress() damaged, oversized and hand-built streams. The inputs come from two generators with
 * fixed seeds: noise() for bytes that hardly compress and words() for text that does, so a failing
 * run repeats exactly. The two methods that can be read but not written get their input elsewhere:
 * LZMA from a literal, Deflate64 from BitWriter, which assembles a stream bit by bit. The tests
 * share only constants, so their order does not matter.
 */
#include "doc/zip_codec.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "doc/zip_format.h"

namespace zerav {
namespace {

using namespace std::string_view_literals;

// Stored is missing from the second list because its data has no structure: noise of the right
// length would read back as a valid entry.
constexpr std::uint16_t kWritable[] = {zip::kStored, zip::kDeflate, zip::kBzip2, zip::kZstd, zip::kXz};
constexpr std::uint16_t kCompressing[] = {zip::kDeflate, zip::kBzip2, zip::kZstd, zip::kXz};

// A linear congruential generator, wrapping modulo 2^32; the same seed gives the same bytes. The
// top byte is used because the low bits of such a generator repeat after short periods.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Text-like data whose repeats are a few words long: zlib codes it with dynamic blocks
// and never needs its longest match length.
std::string words(std::size_t n) {
  static constexpr std::string_view kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ",
                                                "eta ",   "theta ", "iota ",  "kappa ", "lambda ",  "mu "};
  std::string out;
  std::uint32_t seed = 7;
  // Whole words are added, so the result can pass n by up to 7 bytes ("epsilon " has 8). Callers
  // therefore take input.size() as the cap, not n.
  while (out.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    out += kWords[(seed >> 16) % std::size(kWords)];
  }
  return out;
}

TEST(ZipCodec, RoundTripsEveryWritableMethod) {
  // Empty input, a single byte, text that compresses well and noise that does not.
  const std::string inputs[] = {"", "a", words(200'000), noise(50'000, 1)};
  for (const std::uint16_t method : kWritable) {
    for (const std::string& input : inputs) {
      const auto packed = compress(method, input);
      ASSERT_TRUE(packed) << method << ": " << packed.error();
      const auto unpacked = decompress(method, *packed, input.size());
      ASSERT_TRUE(unpacked) << method << ": " << unpacked.error().text;
      EXPECT_EQ(*unpacked, input) << method;
    }
    // Shows that the method really compresses: the words must shrink to under a quarter. Stored
    // data keeps its size and would fail this.
    if (method != zip::kStored) {
      EXPECT_LT(compress(method, words(200'000))->size(), 50'000u) << method;
    }
  }
}

// A large entry is deflated in two halves at once; the halves must read as one stream,
// also when a repeat crosses the seam.
TEST(ZipCodec, DeflatesLargeDataInHalvesThatReadAsOneStream) {
  // The noise stays near 1 MiB when packed, while the bound is a third of 21 MiB, so the words
  // must shrink well for the test to pass.
  const std::string input = words(20 << 20) + noise(1 << 20, 3);
  const auto packed = compress(zip::kDeflate, input);
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_LT(packed->size(), input.size() / 3);
  const auto unpacked = decompress(zip::kDeflate, *packed, input.size());
  ASSERT_TRUE(unpacked) << unpacked.error().text;
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 21 MiB.
  EXPECT_TRUE(*unpacked == input);
}

TEST(ZipCodec, StopsAtTheCapWhateverTheDataDeclares) {
  // 4 MiB of zeros pack into very little, yet reading must end at 1,000 bytes. Stored data has to
  // obey the cap as well.
  const std::string zeros(4 << 20, '\0');
  for (const std::uint16_t method : kWritable) {
    const auto packed = compress(method, zeros);
    ASSERT_TRUE(packed);
    const auto out = decompress(method, *packed, 1000);
    ASSERT_FALSE(out) << method;
    EXPECT_TRUE(out.error().over_cap) << method;
    EXPECT_EQ(out.error().text, "data expands past 1000 bytes") << method;
  }
}

TEST(ZipCodec, RefusesTruncatedAndDamagedData) {
  const std::string input = words(100'000);
  for (const std::uint16_t method : kCompressing) {
    const std::string packed = *compress(method, input);
    // Nothing at all, the first half, all but the last byte, and noise of the full length. Each
    // must fail as damage, with over_cap false, since callers report the two cases differently.
    for (const std::string& bad : {std::string(), packed.substr(0, packed.size() / 2),
                                   packed.substr(0, packed.size() - 1), noise(packed.size(), 2)}) {
      const auto out = decompress(method, bad, input.size());
      ASSERT_FALSE(out) << method << " " << bad.size();
      EXPECT_FALSE(out.error().over_cap) << method;
    }
    EXPECT_EQ(decompress(method, packed.substr(0, packed.size() / 2), input.size()).error().text,
              "compressed data is truncated")
        << method;
  }
}

// Methods 9 and 14 can be read but not written, so only compress() refuses them; 99 is unknown in
// both directions.
TEST(ZipCodec, NamesMethodsItCannotHandle) {
  const struct {
    std::uint16_t method;
    std::string_view compress_error;
  } cases[] = {
      {zip::kDeflate64, "compression method 9 cannot be written"},
      {zip::kLzma, "compression method 14 cannot be written"},
      {99, "unsupported compression method 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress(c.method, "x").error(), c.compress_error);
  EXPECT_EQ(decompress(99, "x", 10).error().text, "unsupported compression method 99");
}

// Written with a ZIP tool's LZMA method: version 9.4, 5 bytes of properties, LZMA data
// ending with an end marker.
constexpr std::string_view kLzmaText = "lorem ipsum dolor sit amet, lorem ipsum dolor sit amet, ";
// The sv suffix keeps the zero bytes: without it the view would end before the fourth byte.
constexpr std::string_view kLzmaData =
    "\x09\x04\x05\x00\x5d\x00\x00\x80\x00\x00\x36\x1b\xca\xaa\xe8\x0a\x36\x37\x7a\xd6\x07\xef\x5c\xca\x6a\xc3"
    "\x4d\x09\x0d\x5e\x73\x84\xa1\x3d\x8e\xaf\xe7\xf5\x9c\x4a\x2b\x60\x73\x66\x30\xee\x52\xff\xfc\xe8\xc0\x00"sv;

std::string lzma_expected() {
  std::string text;
  for (int i = 0; i < 4; ++i) text += kLzmaText;
  return text + "end";
}

TEST(ZipCodec, ReadsLzmaWithItsZipHeader) {
  const std::string expected = lzma_expected();
  const auto out = decompress(zip::kLzma, kLzmaData, expected.size());
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, expected);
  // 30 bytes end inside the compressed data. 6 bytes end inside the properties, which take bytes 4
  // to 8, so the header itself is refused.
  EXPECT_FALSE(decompress(zip::kLzma, kLzmaData.substr(0, 30), expected.size()));
  EXPECT_EQ(decompress(zip::kLzma, kLzmaData.substr(0, 6), expected.size()).error().text, "invalid LZMA header");
  // No end of its own but the marker: a cap past it finds the marker too early.
  EXPECT_FALSE(decompress(zip::kLzma, kLzmaData, expected.size() + 1));
}

// A deflate bit stream: fields least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
 public:
  void bits(std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) put((value >> i) & 1);
  }
  void code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  // The fixed Huffman code of a literal/length symbol.
  void fixed(int symbol) {
    // The four ranges of deflate's fixed code. For example 'z' (122) becomes 0x30 + 122 = 0xaa in
    // 8 bits, 256 becomes 0 in 7 bits, and 285 becomes 0xc0 + 5 = 0xc5 in 8 bits.
    if (symbol < 144) return code(0x30 + symbol, 8);
    if (symbol < 256) return code(0x190 + symbol - 144, 9);
    if (symbol < 280) return code(symbol - 256, 7);
    code(0xc0 + symbol - 280, 8);
  }
  void align() {
    while (count_ != 0) put(0);
  }
  // Appends straight to out_, past the bits still waiting in current_, so align() must come first
  // or those bits would land after the bytes.
  void raw(std::string_view bytes) { out_ += bytes; }
  std::string finish() {
    align();
    return out_;
  }

 private:
  // Fills current_ from its lowest bit up and moves it to out_ after the eighth bit; count_
  // therefore stays between 0 and 7 from one call to the next.
  void put(std::uint32_t bit) {
    current_ |= static_cast<unsigned char>(bit << count_);
    if (++count_ == 8) {
      out_.push_back(static_cast<char>(current_));
      current_ = 0;
      count_ = 0;
    }
  }
  std::string out_;
  unsigned char current_ = 0;
  int count_ = 0;
};

TEST(ZipCodec, ReadsDeflate64LongLengthsAndFarDistances) {
  const std::string history = noise(40'000, 3);
  BitWriter w;
  w.bits(0, 1);  // stored block, not the last
  w.bits(0, 2);
  w.align();
  std::string lengths;
  zip::append_u16(lengths, static_cast<std::uint16_t>(history.size()));
  // A stored block gives its length and then the complement: 40,000 is 0x9c40, followed by 0x63bf.
  // The cast keeps the low 16 bits of the wider complement.
  zip::append_u16(lengths, static_cast<std::uint16_t>(~history.size()));
  w.raw(lengths);
  w.raw(history);
  w.bits(1, 1);  // fixed block, the last
  w.bits(1, 2);
  w.fixed(285);  // length 3 + 997: only Deflate64 reads 16 extra bits here
  w.bits(997, 16);
  w.code(30, 5);  // distance 32769 + 7231 = 40000: beyond plain deflate's window
  w.bits(40'000 - 32'769, 14);
  w.fixed('z');
  w.fixed(256);
  const std::string data = w.finish();

  // The distance equals the length of the history, so the copy starts at its first byte and takes
  // 997 + 3 = 1000 bytes.
  const std::string expected = history + history.substr(0, 1000) + "z";
  const auto out = decompress(zip::kDeflate64, data, expected.size());
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, expected);
  EXPECT_TRUE(decompress(zip::kDeflate64, data, expected.size() - 1).error().over_cap);
  // The fixed block takes 61 bits, padded to 8 bytes. Without the last 3 bytes 40 bits remain,
  // which end inside the 14 extra bits of the distance.
  EXPECT_EQ(decompress(zip::kDeflate64, data.substr(0, data.size() - 3), expected.size()).error().text,
            "compressed data is truncated");
  // Plain deflate reads 285 as length 258 with no extra bits, so the bits after it lose their
  // meaning.
  EXPECT_FALSE(decompress(zip::kDeflate, data, expected.size()));
}

// Works because words() never leads to code 285, the one symbol of plain deflate that Deflate64
// reads differently.
TEST(ZipCodec, Deflate64ReadsOrdinaryDeflateBlocks) {
  const std::string input = words(300'000);
  const std::string packed = *compress(zip::kDeflate, input);
  const auto out = decompress(zip::kDeflate64, packed, input.size());
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, input);
  // The two 0xff bytes open with block type 3, which deflate reserves.
  for (const std::string& bad : {packed.substr(0, packed.size() / 3), noise(5000, 4), std::string("\xff\xff", 2)}) {
    EXPECT_FALSE(decompress(zip::kDeflate64, bad, input.size()));
  }
}

TEST(ZipCodec, Crc32IsTheZipChecksum) {
  EXPECT_EQ(zip_crc32(""), 0u);
  // The usual check value for CRC-32 over these nine digits.
  EXPECT_EQ(zip_crc32("123456789"), 0xcbf43926u);
}

}  // namespace
}  // namespace zerav
