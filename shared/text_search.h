// Substring search that stays linear whatever the input: one pattern (KMP), or many
// patterns over one text in a shared scan, each with its own non-overlapping result.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zerav {

/// True when `needle` occurs in `haystack`; linear even for repetitive input.
bool contains(std::string_view haystack, std::string_view needle);

/// For each pattern, the starts of its occurrences in `text` found left to right
/// without overlap (after a match at p the search goes on at p + size), as a separate
/// search per pattern would find them; patterns of similar length share one pass over
/// the text. An empty pattern has no occurrences. Linear in the text per pattern even
/// for repetitive input.
std::vector<std::vector<std::uint64_t>> find_non_overlapping(std::string_view text,
                                                             std::span<const std::string_view> patterns);


}  // namespace zerav
