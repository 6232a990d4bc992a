#include "doc/pdf_content.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>

#include "doc/pdf_encodings.h"
#include "doc/pdf_unicode.h"

namespace zerav {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A TJ adjustment at or below this moves the next glyph far enough right that a reader
// takes it for a word break (about a tenth of the font size).
constexpr double kWordBreak = -100;

constexpr std::int32_t kNoGlyph = -1;

// The narrowest horizontal scaling a replacement is squeezed to, in percent.
constexpr double kMinScaling = 60;


// A glyph's text as a reader gives it: ligatures as their letters, written to `scratch`
// when they change it.
std::string_view ligatures_read(std::string_view text, std::string& scratch);
inline std::string_view reading_text(std::string_view text, std::string& scratch) {
  return text.size() < 3 ? text : ligatures_read(text, scratch);  // U+FB00..U+FB3F take three bytes
}
std::string_view ligatures_read(std::string_view text, std::string& scratch) {
  static constexpr std::string_view kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  if (text.find("\xEF\xAC") == std::string::npos) return text;
  scratch.clear();
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = next_utf8_char(text, pos);
    if (c >= 0xFB00 && c <= 0xFB06) {
      scratch += kLigatures[c - 0xFB00];
    } else {
      scratch.append(text, at, pos - at);
    }
  }
  return scratch;
}

// How many characters at the start of `text` read as they are: up to the first NUL (a
// glyph whose text is not one character) or the first space that collapses (one after a
// space, or the first when `after_space`). Eight bytes are looked at in a step, each
// with the byte after it.
std::size_t plain_prefix(const char* text, std::size_t n, bool after_space) {
  if (n == 0 || text[0] == '\0' || (after_space && text[0] == ' ')) return 0;
  constexpr std::uint64_t kSpaces = kEveryByte * ' ';
  std::size_t i = 0;
  for (; i + 9 <= n; i += 8) {
    std::uint64_t here;
    std::uint64_t next;
    std::memcpy(&here, text + i, 8);
    std::memcpy(&next, text + i + 1, 8);
    // A NUL here, or a space followed by a space.
    if (zero_byte_flags(here) != 0 || zero_byte_flags((here ^ kSpaces) | (next ^ kSpaces)) != 0) break;
  }
  for (; i < n; ++i) {
    if (text[i] == '\0' || (text[i] == ' ' && i > 0 && text[i - 1] == ' ')) return i;
  }
  return n;
}

// The two readings of the text the shows draw, written together as the glyphs are
// decoded: white space collapsed, the glyph that drew each byte kept beside it. Where the
// position jumps (a gap), a reader may see a space or none: the joined reading joins the
// text there, the spaced one writes a space. Text that cannot be read is a barrier no
// match runs across.
class Readings {
 public:
  static constexpr int kJoined = 0;
  static constexpr int kSpaced = 1;

