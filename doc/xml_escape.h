// Escaping text for XML: character data and attribute values, written so that a reader
// gets back exactly the text (line ends and tabs in attributes as references, a raw CR
// never, "]]>" impossible).
#pragma once

#include <string>
#include <string_view>

namespace zerav {

/// Character data: "&", "<", ">" and carriage returns (which a parser would turn into line
/// feeds) as references.
std::string escape_xml_text(std::string_view text);
/// An attribute value between either kind of quotes; tabs and line breaks as references,
/// since a parser turns them into spaces.
std::string escape_xml_attribute(std::string_view value);

}  // namespace zerav
