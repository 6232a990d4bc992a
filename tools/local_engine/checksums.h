// Check digits of the number formats that the engine recognises and imitates.
#pragma once

#include <string_view>

namespace zerav {

/// Luhn check over the ASCII digits of `digits` (other bytes are skipped).
bool luhn_valid(std::string_view digits);

/// The Luhn check digit ('0'..'9') that completes `payload` (digits only).
char luhn_check_digit(std::string_view payload);

/// Remainder modulo 97 of an IBAN read the ISO 13616 way: the first four characters
/// moved to the end, letters as 10..35. Spaces are skipped; any other byte that is
/// not an ASCII digit or upper-case letter gives -1.
int iban_mod97(std::string_view iban);

/// True when `iban` (spaces allowed) has a valid check: remainder 1.
inline bool iban_valid(std::string_view iban) { return iban_mod97(iban) == 1; }

}  // namespace zerav
