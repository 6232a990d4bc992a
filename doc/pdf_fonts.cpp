#include "doc/pdf_fonts.h"

#include <algorithm>

#include "doc/pdf_encodings.h"
#include "doc/pdf_unicode.h"

namespace zerav {
namespace {

// A subset's /BaseFont starts with six capital letters and "+".
bool names_subset(std::string_view base_font) {
  if (base_font.size() < 7 || base_font[6] != '+') return false;
  return std::all_of(base_font.begin(), base_font.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool is_identity(std::string_view name) { return name == "Identity-H" || name == "Identity-V"; }

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t code = 0;
  for (unsigned char b : bytes) code = code << 8 | b;
  return code;
}

std::optional<PdfBaseEncoding> simple_base_encoding(const SimpleFontInfo& info) {
  if (auto named = pdf_base_encoding(info.base_encoding)) return named;
  if (info.symbolic) return std::nullopt;
  return info.subtype == "TrueType" ? PdfBaseEncoding::kWinAnsi : PdfBaseEncoding::kStandard;
}

}  // namespace

std::expected<PdfFont, std::string> PdfFont::simple(const SimpleFontInfo& info) {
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
  for (const auto& [code, name] : info.differences)
    if (code >= 0 && code < 256) chars[code] = pdf_glyph_name_text(name);
  for (int code = 0; code < 256; ++code) font.simple_text_[code] = to_utf8(chars[code]);

  std::vector<std::uint8_t> others;
  const std::optional<PdfCMap> to_unicode =
      info.to_unicode ? std::optional(PdfCMap::parse(*info.to_unicode)) : std::nullopt;
  for (std::uint32_t code = 0; code < 256; ++code) {
    auto text = to_unicode ? to_unicode->text(code) : std::nullopt;
    (text ? font.simple_code_order_ : others).push_back(static_cast<std::uint8_t>(code));
    if (text) font.simple_text_[code] = std::move(*text);
  }
  font.simple_code_order_.insert(font.simple_code_order_.end(), others.begin(), others.end());
  return font;
}

std::expected<PdfFont, std::string> PdfFont::composite(const CompositeFontInfo& info) {
  PdfFont font;
  font.subset_ = names_subset(info.base_font);
  if (is_identity(info.encoding_name)) {
    font.kind_ = Kind::kIdentity;
  } else if (!info.encoding_name.empty()) {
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
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// A code can stand in written text when it has bytes, selects a real glyph (CID 0 is
// the missing-glyph box) and the font program holds that glyph.
bool PdfFont::usable(std::uint32_t code) const {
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

std::string_view PdfFont::glyph_text(std::string_view piece) const {
  if (kind_ == Kind::kSimple) return simple_text_[static_cast<unsigned char>(piece[0])];
  if (!to_unicode_ || !whole_code(piece)) return {};
  const std::uint32_t code = big_endian(piece);
  auto [at, fresh] = composite_text_.try_emplace(code);
  if (fresh) at->second = to_unicode_->text(code).value_or("");
  return at->second;
}

std::string PdfFont::text(std::string_view bytes) const {
  std::string out;
  for (const Glyph& g : decode(bytes)) out += g.text;
  return out;
}

bool PdfFont::readable() const {
  if (kind_ != Kind::kSimple) return to_unicode_ && to_unicode_->has_text();
  return std::any_of(simple_text_.begin(), simple_text_.end(), [](const std::string& t) { return !t.empty(); });
}

std::optional<std::uint8_t> PdfFont::simple_code(char32_t c) const {
  std::string text;
  append_utf8(text, c);
  for (std::uint8_t code : simple_code_order_)
    if (simple_text_[code] == text && usable(code)) return code;
  return std::nullopt;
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
    code_cache_[c] = it == found.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
}

std::optional<std::string> PdfFont::encode(std::string_view utf8) const {
  if (const auto it = encoded_.find(utf8); it != encoded_.end()) return it->second;
  return encoded_.emplace(std::string(utf8), encode_uncached(utf8)).first->second;
}

std::optional<std::string> PdfFont::encode_uncached(std::string_view utf8) const {
  const std::u32string chars = utf8_to_u32(utf8);
  if (kind_ != Kind::kSimple) find_composite_codes(chars);
  std::string out;
  for (char32_t c : chars) {
    std::optional<std::string> bytes;
    if (kind_ == Kind::kSimple) {
      if (const auto code = simple_code(c)) bytes = std::string(1, static_cast<char>(*code));
    } else if (const auto& code = code_cache_[c]) {
      bytes = code_bytes(*code);
    }
    if (!bytes) return std::nullopt;
    out += *bytes;
  }
  // A code written next to others must still be read as itself, and as this text.
  if (text(out) != utf8) return std::nullopt;
  return out;
}

}  // namespace zerav