  void gap() {
    if (after_space_[kSpaced]) return;
    room(1);
    put(kSpaced, ' ', kNoGlyph);
    after_space_[kSpaced] = true;
  }
  void barrier() {
    room(1);
    for (const int r : {kJoined, kSpaced}) {
      put(r, '\0', kNoGlyph);
      after_space_[r] = true;
    }
  }
  // The glyphs of one string shown in `font`, each known by the place of its first byte
  // in the string plus `base`. Every glyph of a page passes here. Most codes are one
  // character each, in a simple font or a two-byte one: their characters are looked up
  // in one loop, and each stretch of them that reads as it is goes into both readings
  // at once; the glyph that ends a stretch is read on its own.
  void glyphs(const PdfFont& font, std::string_view bytes, std::int32_t base, std::string& scratch) {
    const std::array<char, 256>* singles = font.simple_chars();
    const std::size_t step = singles != nullptr ? 1 : font.two_byte_codes() ? 2 : 0;
    std::size_t pos = 0;
    if (step != 0 && bytes.size() % step == 0) {
      const std::size_t n = bytes.size() / step;
      if (n > chars_capacity_) {
        chars_ = std::make_unique_for_overwrite<char[]>(n);
        chars_capacity_ = n;
      }
      char* chars = chars_.get();
      if (singles != nullptr) {
        for (std::size_t i = 0; i < n; ++i) chars[i] = (*singles)[static_cast<unsigned char>(bytes[i])];
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          chars[i] = font.two_byte_char(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                                                   static_cast<unsigned char>(bytes[2 * i + 1])));
        }
      }
      for (std::size_t i = 0; i < n;) {
        const std::size_t k = plain_prefix(chars + i, n - i, after_space_[kJoined] || after_space_[kSpaced]);
        plain(chars + i, k, base + static_cast<std::int32_t>(i * step), static_cast<std::int32_t>(step));
        i += k;
        if (i == n) return;
        pos = one_glyph(font, bytes, i * step, base, scratch);
        if (pos != (i + 1) * step) break;  // a code of another length: read on code by code
        ++i;
      }
      if (pos == bytes.size()) return;
    }
    while (pos < bytes.size()) pos = one_glyph(font, bytes, pos, base, scratch);
  }
  void reserve(std::size_t n) { room(n); }

  std::string_view text(int r) const { return {text_[r].get(), size_[r]}; }
  std::int32_t owner(int r, std::size_t i) const { return owner_[r][i]; }

 private:
  // Room for `n` more bytes in both readings. What lies past their sizes is never read,
  // so it is left unwritten.
  void room(std::size_t n) {
    const std::size_t size = std::max(size_[kJoined], size_[kSpaced]);
    if (size + n <= capacity_) return;
    const std::size_t grown = std::max<std::size_t>({size + n, 2 * capacity_, 256});
    for (const int r : {kJoined, kSpaced}) {
      auto text = std::make_unique_for_overwrite<char[]>(grown);
      auto owner = std::make_unique_for_overwrite<std::int32_t[]>(grown);
      std::copy_n(text_[r].get(), size_[r], text.get());
      std::copy_n(owner_[r].get(), size_[r], owner.get());
      text_[r] = std::move(text);
      owner_[r] = std::move(owner);
    }
    capacity_ = grown;
  }
  void put(int r, char c, std::int32_t owner) {
    text_[r][size_[r]] = c;
    owner_[r][size_[r]++] = owner;
  }

  // `n` characters that read as they are, drawn by glyphs `step` bytes apart from
  // `glyph`: the same in both readings.
  void plain(const char* chars, std::size_t n, std::int32_t glyph, std::int32_t step) {
    if (n == 0) return;
    room(n);
    for (const int r : {kJoined, kSpaced}) {
      std::copy_n(chars, n, text_[r].get() + size_[r]);
      std::int32_t* owner = owner_[r].get() + size_[r];
      if (step == 1) {  // the common case, in a loop the compiler vectorizes better
        std::iota(owner, owner + n, glyph);
      } else {
        for (std::size_t i = 0; i < n; ++i) owner[i] = glyph + static_cast<std::int32_t>(i) * step;
      }
      size_[r] += n;
      after_space_[r] = chars[n - 1] == ' ';
    }
  }

  // The glyph whose code begins at `pos`, through its text; returns where its code ends.
  std::size_t one_glyph(const PdfFont& font, std::string_view bytes, std::size_t pos, std::int32_t base,
                        std::string& scratch) {
    const auto glyph = static_cast<std::int32_t>(base + static_cast<std::int32_t>(pos));
    std::size_t end = pos + 1;
    std::string_view text;
    if (const std::array<std::string, 256>* simple = font.simple_texts()) {
      text = (*simple)[static_cast<unsigned char>(bytes[pos])];
    } else {
      end = font.code_end(bytes, pos);
      text = font.glyph_text(bytes.substr(pos, end - pos));
    }
    text = reading_text(text, scratch);
    room(std::max<std::size_t>(text.size(), 1));
    if (text.empty()) {
      barrier();
      return end;
    }
    for (const char c : text) one_char(is_space(c) ? ' ' : c, glyph);
    return end;
  }

  // One character of a glyph's text, white space as ' ': runs of white space read as
  // one space.
  void one_char(char c, std::int32_t glyph) {
    for (const int r : {kJoined, kSpaced}) {
      if (c == ' ' && after_space_[r]) continue;
      put(r, c, glyph);
      after_space_[r] = c == ' ';
    }
  }

  std::unique_ptr<char[]> text_[2];
  std::unique_ptr<std::int32_t[]> owner_[2];
  std::unique_ptr<char[]> chars_;  // the characters of the string at hand, as looked up
  std::size_t chars_capacity_ = 0;
  std::size_t capacity_ = 0;  // of each of the four
  std::size_t size_[2] = {0, 0};
  bool after_space_[2] = {true, true};
};

