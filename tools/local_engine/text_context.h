// Byte-level context tests around a match: word boundaries and the cue words that
// turn a look-alike into something that is not the user's private value.
#pragma once

#include <cstddef>
#include <string_view>

namespace zerav {

inline bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/// The byte before `pos`, or '\0' at the start of the text.
inline char byte_before(std::string_view text, std::size_t pos) { return pos == 0 ? '\0' : text[pos - 1]; }
/// The byte at `pos`, or '\0' at the end of the text.
inline char byte_at(std::string_view text, std::size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

/// True when [start, end) is not glued to a letter or digit on either side; bytes of
/// non-ASCII characters count as letters.
bool stands_alone(std::string_view text, std::size_t start, std::size_t end);

/// Like stands_alone, and not joined to more of a name by a hyphen or an apostrophe
/// either: "Lee" does not stand alone in "Lee-Smith" or "Lee'Ann", but does in "Lee's".
bool name_stands_alone(std::string_view text, std::size_t start, std::size_t end);

/// A number labelled as a reference: "order #", "invoice no.", "ref:", "tracking
/// number" and the like stand right before `start` on the same line.
bool follows_reference_cue(std::string_view text, std::size_t start);

/// A dotted number labelled as a version: "version", "ver.", "v", "build",
/// "release", "firmware" stand right before `start`.
bool follows_version_cue(std::string_view text, std::size_t start);

/// The value sits inside double quotes (straight or curly, on one line) that follow
/// "for example", "for instance", "e.g." or "such as": a documentation example, not
/// the user's own data.
bool inside_quoted_example(std::string_view text, std::size_t start, std::size_t end);

}  // namespace zerav
