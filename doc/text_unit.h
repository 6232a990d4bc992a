// What extraction yields: the document's text in pieces, each named by where it came from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zerav {

struct TextUnit {
  std::string id;
  std::string text;  // never empty; surrounding white space removed
  bool operator==(const TextUnit&) const = default;
};

struct ExtractedText {
  std::vector<TextUnit> units;
  /// The units' texts joined with one line feed between neighbours.
  std::string full_text() const;
};

/// `text` without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

}  // namespace zerav
