// Glyph names and the characters they stand for: every name the base encodings use,
// with Latin, Greek and punctuation names fonts commonly give in /Differences.
#include <charconv>
#include <unordered_map>

#include "doc/pdf_encodings.h"

namespace zerav {
namespace {

// The order of the entries matters: when two names share a character, as periodcentered and middot
// share 0xB7, name_rank makes the earlier one the name given back. A name stands for one code
// point here, so "fi" is the ligature U+FB01, while "f_i" is taken apart by pdf_glyph_name_text
// into two letters.
struct NamedGlyph {
  std::string_view name;
  char32_t c;
};

// ASCII letters and digits are added by `glyph_names`, not listed here.
constexpr NamedGlyph kGlyphs[] = {
    {"space", 0x20}, {"exclam", 0x21}, {"quotedbl", 0x22}, {"numbersign", 0x23}, {"dollar", 0x24},
    {"percent", 0x25}, {"ampersand", 0x26}, {"quotesingle", 0x27}, {"parenleft", 0x28},
    {"parenright", 0x29}, {"asterisk", 0x2A}, {"plus", 0x2B}, {"comma", 0x2C}, {"hyphen", 0x2D},
    {"period", 0x2E}, {"slash", 0x2F}, {"colon", 0x3A}, {"semicolon", 0x3B}, {"less", 0x3C},
    {"equal", 0x3D}, {"greater", 0x3E}, {"question", 0x3F}, {"at", 0x40}, {"bracketleft", 0x5B},
    {"backslash", 0x5C}, {"bracketright", 0x5D}, {"asciicircum", 0x5E}, {"underscore", 0x5F},
    {"grave", 0x60}, {"braceleft", 0x7B}, {"bar", 0x7C}, {"braceright", 0x7D}, {"asciitilde", 0x7E},
    // Latin-1
    {"nbspace", 0xA0}, {"exclamdown", 0xA1}, {"cent", 0xA2}, {"sterling", 0xA3}, {"currency", 0xA4},
    {"yen", 0xA5}, {"brokenbar", 0xA6}, {"section", 0xA7}, {"dieresis", 0xA8}, {"copyright", 0xA9},
    {"ordfeminine", 0xAA}, {"guillemotleft", 0xAB}, {"logicalnot", 0xAC}, {"sfthyphen", 0xAD},
    {"registered", 0xAE}, {"macron", 0xAF}, {"degree", 0xB0}, {"plusminus", 0xB1},
    {"twosuperior", 0xB2}, {"threesuperior", 0xB3}, {"acute", 0xB4}, {"mu", 0xB5}, {"paragraph", 0xB6},
    {"periodcentered", 0xB7}, {"middot", 0xB7}, {"cedilla", 0xB8}, {"onesuperior", 0xB9},
    {"ordmasculine", 0xBA}, {"guillemotright", 0xBB}, {"onequarter", 0xBC}, {"onehalf", 0xBD},
    {"threequarters", 0xBE}, {"questiondown", 0xBF}, {"Agrave", 0xC0}, {"Aacute", 0xC1},
    {"Acircumflex", 0xC2}, {"Atilde", 0xC3}, {"Adieresis", 0xC4}, {"Aring", 0xC5}, {"AE", 0xC6},
    {"Ccedilla", 0xC7}, {"Egrave", 0xC8}, {"Eacute", 0xC9}, {"Ecircumflex", 0xCA}, {"Edieresis", 0xCB},
    {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icircumflex", 0xCE}, {"Idieresis", 0xCF}, {"Eth", 0xD0},
    {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3}, {"Ocircumflex", 0xD4}, {"Otilde", 0xD5},
    {"Odieresis", 0xD6}, {"multiply", 0xD7}, {"Oslash", 0xD8}, {"Ugrave", 0xD9}, {"Uacute", 0xDA},
    {"Ucircumflex", 0xDB}, {"Udieresis", 0xDC}, {"Yacute", 0xDD}, {"Thorn", 0xDE}, {"germandbls", 0xDF},
    {"agrave", 0xE0}, {"aacute", 0xE1}, {"acircumflex", 0xE2}, {"atilde", 0xE3}, {"adieresis", 0xE4},
    {"aring", 0xE5}, {"ae", 0xE6}, {"ccedilla", 0xE7}, {"egrave", 0xE8}, {"eacute", 0xE9},
    {"ecircumflex", 0xEA}, {"edieresis", 0xEB}, {"igrave", 0xEC}, {"iacute", 0xED}, {"icircumflex", 0xEE},
    {"idieresis", 0xEF}, {"eth", 0xF0}, {"ntilde", 0xF1}, {"ograve", 0xF2}, {"oacute", 0xF3},
    {"ocircumflex", 0xF4}, {"otilde", 0xF5}, {"odieresis", 0xF6}, {"divide", 0xF7}, {"oslash", 0xF8},
    {"ugrave", 0xF9}, {"uacute", 0xFA}, {"ucircumflex", 0xFB}, {"udieresis", 0xFC}, {"yacute", 0xFD},
    {"thorn", 0xFE}, {"ydieresis", 0xFF},
    // Latin Extended-A and a few beyond
    {"Amacron", 0x100}, {"amacron", 0x101}, {"Abreve", 0x102}, {"abreve", 0x103}, {"Aogonek", 0x104},
    {"aogonek", 0x105}, {"Cacute", 0x106}, {"cacute", 0x107}, {"Ccircumflex", 0x108},
    {"ccircumflex", 0x109}, {"Cdotaccent", 0x10A}, {"cdotaccent", 0x10B}, {"Ccaron", 0x10C},
    {"ccaron", 0x10D}, {"Dcaron", 0x10E}, {"dcaron", 0x10F}, {"Dcroat", 0x110}, {"dcroat", 0x111},
    {"Emacron", 0x112}, {"emacron", 0x113}, {"Ebreve", 0x114}, {"ebreve", 0x115}, {"Edotaccent", 0x116},
    {"edotaccent", 0x117}, {"Eogonek", 0x118}, {"eogonek", 0x119}, {"Ecaron", 0x11A}, {"ecaron", 0x11B},
    {"Gcircumflex", 0x11C}, {"gcircumflex", 0x11D}, {"Gbreve", 0x11E}, {"gbreve", 0x11F},
    {"Gdotaccent", 0x120}, {"gdotaccent", 0x121}, {"Gcommaaccent", 0x122}, {"gcommaaccent", 0x123},
    {"Hcircumflex", 0x124}, {"hcircumflex", 0x125}, {"Hbar", 0x126}, {"hbar", 0x127}, {"Itilde", 0x128},
    {"itilde", 0x129}, {"Imacron", 0x12A}, {"imacron", 0x12B}, {"Ibreve", 0x12C}, {"ibreve", 0x12D},
    {"Iogonek", 0x12E}, {"iogonek", 0x12F}, {"Idotaccent", 0x130}, {"dotlessi", 0x131}, {"IJ", 0x132},
    {"ij", 0x133}, {"Jcircumflex", 0x134}, {"jcircumflex", 0x135}, {"Kcommaaccent", 0x136},
    {"kcommaaccent", 0x137}, {"kgreenlandic", 0x138}, {"Lacute", 0x139}, {"lacute", 0x13A},
    {"Lcommaaccent", 0x13B}, {"lcommaaccent", 0x13C}, {"Lcaron", 0x13D}, {"lcaron", 0x13E},
    {"Ldot", 0x13F}, {"ldot", 0x140}, {"Lslash", 0x141}, {"lslash", 0x142}, {"Nacute", 0x143},
    {"nacute", 0x144}, {"Ncommaaccent", 0x145}, {"ncommaaccent", 0x146}, {"Ncaron", 0x147},
    {"ncaron", 0x148}, {"napostrophe", 0x149}, {"Eng", 0x14A}, {"eng", 0x14B}, {"Omacron", 0x14C},
    {"omacron", 0x14D}, {"Obreve", 0x14E}, {"obreve", 0x14F}, {"Ohungarumlaut", 0x150},
    {"ohungarumlaut", 0x151}, {"OE", 0x152}, {"oe", 0x153}, {"Racute", 0x154}, {"racute", 0x155},
    {"Rcommaaccent", 0x156}, {"rcommaaccent", 0x157}, {"Rcaron", 0x158}, {"rcaron", 0x159},
    {"Sacute", 0x15A}, {"sacute", 0x15B}, {"Scircumflex", 0x15C}, {"scircumflex", 0x15D},
    {"Scedilla", 0x15E}, {"scedilla", 0x15F}, {"Scaron", 0x160}, {"scaron", 0x161},
    {"Tcommaaccent", 0x162}, {"tcommaaccent", 0x163}, {"Tcaron", 0x164}, {"tcaron", 0x165},
    {"Tbar", 0x166}, {"tbar", 0x167}, {"Utilde", 0x168}, {"utilde", 0x169}, {"Umacron", 0x16A},
    {"umacron", 0x16B}, {"Ubreve", 0x16C}, {"ubreve", 0x16D}, {"Uring", 0x16E}, {"uring", 0x16F},
    {"Uhungarumlaut", 0x170}, {"uhungarumlaut", 0x171}, {"Uogonek", 0x172}, {"uogonek", 0x173},
    {"Wcircumflex", 0x174}, {"wcircumflex", 0x175}, {"Ycircumflex", 0x176}, {"ycircumflex", 0x177},
    {"Ydieresis", 0x178}, {"Zacute", 0x179}, {"zacute", 0x17A}, {"Zdotaccent", 0x17B},
    {"zdotaccent", 0x17C}, {"Zcaron", 0x17D}, {"zcaron", 0x17E}, {"longs", 0x17F}, {"florin", 0x192},
    {"Scommaaccent", 0x218}, {"scommaaccent", 0x219}, {"dotlessj", 0x237},
    // spacing accents
    {"circumflex", 0x2C6}, {"caron", 0x2C7}, {"breve", 0x2D8}, {"dotaccent", 0x2D9}, {"ring", 0x2DA},
    {"ogonek", 0x2DB}, {"tilde", 0x2DC}, {"hungarumlaut", 0x2DD},
    // Greek
    {"Alpha", 0x391}, {"Beta", 0x392}, {"Gamma", 0x393}, {"Delta", 0x394}, {"Epsilon", 0x395},
    {"Zeta", 0x396}, {"Eta", 0x397}, {"Theta", 0x398}, {"Iota", 0x399}, {"Kappa", 0x39A},
    {"Lambda", 0x39B}, {"Mu", 0x39C}, {"Nu", 0x39D}, {"Xi", 0x39E}, {"Omicron", 0x39F}, {"Pi", 0x3A0},
    {"Rho", 0x3A1}, {"Sigma", 0x3A3}, {"Tau", 0x3A4}, {"Upsilon", 0x3A5}, {"Phi", 0x3A6}, {"Chi", 0x3A7},
    {"Psi", 0x3A8}, {"Omega", 0x3A9}, {"alpha", 0x3B1}, {"beta", 0x3B2}, {"gamma", 0x3B3},
    {"delta", 0x3B4}, {"epsilon", 0x3B5}, {"zeta", 0x3B6}, {"eta", 0x3B7}, {"theta", 0x3B8},
    {"iota", 0x3B9}, {"kappa", 0x3BA}, {"lambda", 0x3BB}, {"nu", 0x3BD}, {"xi", 0x3BE},
    {"omicron", 0x3BF}, {"pi", 0x3C0}, {"rho", 0x3C1}, {"sigma1", 0x3C2}, {"sigma", 0x3C3},
    {"tau", 0x3C4}, {"upsilon", 0x3C5}, {"phi", 0x3C6}, {"chi", 0x3C7}, {"psi", 0x3C8}, {"omega", 0x3C9},
    // punctuation, symbols, ligatures
    {"figuredash", 0x2012}, {"endash", 0x2013}, {"emdash", 0x2014}, {"quoteleft", 0x2018},
    {"quoteright", 0x2019}, {"quotesinglbase", 0x201A}, {"quotereversed", 0x201B},
    {"quotedblleft", 0x201C}, {"quotedblright", 0x201D}, {"quotedblbase", 0x201E}, {"dagger", 0x2020},
    {"daggerdbl", 0x2021}, {"bullet", 0x2022}, {"twodotenleader", 0x2025}, {"ellipsis", 0x2026},
    {"perthousand", 0x2030}, {"minute", 0x2032}, {"second", 0x2033}, {"guilsinglleft", 0x2039},
    {"guilsinglright", 0x203A}, {"exclamdbl", 0x203C}, {"fraction", 0x2044}, {"Euro", 0x20AC},
    {"trademark", 0x2122}, {"Ohm", 0x2126}, {"estimated", 0x212E}, {"arrowleft", 0x2190},
    {"arrowup", 0x2191}, {"arrowright", 0x2192}, {"arrowdown", 0x2193}, {"arrowboth", 0x2194},
    {"partialdiff", 0x2202}, {"increment", 0x2206}, {"product", 0x220F}, {"summation", 0x2211},
    {"minus", 0x2212}, {"radical", 0x221A}, {"infinity", 0x221E}, {"integral", 0x222B},
    {"approxequal", 0x2248}, {"notequal", 0x2260}, {"lessequal", 0x2264}, {"greaterequal", 0x2265},
    {"lozenge", 0x25CA}, {"ff", 0xFB00}, {"fi", 0xFB01}, {"fl", 0xFB02}, {"ffi", 0xFB03}, {"ffl", 0xFB04},
};

// The keys are views, not copies. This is sound because they point into string literals, which
// last as long as the program; a name built at run time could not be added this way.
std::unordered_map<std::string_view, char32_t> build_glyph_names() {
  std::unordered_map<std::string_view, char32_t> names;
  // emplace leaves an existing key as it is, so should a name be listed twice, the first entry
  // would hold.
  for (const NamedGlyph& g : kGlyphs) names.emplace(g.name, g.c);
  static constexpr std::string_view kDigits[] = {"zero", "one", "two",   "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};
  // The index doubles as the digit's value, so kDigits must stay in numeric order: kDigits[7] is
  // "seven" and maps to U'0' + 7, the character 7.
  for (char32_t d = 0; d < 10; ++d) names.emplace(kDigits[d], U'0' + d);
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // A letter is its own name. The key is a one-character view into kLetters, so "A" maps to U+0041
  // without a string being made for it.
  for (std::size_t i = 0; i < kLetters.size(); ++i) names.emplace(kLetters.substr(i, 1), kLetters[i]);
  return names;
}

const std::unordered_map<std::string_view, char32_t>& glyph_names() {
  // Built on the first call and unchanged afterwards. The language makes the initialisation of a
  // local static happen once even when threads arrive together, so callers can keep the reference
  // and read without a lock.
  static const std::unordered_map<std::string_view, char32_t> names = build_glyph_names();
  return names;
}

// Where `name` stands in kGlyphs; letters and digits, listed nowhere, come after.
std::size_t name_rank(std::string_view name) {
  // A linear scan is enough, since pdf_standard_glyph_name asks for ranks just when a character
  // turns up with a second name, and does so while building its table once.
  for (std::size_t i = 0; i < std::size(kGlyphs); ++i)
    if (kGlyphs[i].name == name) return i;
  // Unlisted names tie at this rank. The caller compares with a strict less-than, so a tie keeps
  // the name already stored.
  return std::size(kGlyphs);
}

// Surrogates, 0xD800 to 0xDFFF, are code units of UTF-16 and not characters, so they are refused
// along with values above 0x10FFFF. The limit itself passes and 0x110000 does not.
bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Reads a run of hex digits in either case, without sign or "0x" prefix, and gives nullopt unless
// the whole run is a number that fits 32 bits.
std::optional<std::uint32_t> parse_hex(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // Two checks are needed. from_chars reports an error for empty input or overflow, but for "41G"
  // it succeeds and stops at the G, which shows only in the end pointer.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "uni" then groups of four hex digits, each one character.
std::u32string uni_name_text(std::string_view hex) {
  std::u32string out;
  // The length test comes first, so the loop below can take four digits at a time without a short
  // last group. "uni004" gives nothing, and so does a bare "uni".
  if (hex.empty() || hex.size() % 4 != 0) return {};
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    const auto c = parse_hex(hex.substr(i, 4));
    // One bad group voids the whole name instead of leaving half its text. Because surrogates are
    // refused, a pair of groups cannot spell a character above U+FFFF; the "u1F600" form handled
    // by component_text can.
    if (!c || !is_scalar(*c)) return {};
    out += static_cast<char32_t>(*c);
  }
  // Groups are kept in order, so "uni00410042" gives "AB".
  return out;
}

// The text of one part of a glyph name, tried in turn as a known name, as "uni" with groups of
// digits, and as "u" with a single number. An empty result means the part is not understood, which
// pdf_glyph_name_text relies on to reject the full name.
std::u32string component_text(std::string_view name) {
  // Known names go first, so that ones beginning with u, such as "ugrave" or "upsilon", are found
  // before the numeric forms are considered.
  if (const auto it = glyph_names().find(name); it != glyph_names().end()) return std::u32string(1, it->second);
  // Returns even when the digits are bad: a name such as "union" ends here with empty text.
  if (name.starts_with("uni")) return uni_name_text(name.substr(3));
  // The size limits allow four to six digits after the u. "u1F600" passes with five, while "u41"
  // is too short to count as a number.
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    const auto c = parse_hex(name.substr(1));
    if (c && is_scalar(*c)) return std::u32string(1, static_cast<char32_t>(*c));
  }
  return {};
}

}  // namespace

// The reverse of the name table, made once on first use. The returned view points at a string
// literal, so it stays valid for the life of the program. Characters that look alike but have
// separate codes keep separate names: 0x3A9 gives Omega and 0x2126 gives Ohm.
std::string_view pdf_standard_glyph_name(char32_t c) {
  static const std::unordered_map<char32_t, std::string_view> names = [] {
    std::unordered_map<char32_t, std::string_view> out;
    // An unordered_map is walked in no particular order, so taking whichever name comes first
    // could give a different answer from one library to another. Comparing ranks settles it: 0xB7
    // is periodcentered, whether middot is met before or after it.
    for (const auto& [name, text] : glyph_names()) {
      // A character with two names keeps the one listed first.
      if (const auto it = out.find(text); it == out.end() || name_rank(name) < name_rank(it->second)) out[text] = name;
    }
    return out;
  }();
  const auto it = names.find(c);
  // An empty view tells the caller that the character has no name here; it is not itself a glyph
  // name.
  return it == names.end() ? std::string_view() : it->second;
}

std::u32string pdf_glyph_name_text(std::string_view name) {
  // Cuts a variant suffix at the first dot, so "a.sc" reads as "a". For ".notdef" nothing is left,
  // the loop is skipped and the text is empty. Without a dot, find gives npos and substr keeps the
  // full name.
  name = name.substr(0, name.find('.'));
  std::u32string out;
  // Takes the parts between underscores from left to right: "f_i" gives f, then i. A trailing
  // underscore leaves an empty rest and ends the loop, so "f_" reads as "f".
  while (!name.empty()) {
    const std::size_t cut = name.find('_');
    const std::u32string part = component_text(name.substr(0, cut));
    // All or nothing: "f_g7" has no text rather than a misleading "f". An empty part, as in "_f"
    // or "f__i", fails in the same way.
    if (part.empty()) return {};
    out += part;
    // Must come before the prefix is removed. npos + 1 wraps to 0, so nothing would be removed and
    // the last part would be read again without end.
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace zerav
