/*
 * Replaces text that is split over pieces or mixed with codes, and writes the result back by byte
 * range. Header and formula parsers return the readable pieces with their raw ranges; the replacer
 * runs over the joined text of a block, and each changed piece becomes an edit with its text
 * escaped again. A splicer then copies the source once from front to back, putting in the edits,
 * which must not overlap.
 */
#include "doc/xlsx_text.h"

#include <algorithm>

namespace zerav {

// Matches are found in the joined text, so one can cross pieces; its replacement goes into the
// piece where it starts, and the others only lose their share. With John to Ann, the pieces "Jo"
// and "hn Smith" become "Ann" and " Smith". The count in replaced is added to, not reset.
std::vector<std::string> replace_across(const std::vector<std::string_view>& pieces,
                                        const TextReplacer& replacer, std::size_t& replaced) {
  std::string joined;
  std::vector<std::size_t> starts;
  starts.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    starts.push_back(joined.size());
    joined += piece;
  }
  const auto matches = replacer.find_all(joined);
  replaced += matches.size();
  std::vector<std::string> out(pieces.size());
  std::size_t m = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t piece_end = starts[i] + pieces[i].size();
    std::size_t pos = starts[i];
    while (pos < piece_end) {
      while (m < matches.size() && matches[m].end <= pos) ++m;
      if (m < matches.size() && matches[m].begin <= pos) {
        if (pos == matches[m].begin) out[i] += matches[m].replacement;
        pos = std::min(matches[m].end, piece_end);
      } else {
        const std::size_t next = m < matches.size() ? std::min(matches[m].begin, piece_end) : piece_end;
        out[i].append(joined, pos, next - pos);
        pos = next;
      }
    }
  }
  return out;
}

// Works only on edits still pending; those that settle has copied out are no longer in the list.
void TextSplicer::drop_from(std::size_t begin) {
  std::erase_if(pending_, [&](const TextEdit& e) { return e.begin >= begin; });
}

// Keeps out_ equal to the edited form of the first copied_ bytes. In abcdef, replacing 1..3 by X
// gives aX and copied_ 3, so a later edit may start at 3 but not at 2.
std::expected<void, std::string> TextSplicer::settle() {
  if (pending_.empty()) return {};
  // Edits mostly come in order already, and a sort would move each one it is given.
  const auto by_begin = [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; };
  if (!std::is_sorted(pending_.begin(), pending_.end(), by_begin)) {
    std::stable_sort(pending_.begin(), pending_.end(), by_begin);
  }
  // Room for the whole text at once rather than growing it copy by copy.
  if (out_.capacity() == 0) out_.reserve(text_.size() + text_.size() / 16);
  for (const TextEdit& edit : pending_) {
    if (edit.begin < copied_ || edit.end < edit.begin || edit.end > text_.size()) {
      pending_.clear();
      return std::unexpected("overlapping edits");
    }
    out_.append(text_.substr(copied_, edit.begin - copied_));
    out_ += edit.replacement;
    copied_ = edit.end;
  }
  pending_.clear();
  return {};
}

std::expected<std::string, std::string> TextSplicer::finish() {
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  out_.append(text_.substr(copied_));
  copied_ = text_.size();
  // Hands the buffer over, so the splicer is spent after this call.
  return std::move(out_);
}

std::expected<std::string, std::string> apply_edits(std::string_view text, std::vector<TextEdit> edits) {
  TextSplicer splicer(text);
  for (TextEdit& edit : edits) splicer.add(std::move(edit));
  return splicer.finish();
}

namespace {

// The first section holds text before any section code. Style codes end a piece but not its
// section, so in &LJo&Bhn the pieces Jo at 2..4 and hn at 6..8 share a block and can match as
// John.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view header) : h_(header) { sections_.emplace_back(); }

  std::vector<CodedBlock> run() {
    while (i_ < h_.size()) {
      if (h_[i_] != '&') {
        literal(i_, 1, h_.substr(i_, 1));
      } else if (i_ + 1 == h_.size()) {
        ++i_;  // a trailing "&" stands for nothing
      } else {
        code();
      }
    }
    close_piece();
    std::erase_if(sections_, [](const CodedBlock& b) { return b.empty(); });
    return std::move(sections_);
  }

 private:
  void literal(std::size_t begin, std::size_t size, std::string_view text) {
    if (!open_) {
      sections_.back().push_back({begin, begin, {}});
      open_ = true;
    }
    // The range is in raw bytes and the text is decoded: R&&D is 0..4 with the text R&D.
    sections_.back().back().end = begin + size;
    sections_.back().back().text += text;
    i_ = begin + size;
  }