// `bytes` as a literal string: shorter than hex for text, so the copy stays near the
// original's size. Parentheses and backslashes are escaped, and a carriage return,
// which a reader would take for an end of line.
void append_literal_string(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + 2 * bytes.size() + 2, [&](char* data, std::size_t) {
    char* p = data + at;
    *p++ = '(';
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t plain = literal_run_end(bytes, pos);  // the bytes that need no backslash
      p = std::copy(bytes.data() + pos, bytes.data() + plain, p);
      if (plain == bytes.size()) break;
      const char c = bytes[plain];
      *p++ = '\\';
      *p++ = c == '\r' ? 'r' : c;
      pos = plain + 1;
    }
    *p++ = ')';
    return static_cast<std::size_t>(p - data);
  });
}

// Writes shows anew: each one's kept glyphs and numbers, with each replacement written
// where its match began. One writer serves every show of a content, keeping its buffers.
class ShowWriter {
 public:
  ShowWriter(std::string& out, std::string_view fallback) : out_(out), fallback_(fallback) {}

  void begin(const PdfShow& show) {
    show_ = &show;
    out_ += ' ';
    if (show.kind == PdfShow::Kind::kQuote) out_ += "T* ";
    if (show.kind == PdfShow::Kind::kDoubleQuote) {
      out_ += show.word_spacing;
      out_ += " Tw ";
      out_ += show.char_spacing;
      out_ += " Tc T* ";
    }
    previous_match_ = kNoGlyph;
  }

  void number(std::string_view written) { pending_.push_back(written); }

  // `match` is the match that removes the glyph, or kNoGlyph; `insert` the replacement
  // written here, with the room its match left (nullopt when unknown).
  void glyph(std::string_view bytes, std::int32_t match, const std::string_view* insert, std::optional<double> room,
             bool& used_fallback) {
    const bool deleted = match != kNoGlyph;
    if (!(deleted && match == previous_match_)) write_pending();  // numbers inside a match go with it
    pending_.clear();
    if (insert != nullptr) {
      const auto& encoded = show_->font->encode(*insert);
      const std::string fallback_bytes = encoded ? std::string() : fallback_pdf_bytes(*insert);
      const std::string scale = squeeze(room, encoded ? show_->font->width(*encoded) : fallback_width(fallback_bytes));
      if (encoded && scale.empty()) {
        run_ += *encoded;
      } else {
        flush_array();
        if (!scale.empty()) {
          out_ += scale;
          out_ += " Tz ";
        }
        if (encoded) {
          append_literal_string(out_, *encoded);
          out_ += " Tj ";
        } else {
          out_ += '/';
          out_ += fallback_;
          out_ += ' ';
          out_ += show_->font_size;
          out_ += " Tf ";
          append_literal_string(out_, fallback_bytes);
          out_ += " Tj ";
          out_ += show_->font_name;
          out_ += ' ';
          out_ += show_->font_size;
          out_ += " Tf ";
          used_fallback = true;
        }
        if (!scale.empty()) {
          out_ += show_->horizontal_scaling;
          out_ += " Tz ";
        }
      }
    }
    if (!deleted) run_ += bytes;
    previous_match_ = match;
  }

  void end() {
    write_pending();
    pending_.clear();
    flush_array();
  }

 private:
  // The Tz that fits a replacement `width` wide into `room`, as written; empty when it
  // fits as it is or either is unknown. Character and word spacing are left out: they
  // add alike to the original and its replacement. The squeeze stops at kMinScaling:
  // narrower, two like glyphs side by side (the "ll" of a name) come so close that
  // readers take the second for a bold-faking copy of the first and drop it.
  std::string squeeze(std::optional<double> room, std::optional<double> width) const {
    if (!room || !width || *room <= 0 || *width <= *room * 1.001) return {};
    std::string_view written = show_->horizontal_scaling;
    if (written.starts_with('+')) written.remove_prefix(1);
    double current = 100;
    std::from_chars(written.data(), written.data() + written.size(), current);
    const double scaling = std::max(current * *room / *width, std::min(current, kMinScaling));
    if (scaling >= current) return {};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", scaling);
    return buffer;
  }

