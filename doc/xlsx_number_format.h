// Number formats of a workbook, reduced to what a plain reader needs: whether a cell's
// stored number is shown as a number, a date, a time of day, a date with time, or an
// elapsed duration, and the display text that follows from that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zerav {

enum class NumberKind { General, Date, Time, DateTime, Duration };

/// The kind of a built-in format id (those a workbook may use without declaring them).
NumberKind builtin_number_kind(unsigned format_id);

/// The kind of a format code such as "yyyy-mm-dd", "h:mm" or "#,##0.00": date and time
/// tokens count only outside quoted text, escapes and bracketed colours or conditions.
NumberKind number_kind_of_code(std::string_view format_code);

/// The number a cell or cache stores as text ("42", " 1.5E+3 "); nullopt for anything
/// else, infinities and NaN included.
std::optional<double> parse_stored_number(std::string_view stored);

/// `value` as a general format shows it in a plain reader: integers without a fraction,
/// other values in their shortest round-trip form.
std::string format_general_number(double value);

/// Display text of a numeric cell's stored value under a format of `kind`. Dates are ISO
/// ("2024-03-01", "2024-03-01 13:05:00"), times "13:05:00", durations "36:00:00". A
/// stored text that is not a number comes back trimmed as it is; a serial outside the
/// calendar a spreadsheet shows is rendered as a general number.
std::string number_display_text(std::string_view stored, NumberKind kind, bool date1904);

}  // namespace zerav
