/*
 * Joins extracted pieces of text and trims white space by the shared Unicode helper.
 */
#include "doc/text_unit.h"

#include "shared/utf8.h"

namespace zerav {

std::string ExtractedText::full_text() const {
  // With no units, size() - 1 would wrap round to a huge reserve.
  std::size_t size = units.empty() ? 0 : units.size() - 1;
  for (const TextUnit& unit : units) size += unit.text.size();
  std::string out;
  out.reserve(size);
  for (const TextUnit& unit : units) {
    if (&unit != &units.front()) out += '\n';
    out += unit.text;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) { return trim_unicode_whitespace(text); }

}  // namespace zerav
