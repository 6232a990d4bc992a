#include "doc/xml_escape.h"

namespace zerav {

namespace {

// `text` with each character that `reference` names (by a non-empty string) written as
// that string; runs of other characters are copied whole.
template <typename Reference>
std::string escape(std::string_view text, Reference reference) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view ref = reference(text[i]);
    if (ref.empty()) continue;
    out.append(text, copied, i - copied);
    out += ref;
    copied = i + 1;
  }
  out.append(text, copied);
  return out;
}

std::string_view text_reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    default: return {};
  }
}

std::string_view attribute_reference(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    default: return text_reference(c);
  }
}

}  // namespace

std::string escape_xml_text(std::string_view text) { return escape(text, text_reference); }

std::string escape_xml_attribute(std::string_view value) { return escape(value, attribute_reference); }

}  // namespace zerav