  void write_pending() {
    for (const std::string_view n : pending_) {
      flush_run();
      array_ += n;
      array_ += ' ';
    }
  }
  void flush_run() {
    if (run_.empty()) return;
    append_literal_string(array_, run_);
    array_ += ' ';
    run_.clear();
  }
  void flush_array() {
    flush_run();
    if (array_.empty()) return;
    out_ += '[';
    out_ += array_;
    out_ += "] TJ ";
    array_.clear();
  }

  std::string& out_;
  std::string_view fallback_;
  const PdfShow* show_ = nullptr;
  std::string array_;
  std::string run_;
  std::vector<std::string_view> pending_;
  std::int32_t previous_match_ = kNoGlyph;
};

}  // namespace

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_space = true;
  for (const char c : text) {
    if (is_space(c)) {
      if (!after_space) out += ' ';
      after_space = true;
    } else {
      out += c;
      after_space = false;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

ReplacementMap collapsed_map(const ReplacementMap& map) {
  ReplacementMap out;
  for (const auto& [original, replacement] : map) {
    std::string key = collapse_white_space(original);
    if (!key.empty()) out.emplace(std::move(key), replacement);
  }
  return out;
}

ReplacementMap spelled_keys(const ReplacementMap& map, Spelling spelling, bool replacements) {
  ReplacementMap out;
  for (const auto& [original, replacement] : map) {
    const std::string& text = replacements ? replacement : original;
    std::string key = spelling == Spelling::kUtf8        ? text
                      : spelling == Spelling::kCollapsed ? collapse_white_space(text)
                                                         : utf16_bytes(text, spelling == Spelling::kUtf16Be);
    if (!key.empty()) out.emplace(std::move(key), original);
  }
  return out;
}

std::string fallback_pdf_bytes(std::string_view utf8) {
  static const std::map<char32_t, char> kCodes = [] {
    std::map<char32_t, char> codes;
    for (int code = 255; code >= 1; --code) {  // the lowest code wins
      if (const char32_t c = pdf_encoding_char(PdfBaseEncoding::kWinAnsi, static_cast<std::uint8_t>(code))) {
        codes[c] = static_cast<char>(code);
      }
    }
    return codes;
  }();
  std::string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto it = kCodes.find(next_utf8_char(utf8, pos));
    out += it != kCodes.end() ? it->second : '?';
  }
  return out;
}

double fallback_width(std::string_view bytes) {
  // Helvetica's advances of the WinAnsi codes 0x20 to 0x7E, then 0xC0 to 0xFF.
  static constexpr std::uint16_t kAscii[] = {
      278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
      556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778,
      722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278,
      278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
      556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};
  static constexpr std::uint16_t kLatin1[] = {
      667, 667, 667, 667, 667, 667, 1000, 722, 667, 667, 667, 667, 278, 278, 278, 278, 722, 722, 778, 778,
      778, 778, 778, 584, 778, 722, 722, 722, 722, 667, 667, 611, 556, 556, 556, 556, 556, 556, 889, 500,
      556, 556, 556, 556, 278, 278, 278, 278, 556, 556, 556, 556, 556, 556, 556, 584, 611, 556, 556, 556,
      556, 500, 556, 500};
  double total = 0;
  for (const char b : bytes) {
    const auto code = static_cast<unsigned char>(b);
    total += code >= 0x20 && code <= 0x7E ? kAscii[code - 0x20] : code >= 0xC0 ? kLatin1[code - 0xC0] : 1000;
  }
  return total;
}

std::string pdf_literal_string(std::string_view bytes) {
  std::string out;
  append_literal_string(out, bytes);
  return out;
}

std::optional<PdfContentRewrite> rewrite_pdf_shows(std::string_view content, const PdfShows& shows,
                                                    const TextReplacer& collapsed, std::string_view fallback_font,
                                                    const std::vector<PdfContentEdit>& edits) {
  if (collapsed.empty() || (shows.shows.empty() && edits.empty())) return std::nullopt;
  constexpr std::size_t kMaxIndex = INT32_MAX;
  if (content.size() > kMaxIndex || shows.bytes.size() > kMaxIndex || shows.elements.size() > kMaxIndex) {
    return std::nullopt;
  }
  const std::vector<PdfShow::Element>& elements = shows.elements;
  const std::size_t show_count = shows.shows.size();
  // A glyph is known by the place of its first byte in shows.bytes, where the strings
  // lie in the order of their elements.
  std::vector<std::uint32_t> show_of(elements.size());  // of each element
  std::vector<std::uint32_t> strings;                   // the elements that draw glyphs, in order
  std::vector<std::uint32_t> string_begins;             // and where their bytes begin
  std::vector<bool> draws(show_count);                  // the show draws glyphs
  Readings readings;
  // Most codes read as one byte; a content with much unreadable text grows as it needs.
  readings.reserve(std::min<std::size_t>(shows.bytes.size(), 1u << 20) + show_count + 64);
  std::string scratch;
  for (std::uint32_t s = 0; s < show_count; ++s) {
    const PdfShow& show = shows.shows[s];
    const std::uint32_t elements_end = show.first_element + show.element_count;
    for (std::uint32_t e = show.first_element; e < elements_end; ++e) show_of[e] = s;
    if (show.font == nullptr || !show.font->readable()) {
      readings.barrier();
      continue;
    }
    if (show.moved) readings.gap();
    for (std::uint32_t e = show.first_element; e < elements_end; ++e) {
      const PdfShow::Element& element = elements[e];
      if (!element.is_string) {
        if (element.adjustment <= kWordBreak) readings.gap();
        continue;
      }
      if (element.begin == element.end) continue;
      strings.push_back(e);
      string_begins.push_back(element.begin);
      draws[s] = true;
      readings.glyphs(*show.font, shows.string_of(element), static_cast<std::int32_t>(element.begin), scratch);
    }
  }
  if (strings.empty() && edits.empty()) return std::nullopt;

  // Each match claims the glyphs from its first to its last; the first draws the
  // replacement. Matches where gaps join the text come first, then those where gaps are
  // spaces, each kept only when its glyphs are still free. The glyphs own the readings in
  // order, so each reading's matches come in glyph order, and a match is checked against
  // its neighbours only; one out of order is dropped as taken.
  std::vector<std::string_view> replacements;                // of each match
  std::vector<std::pair<std::int32_t, std::int32_t>> spans;  // the first and last glyph of each match
  std::size_t joined_count = 0;
  for (const int r : {Readings::kJoined, Readings::kSpaced}) {
    std::size_t next_joined = 0;  // the first match of the joined reading that does not end before this one
    for (const TextReplacer::Match& m : collapsed.find_all(readings.text(r))) {
      std::int32_t first = kNoGlyph;
      std::int32_t last = kNoGlyph;
      for (std::size_t i = m.begin; i < m.end; ++i) {
        const std::int32_t owner = readings.owner(r, i);
        if (owner == kNoGlyph) continue;
        if (first == kNoGlyph) first = owner;
        last = owner;
      }
      if (first == kNoGlyph) continue;
      if (spans.size() > joined_count && spans.back().second >= first) continue;  // this reading's last
      if (r == Readings::kSpaced) {
        while (next_joined < joined_count && spans[next_joined].second < first) ++next_joined;
        if (next_joined < joined_count && spans[next_joined].first <= last) continue;
      }
      replacements.push_back(m.replacement);
      spans.emplace_back(first, last);
    }
    if (r == Readings::kJoined) joined_count = spans.size();
  }
  const std::size_t replaced = spans.size();
  if (replaced == 0 && edits.empty()) return std::nullopt;
  // The matches in glyph order: the two readings' merged.
  std::vector<std::uint32_t> in_order(replaced);
  std::iota(in_order.begin(), in_order.end(), 0U);
  std::ranges::inplace_merge(in_order, in_order.begin() + static_cast<std::ptrdiff_t>(joined_count), {},
                             [&](std::uint32_t m) { return spans[m].first; });

  // The element whose string holds a glyph.
  const auto element_of = [&](std::int32_t glyph) {
    const auto after = std::upper_bound(string_begins.begin(), string_begins.end(), static_cast<std::uint32_t>(glyph));
    return strings[static_cast<std::size_t>(after - string_begins.begin()) - 1];
  };

  // The room of each replacement: the advance of its match's glyphs in the show where it
  // is written (those on later lines leave room elsewhere), TJ adjustments between them
  // included. Only the glyphs of matches are visited: the rest stays as it is.
  std::vector<std::optional<double>> room(replaced);
  for (std::size_t m = 0; m < replaced; ++m) {
    const auto [first, last] = spans[m];
    const std::uint32_t from_element = element_of(first);
    const PdfShow& show = shows.shows[show_of[from_element]];
    double total = 0;
    double between = 0;  // TJ adjustments since the last glyph counted
    bool counted = false;
    bool known = true;
    for (std::uint32_t e = from_element; e < show.first_element + show.element_count; ++e) {
      const PdfShow::Element& element = elements[e];
      if (!element.is_string) {
        between += element.adjustment;
        continue;
      }
      const std::string_view bytes = shows.string_of(element);
      const std::size_t from = e == from_element ? static_cast<std::size_t>(first) - element.begin : 0;
      std::size_t to = bytes.size();
      const bool ends_here = static_cast<std::uint32_t>(last) >= element.begin && static_cast<std::uint32_t>(last) < element.end;
      if (ends_here) to = show.font->code_end(bytes, static_cast<std::size_t>(last) - element.begin);
      if (from >= to) continue;
      const auto width = show.font->width(bytes.substr(from, to - from));
      if (!width) {
        known = false;
        break;
      }
      if (counted) total -= between;
      total += *width;
      between = 0;
      counted = true;
      if (ends_here) break;
    }
    if (known) room[m] = total;
  }

  // The shows that lose a glyph, in content order.
  std::vector<std::uint32_t> touched;
  for (const auto& [first, last] : spans) {
    for (std::uint32_t s = show_of[element_of(first)]; s <= show_of[element_of(last)]; ++s) {
      if (draws[s]) touched.push_back(s);
    }
  }
  std::ranges::sort(touched);
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  PdfContentRewrite result;
  result.replaced = replaced + edits.size();
  result.content.reserve(content.size() + content.size() / 4);
  ShowWriter writer(result.content, fallback_font);
  std::size_t next_match = 0;  // in in_order: the first match that does not end before the string at hand
  std::size_t copied = 0;
  auto edit = edits.begin();
  // The edits before `at`, with the content up to them.
  const auto edit_up_to = [&](std::size_t at) {
    for (; edit != edits.end() && edit->begin < at; ++edit) {
      if (edit->begin < copied) continue;  // inside what was written already: cannot be
      result.content.append(content, copied, edit->begin - copied);
      result.content += edit->bytes;
      copied = edit->end;
    }
  };
  for (const std::uint32_t s : touched) {
    const PdfShow& show = shows.shows[s];
    edit_up_to(show.begin);
    result.content.append(content, copied, show.begin - copied);
    writer.begin(show);
    for (std::uint32_t e = show.first_element; e < show.first_element + show.element_count; ++e) {
      const PdfShow::Element& element = elements[e];
      if (!element.is_string) {
        writer.number(content.substr(element.begin, element.end - element.begin));
        continue;
      }
      // A run of kept glyphs is written as one, and the glyphs of a match in this string
      // as one, with its replacement where its first glyph is.
      const std::string_view bytes = shows.string_of(element);
      const auto glyph_at = [&](std::int32_t glyph) { return static_cast<std::size_t>(glyph) - element.begin; };
      while (next_match < replaced && static_cast<std::uint32_t>(spans[in_order[next_match]].second) < element.begin) {
        ++next_match;
      }
      std::size_t at = 0;
      for (std::size_t k = next_match; k < replaced; ++k) {
        const std::uint32_t match = in_order[k];
        const auto [first, last] = spans[match];
        if (static_cast<std::uint32_t>(first) >= element.end) break;
        const bool starts_here = static_cast<std::uint32_t>(first) >= element.begin;
        const std::size_t from = starts_here ? glyph_at(first) : 0;
        const std::size_t to = static_cast<std::uint32_t>(last) < element.end ? show.font->code_end(bytes, glyph_at(last))
                                                                              : bytes.size();
        if (from > at) writer.glyph(bytes.substr(at, from - at), kNoGlyph, nullptr, std::nullopt, result.uses_fallback);
        writer.glyph(bytes.substr(from, to - from), static_cast<std::int32_t>(match),
                     starts_here ? &replacements[match] : nullptr, starts_here ? room[match] : std::nullopt,
                     result.uses_fallback);
        at = to;
      }
      if (at < bytes.size()) writer.glyph(bytes.substr(at), kNoGlyph, nullptr, std::nullopt, result.uses_fallback);
    }
    writer.end();
    copied = show.end;
  }
  edit_up_to(content.size());
  result.content.append(content, copied);
  return result;
}

}  // namespace zerav