  void close_piece() { open_ = false; }

  // One code after "&": a section, a font ("&\"Arial,Bold\""), a size ("&12"), a colour
  // ("&KFF0000" or a theme colour like "&K01+000"), or a one-letter field or style.
  void code() {
    const char next = h_[i_ + 1];
    // Must come before close_piece, since an escaped ampersand is part of the text around it.
    if (next == '&') return literal(i_, 2, "&");
    close_piece();
    if (next == 'L' || next == 'C' || next == 'R') {
      sections_.emplace_back();
      i_ += 2;
    } else if (next == '"') {
      const auto close = h_.find('"', i_ + 2);
      i_ = close == std::string_view::npos ? h_.size() : close + 1;
    } else if (next >= '0' && next <= '9') {
      i_ += 1;
      while (i_ < h_.size() && h_[i_] >= '0' && h_[i_] <= '9') ++i_;
    } else if (next == 'K') {
      // Both colour forms are & and K plus six characters, eight in all; min keeps a cut-off code
      // inside the string.
      i_ = std::min(h_.size(), i_ + 8);
    } else {
      i_ += 2;
    }
  }

  std::string_view h_;
  std::size_t i_ = 0;
  bool open_ = false;
  std::vector<CodedBlock> sections_;
};

// Skips a quoted sheet name ('it''s') or a bracketed reference (Table1[[#This Row],[a]],
// where "'" escapes the next character); returns the index after it.
std::size_t skip_reference(std::string_view f, std::size_t i) {
  if (f[i] == '\'') {
    for (++i; i < f.size(); ++i) {
      if (f[i] != '\'') continue;
      if (i + 1 < f.size() && f[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
    return f.size();
  }
  int depth = 0;
  for (; i < f.size(); ++i) {
    if (f[i] == '\'') {
      ++i;
    } else if (f[i] == '[') {
      ++depth;
    } else if (f[i] == ']' && --depth == 0) {
      return i + 1;
    }
  }
  return f.size();
}

}  // namespace

std::vector<CodedBlock> header_sections(std::string_view header) { return HeaderParser(header).run(); }

std::string escape_header_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

std::vector<CodedBlock> formula_literals(std::string_view formula) {
  std::vector<CodedBlock> blocks;
  std::size_t i = 0;
  while (i < formula.size()) {
    const char c = formula[i];
    if (c == '\'' || c == '[') {
      i = skip_reference(formula, i);
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // The range leaves out the quotes, so an edit keeps them. In A1="x""y" it is 4..8 and the text
    // is x"y.
    CodedPiece piece{i + 1, i + 1, {}};
    std::size_t j = i + 1;
    for (; j < formula.size(); ++j) {
      if (formula[j] != '"') {
        piece.text += formula[j];
      } else if (j + 1 < formula.size() && formula[j + 1] == '"') {
        piece.text += '"';
        ++j;
      } else {
        break;
      }
    }
    if (j >= formula.size()) break;  // unterminated: not a literal
    piece.end = j;
    // Each literal is a block of its own, so a match cannot run from one into the next; empty ones
    // are dropped.
    if (!piece.text.empty()) blocks.push_back({std::move(piece)});
    i = j + 1;
  }
  return blocks;
}

std::string escape_formula_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// The escape function must reverse the decoding of the parser that made blocks: escape_header_text
// goes with header_sections, escape_formula_literal with formula_literals.
std::string replace_in_coded_text(std::string_view coded, const std::vector<CodedBlock>& blocks,
                                  std::string (*escape)(std::string_view), const TextReplacer& replacer,
                                  std::size_t& replaced) {
  std::vector<TextEdit> edits;
  for (const CodedBlock& block : blocks) {
    std::vector<std::string_view> texts;
    for (const CodedPiece& piece : block) texts.push_back(piece.text);
    const auto changed = replace_across(texts, replacer, replaced);
    for (std::size_t i = 0; i < block.size(); ++i) {
      // Unchanged pieces make no edit, so their raw bytes stay as they were.
      if (changed[i] != block[i].text) edits.push_back({block[i].begin, block[i].end, escape(changed[i])});
    }
  }
  if (edits.empty()) return std::string(coded);
  // Pieces come from one scan of `coded`, so they never overlap.
  return apply_edits(coded, std::move(edits)).value_or(std::string(coded));
}

}  // namespace zerav
