/*
 * Judges a match by the bytes around it, working on views so that the text is never copied. Two
 * tests look only at the bytes touching the match's ends. The cue tests take a short stretch of
 * the same line before the match and run a pattern that has to reach the end of that stretch. The
 * quoted-example test first finds the quote open at the match, then its closing mark, and looks
 * for its cue before the quote instead of before the match.
 */
#include "tools/local_engine/text_context.h"

#include <optional>

#include <re2/re2.h>

namespace zerav {
namespace {

// How far back a cue may stand. Labels are short; a longer window would let a word
// from an earlier clause count.
constexpr std::size_t kCueWindow = 40;

constexpr std::string_view kOpenCurly = "\xE2\x80\x9C";   // U+201C
constexpr std::string_view kCloseCurly = "\xE2\x80\x9D";  // U+201D

// Takes at most 40 bytes before `pos`, then drops everything up to the last newline among them:
// "Order\nref: " gives "ref: ".
std::string_view line_before(std::string_view text, std::size_t pos) {
  std::size_t from = pos > kCueWindow ? pos - kCueWindow : 0;
  std::string_view window = text.substr(from, pos - from);
  std::size_t newline = window.rfind('\n');
  return newline == std::string_view::npos ? window : window.substr(newline + 1);
}

// PartialMatch lets a cue begin anywhere, so it is the `$` ending each pattern that ties it to the
// match: "order " passes, "order for " does not.
bool ends_with_cue(const RE2& cue, std::string_view before) {
  return RE2::PartialMatch(re2::StringPiece(before.data(), before.size()), cue);
}

bool is_letter_byte(char c) { return is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

// Position of the quote that is open at `pos` on its line, if any.
std::optional<std::size_t> open_quote_before(std::string_view text, std::size_t pos) {
  std::size_t line_start = 0;
  // At 0, `pos - 1` would wrap around to npos and rfind would search the whole text.
  if (pos > 0) {
    std::size_t newline = text.rfind('\n', pos - 1);
    if (newline != std::string_view::npos) line_start = newline + 1;
  }
  std::optional<std::size_t> open;
  for (std::size_t i = line_start; i < pos;) {
    std::string_view rest = text.substr(i);
    if (text[i] == '"') {
      // A straight quote looks the same at both ends, so each one toggles the state: in `"a" and
      // "b` the quotes at 0 and 2 cancel out and 8 stays open.
      open = open ? std::nullopt : std::optional<std::size_t>(i);
      ++i;
    } else if (rest.starts_with(kOpenCurly)) {
      open = i;
      i += kOpenCurly.size();
    } else if (rest.starts_with(kCloseCurly)) {
      open.reset();
      i += kCloseCurly.size();
    } else {
      ++i;
    }
  }
  return open;
}

bool closes_on_line(std::string_view text, std::size_t end, bool curly) {
  std::size_t line_end = text.find('\n', end);
  std::string_view rest = text.substr(end, line_end == std::string_view::npos ? std::string_view::npos : line_end - end);
  return rest.find(curly ? kCloseCurly : std::string_view("\"")) != std::string_view::npos;
}

}  // namespace

bool stands_alone(std::string_view text, std::size_t start, std::size_t end) {
  return !is_letter_byte(byte_before(text, start)) && !is_letter_byte(byte_at(text, end));
}

bool name_stands_alone(std::string_view text, std::size_t start, std::size_t end) {
  if (!stands_alone(text, start, end)) return false;
  char before = byte_before(text, start);
  // A hyphen or apostrophe joins only with a letter or digit beyond it, so a name after a leading
  // dash, as in "-Lee", still stands alone.
  if ((before == '-' || before == '\'') && start >= 2 && is_letter_byte(text[start - 2])) return false;
  char after = byte_at(text, end);
  char next = byte_at(text, end + 1);
  if (after == '-' && is_letter_byte(next)) return false;
  return !(after == '\'' && next >= 'A' && next <= 'Z');  // O'Brien, but Smith's is Smith
}

bool follows_reference_cue(std::string_view text, std::size_t start) {
  // The label needs a non-alphanumeric byte or the window's start before it, so "preorder " is no
  // cue, while "Invoice No.: #" matches through the optional parts.
  static const RE2 cue(
      R"((?i)(?:^|[^a-z0-9])(?:order|invoice|ref|reference|tracking|receipt|confirmation|booking|ticket|)"
      R"(shipment|sku)(?:\s*(?:no\.?|nr\.?|number|num|id))?\s*[:#]?\s*#?\s*$)");
  return ends_with_cue(cue, line_before(text, start));
}

bool follows_version_cue(std::string_view text, std::size_t start) {
  static const RE2 cue(R"((?i)(?:^|[^a-z0-9])(?:version|ver|v|build|release|firmware|fw)\.?\s*[:#]?\s*$)");
  return ends_with_cue(cue, line_before(text, start));
}

bool inside_quoted_example(std::string_view text, std::size_t start, std::size_t end) {
  static const RE2 cue(R"((?i)(?:for example|for instance|e\.g\.|such as)\s*[,:]?\s*$)");
  std::optional<std::size_t> open = open_quote_before(text, start);
  if (!open) return false;
  // Both curly marks begin with a byte other than '"', so one byte tells the kinds apart; the
  // closing mark must be of the same kind as the opener.
  bool curly = text[*open] != '"';
  return closes_on_line(text, end, curly) && ends_with_cue(cue, line_before(text, *open));
}

}  // namespace zerav
