#include "doc/pdf_content.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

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

struct Glyph {
  std::uint32_t show;
  std::uint32_t element;
  std::uint32_t begin;  // bytes within the element's string
  std::uint32_t end;
};

// One reading of the text the shows draw, written as the glyphs are decoded: white space
// collapsed, the glyph that drew each byte kept beside it. Where the position jumps (a
// gap), a reader may see a space or none: one reading joins the text there, the other
// writes a space. Text that cannot be read is a barrier no match runs across.
class Reading {
 public:
  explicit Reading(bool gaps_as_spaces) : gaps_as_spaces_(gaps_as_spaces) {}

  void gap() {
    if (gaps_as_spaces_ && !after_space_) {
      room(1);
      put(' ', kNoGlyph);
      after_space_ = true;
    }
  }
  void barrier() {
    room(1);
    put('\0', kNoGlyph);
    after_space_ = true;
  }
  // A glyph's text as a reader gives it; empty when unknown.
  void glyph(std::int32_t glyph, std::string_view text) {
    if (text.empty()) {
      barrier();
      return;
    }
    room(text.size());
    for (const char c : text) {
      if (is_space(c)) {
        if (!after_space_) put(' ', glyph);
        after_space_ = true;
      } else {
        put(c, glyph);
        after_space_ = false;
      }
    }
  }
  // The text and the owner of each byte, at their final size.
  void finish() {
    text_.resize(size_);
    owner_.resize(size_);
  }

  const std::string& text() const { return text_; }
  std::int32_t owner(std::size_t i) const { return owner_[i]; }

 private:
  void room(std::size_t n) {
    if (size_ + n <= text_.size()) return;
    const std::size_t grown = std::max<std::size_t>({size_ + n, 2 * text_.size(), 256});
    text_.resize(grown);
    owner_.resize(grown);
  }
  void put(char c, std::int32_t owner) {
    text_[size_] = c;
    owner_[size_++] = owner;
  }

  bool gaps_as_spaces_;
  bool after_space_ = true;
  std::size_t size_ = 0;
  std::string text_;
  std::vector<std::int32_t> owner_;
};

