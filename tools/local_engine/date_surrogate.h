// Moving a written date to another day of the same year, in the same format.
#pragma once

#include <string>
#include <string_view>

namespace zerav {

/// `original` (a date as the finders accept it: "1987-03-14", "14/03/1987",
/// "March 14th, 1987", "14 Mar 1987", ...) with its month set to `month` (1..12) and
/// its day to `day` (1..28). The year, separators, field widths, month-name style and
/// ordinal suffix stay as written. Where day and month order cannot be told apart
/// (dd/mm or mm/dd), both fields get values up to 12, so the result reads as a real
/// date either way.
std::string shifted_birth_date(std::string_view original, unsigned month, unsigned day);

}  // namespace zerav
