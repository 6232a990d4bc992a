// A CMap stream as fonts carry it (ToUnicode or an encoding), then every lookup: the
// input's own bytes split into codes, their CIDs and texts, codes written back into
// bytes, and the codes that show each character found.
#include <set>

#include "doc/pdf_cmap.h"
#include "doc/pdf_unicode.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

namespace {

// Reads the bytes as one big-endian number: "\x01\x02" gives 0x102, and no bytes give 0. Past four
// bytes only the last four stay in the result. The cast keeps a byte of 0x80 or more from being
// sign-extended over the higher bits.
std::uint32_t code_of(std::string_view bytes) {
  std::uint32_t code = 0;
  for (const char b : bytes) code = code << 8 | static_cast<unsigned char>(b);
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const PdfCMap map = PdfCMap::parse(input);
  std::set<std::uint32_t> codes{0, 0x20, 0x41, 0xFF, 0x100, 0xFFFF, 0x10000, 0xFFFFFFFF};
  for (const PdfCodespace& space : map.codespaces()) {
    codes.insert(code_of(std::string_view(reinterpret_cast<const char*>(space.low.data()), space.bytes)));
    codes.insert(code_of(std::string_view(reinterpret_cast<const char*>(space.high.data()), space.bytes)));
  }
  if (!map.codespaces().empty()) {
    // The cap counts distinct codes, since the set drops repeats.
    for (std::size_t pos = 0; pos < input.size() && codes.size() < 4'096;) {
      const std::size_t n = map.code_length(input.substr(pos));
      // A length of 0 would keep the loop from ending, and one past the bytes left would put pos
      // outside the input.
      fuzz::check(n >= 1 && n <= input.size() - pos, "a code is empty or longer than the bytes left");
      // A code is held in 32 bits, so only the first four bytes of a longer one count.
      codes.insert(code_of(input.substr(pos, std::min<std::size_t>(n, 4))));
      map.in_codespace(input.substr(pos, n));
      pos += n;
    }
  }
  std::set<char32_t> wanted;
  for (char32_t c = U'0'; c <= U'z'; ++c) wanted.insert(c);
  for (const std::uint32_t code : codes) {
    map.cid(code);
    if (const auto bytes = map.code_bytes(code)) {
      fuzz::check(map.in_codespace(*bytes), "a code is written outside every codespace");
      fuzz::check(code_of(*bytes) == code, "a code is written as another code");
    }
    if (const auto text = map.text(code)) {
      for (const char32_t c : utf8_to_u32(*text)) wanted.insert(c);
    }
  }
  // The filter accepts every code, so each character in wanted may be offered any code the map has
  // for it.
  for (const auto& [c, code] : map.codes_for(wanted, [](std::uint32_t) { return true; })) {
    std::string utf8;
    append_utf8(utf8, c);
    // A code without a text fails here too, as an empty optional never equals a string.
    fuzz::check(map.text(code) == utf8, "codes_for offers a code that shows another text");
  }
  return 0;
}
