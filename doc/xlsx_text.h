// Text surgery shared by the spreadsheet reader and rewriter: replacing across the runs
// of one string, splicing edits into a part's bytes, XML escaping, and the two small
// codes that hide literal text inside markup text (headers and footers, formulas).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "doc/xml_escape.h"
#include "doc/text_replacer.h"

namespace zerav {

/// Applies `replacer` to the pieces' joined text, as a reader sees them side by side. A
/// match that runs across pieces puts its replacement in the piece where it starts and
/// takes the rest of the original out of the following pieces. Returns the new texts,
/// one per piece; `replaced` grows by the number of matches.
std::vector<std::string> replace_across(const std::vector<std::string_view>& pieces,
                                        const TextReplacer& replacer, std::size_t& replaced);

/// Replaces `text[begin, end)` with `replacement`.
struct TextEdit {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

/// `text` with the edits applied; they may come in any order but must not overlap.
std::expected<std::string, std::string> apply_edits(std::string_view text, std::vector<TextEdit> edits);

/// Writes `text` with edits spliced in, as they come from a walk: edits wait until the
/// caller settles them, which it does once no later edit can start before them, so that
/// only the edits of one open structure are ever held.
class TextSplicer {
 public:
  explicit TextSplicer(std::string_view text) : text_(text) {}

  void add(TextEdit edit) { pending_.push_back(std::move(edit)); }
  /// Forgets the waiting edits that start at or after `begin`.
  void drop_from(std::size_t begin);
  /// Writes out the waiting edits; fails when one overlaps another or one written before.
  std::expected<void, std::string> settle();
  /// The whole text with every edit; `text` itself when there were none.
  std::expected<std::string, std::string> finish();

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  std::vector<TextEdit> pending_;
};


/// Literal text inside coded text: its raw range there and the text it stands for.
struct CodedPiece {
  std::size_t begin;
  std::size_t end;
  std::string text;
};
/// Pieces a reader sees joined: one section of a header, one string literal of a formula.
using CodedBlock = std::vector<CodedPiece>;

/// The left, centre and right sections of a header or footer ("&LName&RPage &P"), each
/// the literal text between its codes; "&&" stands for "&".
std::vector<CodedBlock> header_sections(std::string_view header);
std::string escape_header_text(std::string_view text);

/// The string literals of a formula ("=\"a\"\"b\"&A1" holds a"b); quoted sheet names and
/// bracketed references are not literals.
std::vector<CodedBlock> formula_literals(std::string_view formula);
std::string escape_formula_literal(std::string_view text);

/// Applies `replacer` to each block of `coded` and writes changed pieces back with
/// `escape`; returns `coded` unchanged when nothing matched.
std::string replace_in_coded_text(std::string_view coded, const std::vector<CodedBlock>& blocks,
                                  std::string (*escape)(std::string_view), const TextReplacer& replacer,
                                  std::size_t& replaced);

}  // namespace zerav
