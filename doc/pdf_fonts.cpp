/*
 * Turns the bytes of strings shown in a PDF font into text and turns text back into bytes, and
 * reads glyph names and encodings out of Type1 and CFF font programs. PdfFont::simple and
 * PdfFont::composite build a font from dictionary data; decode, glyph_text, width and encode then
 * share one way of splitting bytes into codes, so what encode writes can be checked by decoding
 * it. The program readers stand apart from PdfFont: they return glyph names, which
 * simple_glyph_names can combine with a font's /Encoding. Several const lookups fill mutable
 * caches inside the font, and the views and references they return point into those caches.
 */
#include "doc/pdf_fonts.h"

#include <algorithm>
#include <charconv>

#include "doc/pdf_encodings.h"
#include "doc/pdf_unicode.h"
#include "shared/hex.h"

namespace zerav {
namespace {

// A glyph text that is one printable ASCII character or a space: that character; else 0.
char one_char(std::string_view text) { return text.size() == 1 && text[0] >= ' ' && text[0] < 0x7F ? text[0] : '\0'; }

// A subset's /BaseFont starts with six capital letters and "+".
bool names_subset(std::string_view base_font) {
  // The length test comes first so that index 6 exists; "ABCDEF+" with nothing after it already
  // counts as a subset.
  if (base_font.size() < 7 || base_font[6] != '+') return false;
  return std::all_of(base_font.begin(), base_font.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Used both for a font's encoding name and for the CMap an embedded one builds on: in either case
// a code stands for the CID of the same number.
bool is_identity(std::string_view name) { return name == "Identity-H" || name == "Identity-V"; }

// The bytes 01 41 give 0x0141 and no bytes give 0. The length is lost, so 41 and 00 41 become the
// same number; callers that care test the piece with whole_code.
std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t code = 0;
  for (unsigned char b : bytes) code = code << 8 | b;
  return code;
}

// A named encoding wins even for a symbolic font. Nullopt means that codes start without text, and
// just /Differences or ToUnicode can supply it.
std::optional<PdfBaseEncoding> simple_base_encoding(const SimpleFontInfo& info) {
  if (auto named = pdf_base_encoding(info.base_encoding)) return named;
  if (info.symbolic) return std::nullopt;
  return info.subtype == "TrueType" ? PdfBaseEncoding::kWinAnsi : PdfBaseEncoding::kStandard;
}


// ---- font programs ----------------------------------------------------------------------

// The glyph names every CFF program knows by number, as far as text fonts use them; the
// expert set's names after them are left out, so glyphs named that way count as unknown.
constexpr std::string_view kCffStandardNames[] = {
    ".notdef", "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "quoteright",
    "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period", "slash", "zero", "one", "two",
    "three", "four", "five", "six", "seven", "eight", "nine", "colon", "semicolon", "less", "equal", "greater",
    "question", "at", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S",
    "T", "U", "V", "W", "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",
    "quoteleft", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t",
    "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde", "exclamdown", "cent", "sterling",
    "fraction", "yen", "florin", "section", "currency", "quotesingle", "quotedblleft", "guillemotleft",
    "guilsinglleft", "guilsinglright", "fi", "fl", "endash", "dagger", "daggerdbl", "periodcentered", "paragraph",
    "bullet", "quotesinglbase", "quotedblbase", "quotedblright", "guillemotright", "ellipsis", "perthousand",
    "questiondown", "grave", "acute", "circumflex", "tilde", "macron", "breve", "dotaccent", "dieresis", "ring",
    "cedilla", "hungarumlaut", "ogonek", "caron", "emdash", "AE", "ordfeminine", "Lslash", "Oslash", "OE",
    "ordmasculine", "ae", "dotlessi", "lslash", "oslash", "oe", "germandbls", "onesuperior", "logicalnot", "mu",
    "trademark", "Eth", "onehalf", "plusminus", "Thorn", "onequarter", "divide", "brokenbar", "degree", "thorn",
    "threequarters", "twosuperior", "registered", "minus", "eth", "multiply", "threesuperior", "copyright",
    "Aacute", "Acircumflex", "Adieresis", "Agrave", "Aring", "Atilde", "Ccedilla", "Eacute", "Ecircumflex",
    "Edieresis", "Egrave", "Iacute", "Icircumflex", "Idieresis", "Igrave", "Ntilde", "Oacute", "Ocircumflex",
    "Odieresis", "Ograve", "Otilde", "Scaron", "Uacute", "Ucircumflex", "Udieresis", "Ugrave", "Yacute",
    "Ydieresis", "Zcaron", "aacute", "acircumflex", "adieresis", "agrave", "aring", "atilde", "ccedilla", "eacute",
    "ecircumflex", "edieresis", "egrave", "iacute", "icircumflex", "idieresis", "igrave", "ntilde", "oacute",
    "ocircumflex", "odieresis", "ograve", "otilde", "scaron", "uacute", "ucircumflex", "udieresis", "ugrave",
    "yacute", "ydieresis", "zcaron"};
// The table above ends before this number, so sid_name returns an empty name for the gap; 391
// itself is entry 0 of the font's own strings.
constexpr std::uint32_t kCffStandardStrings = 391;  // strings numbered past these are the font's own

// The glyph names of the standard encoding, by code.
std::array<std::string, 256> standard_encoding_names() {
  std::array<std::string, 256> names;
  for (int code = 0; code < 256; ++code) {
    // A code without a character keeps its empty name, which callers read as "no glyph named
    // here".
    if (const char32_t c = pdf_encoding_char(PdfBaseEncoding::kStandard, static_cast<std::uint8_t>(code)))
      names[code] = pdf_standard_glyph_name(c);
  }
  return names;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) {
  return is_white(c) || c == '/' || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '%';
}

// Reads PostScript tokens of a Type1 program: names, numbers and words, nothing more.
class PsReader {
 public:
  // Keeps a view, as do the tokens it returns, so the text must outlive both.
  explicit PsReader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  // Stops at the end of the text, so a length read from the font cannot move the position outside
  // it.
  void skip(std::size_t n) { pos_ = std::min(text_.size(), pos_ + n); }
  // The next token: a name keeps its slash; a delimiter alone is one token.
  std::string_view next() {
    while (pos_ < text_.size() && is_white(text_[pos_])) ++pos_;
    // An empty token means the end and nothing else, since any real token has at least one
    // character; the loops below stop on it.
    if (pos_ >= text_.size()) return {};
    const std::size_t begin = pos_;
    // The slash is a delimiter too, so it must be tested first: "/A/B" then reads as "/A" and "/B"
    // rather than as lone slashes and words.
    if (text_[pos_] == '/') ++pos_;
    else if (is_delimiter(text_[pos_])) return text_.substr(pos_++, 1);
    while (pos_ < text_.size() && !is_delimiter(text_[pos_])) ++pos_;
    return text_.substr(begin, pos_ - begin);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The whole token must be a decimal number that fits an int: "65" passes, while "8#101", "+5" and
// an empty token give nullopt.
std::optional<int> ps_integer(std::string_view token) {
  int value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// The clear-text encoding: StandardEncoding, or "dup CODE /name put" entries.
std::array<std::string, 256> type1_encoding(std::string_view clear) {
  const std::size_t at = clear.find("/Encoding");
  if (at == std::string_view::npos) return {};
  // 9 is the length of "/Encoding", so reading starts at the value after the key.
  PsReader ps(clear.substr(at + 9));
  std::string_view first = ps.next();
  if (first == "StandardEncoding") return standard_encoding_names();
  std::array<std::string, 256> names;
  // The two tokens before the current one. In "dup 65 /A put" they hold "65" and "/A" when "put"
  // arrives, so code 65 gets the name "A"; a "put" that does not follow a name is passed over.
  std::string_view previous[2];
  for (std::string_view token = first; !token.empty() && token != "readonly" && token != "def"; token = ps.next()) {
    if (token == "put" && previous[1].starts_with('/')) {
      if (const auto code = ps_integer(previous[0]); code && *code >= 0 && *code < 256)
        names[*code] = std::string(previous[1].substr(1));
    }
    previous[0] = previous[1];
    previous[1] = token;
  }
  return names;
}

// The encrypted part deciphered, its four leading bytes dropped; hexadecimal or binary.
std::string eexec_decrypt(std::string_view cipher) {
  // Must live as long as the function: in the hexadecimal case `cipher` is pointed at it below.
  std::string bytes;
  // The form is judged by the first four characters: if all are hexadecimal digits the whole part
  // is read as hexadecimal, otherwise as raw bytes.
  const bool hex = cipher.size() >= 4 && std::all_of(cipher.begin(), cipher.begin() + 4, [](char c) {
                     return hex_digit_value(c) >= 0;
                   });
  if (hex) {
    int high = -1;
    for (const char c : cipher) {
      const int v = hex_digit_value(c);
      // Line breaks and other characters that are no digits are skipped, even between the two
      // digits of a byte. A last digit without a partner is dropped.
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        bytes += static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
    cipher = bytes;
  }
  std::string plain(cipher.size(), '\0');
  // The running key. Its high byte, at first 55665 >> 8 = 217, is XORed with the cipher byte. The
  // next key depends on that cipher byte, so the bytes must be taken in order from the first,
  // including the four dropped at the end.
  std::uint16_t r = 55665;
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    const auto c = static_cast<unsigned char>(cipher[i]);
    plain[i] = static_cast<char>(c ^ (r >> 8));
    // The unsigned constants matter: the product can reach about 3.48 billion, which fits 32
    // unsigned bits but would overflow a signed int. The cast keeps the low 16 bits.
    r = static_cast<std::uint16_t>((c + r) * 52845u + 22719u);
  }
  return plain.size() > 4 ? plain.substr(4) : std::string();
}

// "/name LENGTH RD <bytes> ND" entries of /CharStrings until its "end".
std::optional<std::set<std::string, std::less<>>> type1_char_strings(std::string_view plain) {
  const std::size_t at = plain.find("/CharStrings");
  if (at == std::string_view::npos) return std::nullopt;
  PsReader ps(plain.substr(at + 12));
  // Past "COUNT dict dup begin" to the first name.
  std::string_view token;
  // Looks at no more than eight tokens. If none is a name, the loop below does not run and the
  // result is nullopt.
  for (int i = 0; i < 8 && !(token = ps.next()).empty() && !token.starts_with('/'); ++i) {
  }
  std::set<std::string, std::less<>> names;
  while (token.starts_with('/')) {
    const auto length = ps_integer(ps.next());
    const std::string_view rd = ps.next();
    // Without a usable length the end of the binary data cannot be found, so the whole list is
    // given up.
    if (!length || *length < 0 || rd.empty()) return std::nullopt;
    names.emplace(token.substr(1));
    // The charstring may contain any byte, slashes and delimiters included, so it is jumped over
    // by length and not read as tokens. The position is just behind the RD token here, hence the 1
    // for its space.
    ps.skip(1 + static_cast<std::size_t>(*length));  // one space, then the binary charstring
    ps.next();                                        // ND or |-
    token = ps.next();
    if (token == "noaccess") token = ps.next();  // "noaccess def" ends a charstring in some fonts
  }
  // Ending on another token means the reader lost its place. A partial list would make glyphs that
  // exist look missing, so nullopt, "unknown", is returned instead.
  if (token != "end" || names.empty()) return std::nullopt;
  return names;
}

// Reads a CFF program's structures, every offset checked against its size.
class CffReader {
 public:
  // The items handed out by index are views into this data, which must outlive them.
  explicit CffReader(std::string_view data) : data_(data) {}

  std::optional<std::uint32_t> number(std::size_t at, std::size_t size) const {
    // `at` is compared with the size before the subtraction, which could otherwise wrap around for
    // an offset past the end.
    if (size == 0 || size > 4 || at > data_.size() || size > data_.size() - at) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(data_[at + i]);
    return value;
  }

  // The items of the INDEX at `at`, and where it ends.
  std::optional<std::vector<std::string_view>> index(std::size_t at, std::size_t& end) const {
    // An INDEX is a two-byte count, a one-byte offset size, count + 1 offsets and then the data.
    // An empty one is the count alone, which is why it ends at `at` + 2.
    const auto count = number(at, 2);
    if (!count) return std::nullopt;
    std::vector<std::string_view> items;
    if (*count == 0) {
      end = at + 2;
      return items;
    }
    const auto size = number(at + 2, 1);
    if (!size) return std::nullopt;
    const std::size_t offsets = at + 3;
    // Offsets count from the byte before the data, so the first is normally 1. With `at` 4, two
    // items and one-byte offsets, the offsets fill bytes 7 to 9, base is 9 and offset 1 means byte
    // 10.
    const std::size_t base = offsets + (*count + 1) * *size - 1;
    // An offset size of 0 or above 4 is refused by number, and the loop then returns nullopt.
    std::optional<std::uint32_t> previous = number(offsets, *size);
    for (std::uint32_t i = 1; i <= *count; ++i) {
      const auto next = number(offsets + i * *size, *size);
      // Offsets may not go down, or the length below would wrap around; equal ones make an empty
      // item.
      if (!previous || !next || *next < *previous || base + *next > data_.size()) return std::nullopt;
      items.push_back(data_.substr(base + *previous, *next - *previous));
      previous = next;
    }
    // Set on success alone, so after a failure the caller's variable is unchanged.
    end = base + *previous;
    return items;
  }

 private:
  std::string_view data_;
};

// The integer operands of a Top DICT's operators (escaped ones as 1200 + the second byte).
std::map<int, std::vector<long>> cff_dict(std::string_view dict) {
  // Operands come before their operator, so they are gathered until one arrives and are then filed
  // under it. An operator that appears twice keeps its last operands.
  std::map<int, std::vector<long>> out;
  std::vector<long> operands;
  for (std::size_t i = 0; i < dict.size();) {
    const auto b = static_cast<unsigned char>(dict[i]);
    // Gives 0 past the end, so a number cut short is completed with zero bytes instead of reading
    // outside the view.
    const auto at = [&](std::size_t k) { return i + k < dict.size() ? static_cast<unsigned char>(dict[i + k]) : 0; };
    if (b <= 21) {
      int op = b;
      // The escape byte 12 takes the next byte as part of the operator: 12 30 is filed as 1230.
      if (b == 12) op = 1200 + at(1), ++i;
      ++i;
      out[op] = std::move(operands);
      // A moved-from vector has no promised content, so it is emptied explicitly before the next
      // operands.
      operands.clear();
    } else if (b == 28) {
      // The cast restores the sign: FF FF is -1, not 65535.
      operands.push_back(static_cast<std::int16_t>(at(1) << 8 | at(2)));
      i += 3;
    } else if (b == 29) {
      operands.push_back(static_cast<std::int32_t>(at(1) << 24 | at(2) << 16 | at(3) << 8 | at(4)));
      i += 5;
    } else if (b == 30) {  // a real: its nibbles end with 0xF; only the slot counts here
      // Stops at the first byte with 0xF in either half; the step after the loop moves past that
      // byte.
      while (++i < dict.size() && (static_cast<unsigned char>(dict[i]) & 0x0F) != 0x0F &&
             (static_cast<unsigned char>(dict[i]) & 0xF0) != 0xF0) {
      }
      ++i;
      operands.push_back(0);
    } else if (b >= 32 && b <= 246) {
      // One byte covers -107 to 107; byte 139 is 0.
      operands.push_back(b - 139);
      ++i;
    } else if (b >= 247 && b <= 250) {
      // Two bytes cover 108 to 1131: 247 0 is 108, and 250 255 is 3 * 256 + 255 + 108 = 1131.
      operands.push_back((b - 247) * 256 + at(1) + 108);
      i += 2;
    } else if (b >= 251 && b <= 254) {
      // The negative mirror: 251 0 is -108 and 254 255 is -1131.
      operands.push_back(-(b - 251) * 256 - at(1) - 108);
      i += 2;
    } else {
      // Byte values with no meaning here are stepped over one at a time, which also keeps the loop
      // moving.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<FontProgramGlyphs> read_type1_program(std::string_view program) {
  if (!program.starts_with("%!")) return std::nullopt;
  const std::size_t eexec = program.find("eexec");
  FontProgramGlyphs out;
  // When "eexec" is absent, the npos length takes in the whole program, so its encoding is still
  // read.
  out.encoding = type1_encoding(program.substr(0, eexec));
  if (eexec == std::string_view::npos) return out;
  std::size_t begin = eexec + 5;
  while (begin < program.size() && is_white(program[begin])) ++begin;
  // If the encrypted part cannot be read, names becomes nullopt while the encoding already found
  // is kept.
  out.names = type1_char_strings(eexec_decrypt(program.substr(begin)));
  return out;
}

std::optional<FontProgramGlyphs> read_cff_program(std::string_view program) {
  const CffReader cff(program);
  // The third byte of the header gives its size, and the first INDEX starts right after it.
  const auto header_size = cff.number(2, 1);
  if (!header_size) return std::nullopt;
  std::size_t at = *header_size;
  // `at` goes in by value as the start and by reference as the end, so each call leaves it at the
  // next INDEX. The order of names, Top DICT and strings is that of the format and must stay.
  const auto names = cff.index(at, at);
  if (!names || names->empty()) return std::nullopt;
  const auto top = cff.index(at, at);
  if (!top || top->empty()) return std::nullopt;
  const auto strings = cff.index(at, at);
  if (!strings) return std::nullopt;
  auto dict = cff_dict((*top)[0]);
  if (dict.contains(1230)) return std::nullopt;  // ROS: glyphs are numbered, not named
  // The last operand of an operator, or `otherwise` when it is absent or has none.
  const auto offset = [&](int op, long otherwise) {
    const auto it = dict.find(op);
    return it == dict.end() || it->second.empty() ? otherwise : it->second.back();
  };
  std::size_t end = 0;
  const long char_strings_at = offset(17, -1);
  // CharStrings has no default place, so -1 marks it as missing; without it the number of glyphs
  // is unknown.
  if (char_strings_at < 0) return std::nullopt;
  const auto char_strings = cff.index(static_cast<std::size_t>(char_strings_at), end);
  if (!char_strings || char_strings->empty()) return std::nullopt;
  const std::size_t glyphs = char_strings->size();

  // Maps a string number to a name through the standard table or the font's own strings. An empty
  // result means unknown, and such glyphs are left out of the name set.
  const auto sid_name = [&](std::uint32_t sid) -> std::string {
    if (sid < std::size(kCffStandardNames)) return std::string(kCffStandardNames[sid]);
    if (sid >= kCffStandardStrings && sid - kCffStandardStrings < strings->size())
      return std::string((*strings)[sid - kCffStandardStrings]);
    return {};
  };
  // Glyph 0 is .notdef; the charset names the others.
  std::vector<std::string> glyph_names{".notdef"};
  const long charset = offset(15, 0);
  // Charset 0 is the predefined one in which glyph n has string number n.
  if (charset == 0) {
    for (std::uint32_t sid = 1; glyph_names.size() < glyphs; ++sid) glyph_names.push_back(sid_name(sid));
  } else if (charset > 2) {
    auto p = static_cast<std::size_t>(charset);
    const auto format = cff.number(p++, 1);
    // Format 0 lists one string number per glyph. Formats 1 and 2 list ranges, whose count takes
    // one or two bytes, so the format number serves below as the size of that field.
    if (!format || *format > 2) return std::nullopt;
    while (glyph_names.size() < glyphs) {
      const auto sid = cff.number(p, 2);
      if (!sid) return std::nullopt;
      p += 2;
      std::uint32_t left = 0;
      if (*format > 0) {
        const auto n = cff.number(p, *format);
        if (!n) return std::nullopt;
        left = *n;
        p += *format;
      }
      // `left` counts the names after the first: sid 34 with left 2 gives "A", "B" and "C". The
      // second condition cuts a range that runs past the number of glyphs.
      for (std::uint32_t k = 0; k <= left && glyph_names.size() < glyphs; ++k) {
        glyph_names.push_back(sid_name(*sid + k));
      }
    }
  } else {
    return std::nullopt;  // the expert charsets
  }

  FontProgramGlyphs out;
  out.names.emplace();
  for (const std::string& name : glyph_names)
    if (!name.empty()) out.names->insert(name);
  // 0 means the standard encoding, larger than 1 an offset in the program. With 1, the expert
  // encoding, all codes stay unnamed while the glyph names are still returned.
  const long encoding = offset(16, 0);
  if (encoding == 0) {
    out.encoding = standard_encoding_names();
  } else if (encoding > 1) {
    auto p = static_cast<std::size_t>(encoding);
    const auto format = cff.number(p++, 1);
    const auto count = cff.number(p++, 1);
    // From here a truncated encoding no longer fails the read: the names and the codes assigned so
    // far are returned.
    if (!format || !count) return out;
    std::size_t glyph = 1;
    // Gives the code to the next glyph in order, starting after .notdef. The glyph number advances
    // even when the code is out of range, so that later codes stay matched to their glyphs.
    const auto assign = [&](std::uint32_t code) {
      if (code < 256 && glyph < glyph_names.size()) out.encoding[code] = glyph_names[glyph];
      ++glyph;
    };
    for (std::uint32_t i = 0; i < *count; ++i) {
      // The low seven bits are the format, the top bit announces supplements. Format 0 has a code
      // per glyph; otherwise ranges: first 65 with left 25 gives codes 65 to 90 to the next 26
      // glyphs.
      if ((*format & 0x7F) == 0) {
        const auto code = cff.number(p++, 1);
        if (!code) return out;
        assign(*code);
      } else {
        const auto first = cff.number(p, 1);
        const auto left = cff.number(p + 1, 1);
        p += 2;
        if (!first || !left) return out;
        for (std::uint32_t k = 0; k <= *left; ++k) assign(*first + k);
      }
    }
    if (*format & 0x80) {  // supplements: more codes for named glyphs
      const auto supplements = cff.number(p++, 1);
      for (std::uint32_t i = 0; supplements && i < *supplements; ++i, p += 3) {
        const auto code = cff.number(p, 1);
        const auto sid = cff.number(p + 1, 2);
        if (!code || !sid) break;
        // The code was read from one byte, so it cannot exceed 255. A supplement may replace a
        // name assigned above.
        out.encoding[*code] = sid_name(*sid);
      }
    }
  }
  return out;
}

std::array<std::string, 256> simple_glyph_names(const SimpleFontInfo& info,
                                                const std::array<std::string, 256>* builtin) {
  std::array<std::string, 256> names;
  const auto named = pdf_base_encoding(info.base_encoding);
  // One source fills the table and the others are not mixed in: codes that a named encoding leaves
  // empty do not fall back to `builtin`.
  if (named) {
    for (int code = 0; code < 256; ++code) {
      if (const char32_t c = pdf_encoding_char(*named, static_cast<std::uint8_t>(code)))
        names[code] = pdf_standard_glyph_name(c);
    }
  } else if (builtin != nullptr) {
    names = *builtin;
  } else if (!info.symbolic) {
    names = standard_encoding_names();
  }
  // Applied last so that they override whichever base was chosen; codes outside 0 to 255 are
  // ignored.
  for (const auto& [code, name] : info.differences)
    if (code >= 0 && code < 256) names[code] = name;
  return names;
}

// Tokens without a slash, and a slash with no name behind it, are skipped.
std::set<std::string, std::less<>> char_set_names(std::string_view char_set) {
  std::set<std::string, std::less<>> names;
  PsReader ps(char_set);
  for (std::string_view token = ps.next(); !token.empty(); token = ps.next())
    if (token.size() > 1 && token.starts_with('/')) names.emplace(token.substr(1));
  return names;
}

namespace {
}  // namespace

std::expected<PdfFont, std::string> PdfFont::simple(const SimpleFontInfo& info) {
  // usable indexes this list by code without a further check, so any other length is refused here.
  if (info.glyph_present && info.glyph_present->size() != 256)
    return std::unexpected("a simple font's glyph list needs 256 entries, not " +
                           std::to_string(info.glyph_present->size()));
  PdfFont font;
  font.subset_ = names_subset(info.base_font);
  if (info.glyph_present) font.glyph_present_ = *info.glyph_present;

  std::array<std::u32string, 256> chars;
  if (const auto base = simple_base_encoding(info)) {
    for (int code = 0; code < 256; ++code)
      if (const char32_t c = pdf_encoding_char(*base, static_cast<std::uint8_t>(code)); c != 0) chars[code] = c;
  }
  // Replaces the base encoding's text for the code; ToUnicode may in turn replace this one below.
  for (const auto& [code, name] : info.differences)
    if (code >= 0 && code < 256) chars[code] = pdf_glyph_name_text(name);
  for (int code = 0; code < 256; ++code) font.simple_text_[code] = to_utf8(chars[code]);

  // The codes ToUnicode maps come first when writing: the document used those, so even
  // a subset holds their glyphs.
  std::vector<std::uint8_t> order;
  std::vector<std::uint8_t> others;
  const std::optional<PdfCMap> to_unicode =
      info.to_unicode ? std::optional(PdfCMap::parse(*info.to_unicode)) : std::nullopt;
  for (std::uint32_t code = 0; code < 256; ++code) {
    // A text from ToUnicode takes the place of the earlier one even if it is empty; nullopt leaves
    // the earlier one alone.
    auto text = to_unicode ? to_unicode->text(code) : std::nullopt;
    (text ? order : others).push_back(static_cast<std::uint8_t>(code));
    if (text) font.simple_text_[code] = std::move(*text);
  }
  order.insert(order.end(), others.begin(), others.end());
  for (const std::uint8_t code : order) {
    // try_emplace keeps the first code for a text. If 65 and 200 both show "A" and ToUnicode maps
    // just 200, then 200 is chosen; if it maps both or neither, 65 is. glyph_present_ must be set
    // before this, since usable reads it.
    if (!font.simple_text_[code].empty() && font.usable(code)) font.simple_codes_.try_emplace(font.simple_text_[code], code);
  }
  for (int code = 0; code < 256; ++code) {
    font.simple_char_[code] = one_char(font.simple_text_[code]);
    font.readable_ = font.readable_ || !font.simple_text_[code].empty();
  }
  return font;
}

std::expected<PdfFont, std::string> PdfFont::composite(const CompositeFontInfo& info) {
  PdfFont font;
  font.subset_ = names_subset(info.base_font);
  if (is_identity(info.encoding_name)) {
    font.kind_ = Kind::kIdentity;
  } else if (!info.encoding_name.empty()) {
    // The contents of other named CMaps are not at hand here, so their codes could not be split or
    // mapped to CIDs.
    return std::unexpected("unsupported CMap " + info.encoding_name);
  } else if (!info.encoding_cmap) {
    return std::unexpected("a Type0 font without an encoding CMap");
  } else {
    font.kind_ = Kind::kEmbedded;
    font.encoding_ = std::make_shared<const PdfCMap>(PdfCMap::parse(*info.encoding_cmap));
    font.identity_base_ = is_identity(font.encoding_->base_cmap());
  }
  if (info.to_unicode) font.to_unicode_ = std::make_shared<const PdfCMap>(PdfCMap::parse(*info.to_unicode));
  font.cids_present_ = info.cids_present;
  return font;
}

// An embedded CMap without codespaces is treated like Identity, two bytes per code. A lone last
// byte then gives 1 and an empty view 0; callers raise the result to at least 1 so that their
// loops advance.
std::size_t PdfFont::code_length(std::string_view bytes) const {
  if (kind_ == Kind::kSimple) return 1;
  if (kind_ == Kind::kEmbedded && !encoding_->codespaces().empty()) return encoding_->code_length(bytes);
  return std::min<std::size_t>(2, bytes.size());
}

// A piece cut short by the end of the string, or outside every codespace, shows no glyph.
bool PdfFont::whole_code(std::string_view piece) const {
  if (kind_ == Kind::kSimple) return true;
  if (kind_ == Kind::kEmbedded && !encoding_->codespaces().empty()) return encoding_->in_codespace(piece);
  return piece.size() == 2;
}

// In an embedded CMap an unmapped code selects its own number if the CMap builds on Identity, else
// CID 0, which usable rejects.
std::uint32_t PdfFont::cid_of(std::uint32_t code) const {
  if (kind_ != Kind::kEmbedded) return code;
  if (const auto cid = encoding_->cid(code)) return *cid;
  return identity_base_ ? code : 0;
}

// The bytes of `code` as `decode` would split them; nullopt when no codespace holds it.
std::optional<std::string> PdfFont::code_bytes(std::uint32_t code) const {
  if (kind_ == Kind::kSimple) {
    if (code > 0xFF) return std::nullopt;
    return std::string(1, static_cast<char>(code));
  }
  if (kind_ == Kind::kEmbedded && !encoding_->codespaces().empty()) return encoding_->code_bytes(code);
  if (code > 0xFFFF) return std::nullopt;
  // Braces make a string of these two characters; parentheses would mean a count and a fill
  // character. Code 0x0141 becomes the bytes 01 41.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// A code can stand in written text when it has bytes, selects a real glyph (CID 0 is
// the missing-glyph box) and the font program holds that glyph.
bool PdfFont::usable(std::uint32_t code) const {
  // An empty list means the program's glyphs are unknown, and then all 256 codes pass.
  if (kind_ == Kind::kSimple) return code < 256 && (glyph_present_.empty() || glyph_present_[code]);
  if (!code_bytes(code)) return false;
  const std::uint32_t cid = cid_of(code);
  return cid != 0 && (!cids_present_ || cids_present_->contains(cid));
}

std::vector<PdfFont::Glyph> PdfFont::decode(std::string_view bytes) const {
  std::vector<Glyph> glyphs;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t n = std::max<std::size_t>(1, code_length(bytes.substr(pos)));
    const std::string_view piece = bytes.substr(pos, n);
    Glyph g{pos, pos + n, big_endian(piece), 0, {}};
    g.cid = cid_of(g.code);
    if (kind_ == Kind::kSimple) {
      g.text = simple_text_[g.code];
    } else if (to_unicode_ && whole_code(piece)) {
      g.text = to_unicode_->text(g.code).value_or("");
    }
    glyphs.push_back(std::move(g));
    pos += n;
  }
  return glyphs;
}

// `piece` must be the bytes of one code and, for a simple font, not empty, because its first byte
// is read unchecked.
std::string_view PdfFont::glyph_text(std::string_view piece) const {
  if (kind_ == Kind::kSimple) return simple_text_[static_cast<unsigned char>(piece[0])];
  if (!to_unicode_ || !whole_code(piece)) return {};
  const std::uint32_t code = big_endian(piece);
  if (piece.size() == 2) {  // the common case, Identity-H among them: a table, not a hash
    std::uint32_t& slot = two_byte_text_.slot(static_cast<std::uint16_t>(code));
    // Slots hold the position plus one: the first text stored is element 0 and its slot becomes 1.
    // An empty text is stored too, so a code without text is looked up once. Appending to a deque
    // does not move its elements, so earlier views stay valid.
    if (slot == 0) {
      composite_texts_.push_back(to_unicode_->text(code).value_or(""));
      slot = static_cast<std::uint32_t>(composite_texts_.size());
    }
    return composite_texts_[slot - 1];
  }
  // For codes that are not two bytes long. Elements of an unordered_map stay in place when it
  // grows, which keeps the returned views valid.
  auto [at, fresh] = composite_text_.try_emplace(code);
  if (fresh) at->second = to_unicode_->text(code).value_or("");
  return at->second;
}

char PdfFont::look_up_two_byte_char(std::uint16_t code) const {
  const char piece[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  const char c = one_char(glyph_text(std::string_view(piece, 2)));
  // 0 is stored as well, so a code without a single printable character is not looked up again. It
  // cannot be confused with kCharUnknown, as one_char returns 0 or a character from space to '~'.
  two_byte_char_.slot(code) = c;
  return c;
}

std::string PdfFont::text(std::string_view bytes) const {
  std::string out;
  for (const Glyph& g : decode(bytes)) out += g.text;
  return out;
}

void PdfFont::set_code_widths(std::vector<double> widths) {
  // A list of any other length is ignored, which protects the unchecked indexing in width.
  if (widths.size() == 256) code_widths_ = std::move(widths);
}

void PdfFont::set_cid_widths(std::map<std::uint32_t, double> widths, double others) {
  // Replaces earlier widths. Even an empty map makes the widths known, with `others` used for all
  // CIDs.
  cid_widths_.emplace(widths.begin(), widths.end());
  other_cid_width_ = others;
}

std::optional<double> PdfFont::width(std::string_view bytes) const {
  double total = 0;
  if (kind_ == Kind::kSimple) {
    // Unknown widths give nullopt even for an empty string; with known ones an empty string
    // measures 0.
    if (code_widths_.empty()) return std::nullopt;
    for (const char b : bytes) total += code_widths_[static_cast<unsigned char>(b)];
    return total;
  }
  if (!cid_widths_) return std::nullopt;
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Splits the bytes as decode does, so the sum covers the same codes.
    const std::size_t n = std::max<std::size_t>(1, code_length(bytes.substr(pos)));
    const auto it = cid_widths_->find(cid_of(big_endian(bytes.substr(pos, n))));
    total += it == cid_widths_->end() ? other_cid_width_ : it->second;
    pos += n;
  }
  return total;
}

bool PdfFont::readable() const {
  if (kind_ != Kind::kSimple) return to_unicode_ && to_unicode_->has_text();
  return readable_;
}

// The key is the UTF-8 of one character, so a code that shows several, such as a ligature read as
// "fi", is never picked for either letter.
std::optional<std::uint8_t> PdfFont::simple_code(char32_t c) const {
  std::string text;
  append_utf8(text, c);
  const auto it = simple_codes_.find(text);
  return it != simple_codes_.end() ? std::optional(it->second) : std::nullopt;
}

// One pass over the ToUnicode map for all the characters not looked up before.
void PdfFont::find_composite_codes(const std::u32string& chars) const {
  std::set<char32_t> missing;
  for (char32_t c : chars)
    if (!code_cache_.contains(c)) missing.insert(c);
  if (missing.empty()) return;
  std::map<char32_t, std::uint32_t> found;
  if (to_unicode_) found = to_unicode_->codes_for(missing, [this](std::uint32_t code) { return usable(code); });
  for (char32_t c : missing) {
    const auto it = found.find(c);
    // Characters without a code are stored as nullopt, so the map is not searched for them again.
    // With no ToUnicode map all of them end up this way.
    code_cache_[c] = it == found.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
}

const std::optional<std::string>& PdfFont::encode(std::string_view utf8) const {
  // Failures are remembered as nullopt too. References to the elements of an unordered_map survive
  // its growth, so earlier answers stay valid while new ones are added.
  if (const auto it = encoded_.find(utf8); it != encoded_.end()) return it->second;
  return encoded_.emplace(std::string(utf8), encode_uncached(utf8)).first->second;
}

std::optional<std::string> PdfFont::encode_uncached(std::string_view utf8) const {
  const std::u32string chars = utf8_to_u32(utf8);
  // Must run before the loop, which reads code_cache_ and would take a character not yet looked up
  // for one without a code.
  if (kind_ != Kind::kSimple) find_composite_codes(chars);
  std::string out;
  for (char32_t c : chars) {
    std::optional<std::string> bytes;
    if (kind_ == Kind::kSimple) {
      if (const auto code = simple_code(c)) bytes = std::string(1, static_cast<char>(*code));
    } else if (const auto& code = code_cache_[c]) {
      bytes = code_bytes(*code);
    }
    // One character without a code fails the whole text; nothing is written in part.
    if (!bytes) return std::nullopt;
    out += *bytes;
  }
  // A code written next to others must still be read as itself, and as this text.
  if (text(out) != utf8) return std::nullopt;
  return out;
}

}  // namespace zerav