// A glyph's text as a reader gives it: ligatures as their letters, written to `scratch`
// when they change it.
std::string_view reading_text(std::string_view text, std::string& scratch) {
  static constexpr std::string_view kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  if (text.size() <= 1 || text.find("\xEF\xAC") == std::string::npos) return text;  // U+FB00..U+FB3F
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

void append_hex_string(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size() + 2);
  char* p = out.data() + at;
  *p++ = '<';
  for (const char c : bytes) {
    *p++ = kHex[static_cast<unsigned char>(c) >> 4];
    *p++ = kHex[static_cast<unsigned char>(c) & 15];
  }
  *p = '>';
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

  void number(const PdfShow::Element& element) { pending_.push_back(element.number); }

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
          append_hex_string(out_, *encoded);
          out_ += " Tj ";
        } else {
          out_ += '/';
          out_ += fallback_;
          out_ += ' ';
          out_ += show_->font_size;
          out_ += " Tf ";
          append_hex_string(out_, fallback_bytes);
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
    char* end = nullptr;
    double current = std::strtod(show_->horizontal_scaling.c_str(), &end);
    if (end == show_->horizontal_scaling.c_str()) current = 100;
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
    append_hex_string(array_, run_);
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

std::optional<PdfContentRewrite> rewrite_pdf_shows(std::string_view content, const std::vector<PdfShow>& shows,
                                                    const TextReplacer& collapsed, std::string_view fallback_font) {
  if (collapsed.empty() || shows.empty()) return std::nullopt;
  if (content.size() > UINT32_MAX / 2) return std::nullopt;
  std::vector<Glyph> glyphs;
  std::size_t shown = 0;
  for (const PdfShow& show : shows) {
    for (const PdfShow::Element& element : show.elements) shown += element.bytes.size();
  }
  glyphs.reserve(shown);
  // The two readings, written in one pass over the glyphs.
  Reading joined(false);
  Reading spaced(true);
  std::string scratch;
  std::vector<std::uint32_t> first_glyph(shows.size() + 1);  // of each show; the glyph count last
  for (std::uint32_t s = 0; s < shows.size(); ++s) {
    const PdfShow& show = shows[s];
    first_glyph[s] = static_cast<std::uint32_t>(glyphs.size());
    if (show.font == nullptr || !show.font->readable()) {
      joined.barrier();
      spaced.barrier();
      continue;
    }
    if (show.moved) spaced.gap();
    for (std::uint32_t e = 0; e < show.elements.size(); ++e) {
      const PdfShow::Element& element = show.elements[e];
      if (!element.is_string) {
        if (element.adjustment <= kWordBreak) spaced.gap();
        continue;
      }
      show.font->each_glyph(element.bytes, [&](std::size_t begin, std::size_t end, std::string_view text) {
        const auto glyph = static_cast<std::int32_t>(glyphs.size());
        const std::string_view reading = reading_text(text, scratch);
        joined.glyph(glyph, reading);
        spaced.glyph(glyph, reading);
        glyphs.push_back({s, e, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)});
      });
    }
  }
  first_glyph[shows.size()] = static_cast<std::uint32_t>(glyphs.size());
  if (glyphs.empty()) return std::nullopt;
  joined.finish();
  spaced.finish();

  // Each match claims the glyphs from its first to its last; the first draws the
  // replacement. Matches where gaps join the text come first, then those where gaps are
  // spaces, each kept only when its glyphs are still free.
  std::vector<std::int32_t> match_of(glyphs.size(), kNoGlyph);  // the match that removes each glyph
  std::vector<std::string_view> replacements;  // of each match
  std::vector<std::pair<std::int32_t, std::int32_t>> spans;  // the first and last glyph of each match
  std::size_t replaced = 0;
  for (const Reading* r : {&joined, &spaced}) {
    for (const TextReplacer::Match& m : collapsed.find_all(r->text())) {
      std::int32_t first = kNoGlyph;
      std::int32_t last = kNoGlyph;
      for (std::size_t i = m.begin; i < m.end; ++i) {
        const std::int32_t owner = r->owner(i);
        if (owner == kNoGlyph) continue;
        if (first == kNoGlyph) first = owner;
        last = owner;
      }
      if (first == kNoGlyph) continue;
      if (std::any_of(match_of.begin() + first, match_of.begin() + last + 1, [](std::int32_t m) { return m != kNoGlyph; })) {
        continue;
      }
      std::fill(match_of.begin() + first, match_of.begin() + last + 1, static_cast<std::int32_t>(replaced));
      replacements.push_back(m.replacement);
      spans.emplace_back(first, last);
      ++replaced;
    }
  }
  if (replaced == 0) return std::nullopt;

  // The room of each replacement: the advance of its match's glyphs in the show where it
  // is written (those on later lines leave room elsewhere), TJ adjustments between them
  // included.
  std::vector<std::optional<double>> room(replaced, 0.0);
  // Only the glyphs of matches are visited: the rest of the content stays as it is.
  for (std::size_t m = 0; m < replaced; ++m) {
    const auto [first, last] = spans[m];
    const std::uint32_t in_show = glyphs[first].show;
    for (auto g = static_cast<std::size_t>(first); g <= static_cast<std::size_t>(last) && room[m]; ++g) {
      const Glyph& glyph = glyphs[g];
      if (glyph.show != in_show) break;
      const PdfShow& show = shows[glyph.show];
      const auto width = show.font->width(
          std::string_view(show.elements[glyph.element].bytes).substr(glyph.begin, glyph.end - glyph.begin));
      if (!width) {
        room[m].reset();
        break;
      }
      *room[m] += *width;
      if (g == static_cast<std::size_t>(first)) continue;
      for (std::uint32_t e = glyphs[g - 1].element + 1; e < glyph.element; ++e) {
        if (!show.elements[e].is_string) *room[m] -= show.elements[e].adjustment;
      }
    }
  }

  // The shows that lose a glyph, in content order.
  std::vector<std::uint32_t> touched;
  for (const auto& [first, last] : spans) {
    for (std::uint32_t s = glyphs[first].show; s <= glyphs[last].show; ++s) {
      if (first_glyph[s] < first_glyph[s + 1]) touched.push_back(s);
    }
  }
  std::ranges::sort(touched);
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  PdfContentRewrite result;
  result.replaced = replaced;
  result.content.reserve(content.size() + content.size() / 2);
  ShowWriter writer(result.content, fallback_font);
  std::size_t copied = 0;
  for (const std::uint32_t s : touched) {
    std::size_t g = first_glyph[s];
    const std::size_t end = first_glyph[s + 1];
    const PdfShow& show = shows[s];
    result.content.append(content, copied, show.begin - copied);
    writer.begin(show);
    for (std::uint32_t e = 0; e < show.elements.size(); ++e) {
      const PdfShow::Element& element = show.elements[e];
      if (!element.is_string) {
        writer.number(element);
        continue;
      }
      while (g < end && glyphs[g].element == e) {
        // A match's replacement is written at its first glyph; a run of kept glyphs is
        // written as one.
        const std::int32_t match = match_of[g];
        const bool first = match != kNoGlyph && (g == 0 || match_of[g - 1] != match);
        std::size_t last = g;
        if (match == kNoGlyph) {
          while (last + 1 < end && glyphs[last + 1].element == e && match_of[last + 1] == kNoGlyph) ++last;
        }
        writer.glyph(std::string_view(element.bytes).substr(glyphs[g].begin, glyphs[last].end - glyphs[g].begin), match,
                     first ? &replacements[match] : nullptr, first ? room[match] : std::nullopt,
                     result.uses_fallback);
        g = last + 1;
      }
    }
    writer.end();
    copied = show.end;
  }
  result.content.append(content, copied);
  return result;
}

}  // namespace zerav
