// Byte encodings of PDF text: the base encodings of simple fonts, the glyph names that
// /Differences assigns to codes, and text strings outside content streams (document
// information, annotations, outlines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerav {

enum class PdfBaseEncoding { kStandard, kWinAnsi, kMacRoman, kPdfDoc };

/// The encoding an /Encoding or /BaseEncoding name stands for; nullopt for any other
/// name, MacExpertEncoding included (its small capitals and figures have no plain text).
std::optional<PdfBaseEncoding> pdf_base_encoding(std::string_view name);

/// The character `code` stands for in `encoding`; 0 where the encoding leaves it undefined.
char32_t pdf_encoding_char(PdfBaseEncoding encoding, std::uint8_t code);

/// The text a glyph name stands for: a standard name ("Aacute", "fi", "Euro"),
/// "uniXXXX" (one or more groups of four hex digits), "uXXXX" to "uXXXXXX", or
/// components joined by "_" ("f_f_i"); a suffix from the first "." on ("a.sc") is
/// ignored. Empty when the name says nothing about its text ("g42", ".notdef").
std::u32string pdf_glyph_name_text(std::string_view name);
/// The standard glyph name of `c` ("A", "eacute", "fi"), as the base encodings name the
/// glyph of their code for it; empty when the list above has none.
std::string_view pdf_standard_glyph_name(char32_t c);

/// A text string as UTF-8: UTF-16BE after the bytes FE FF (language escapes dropped),
/// UTF-8 after EF BB BF, else PDFDocEncoding. What cannot be read becomes U+FFFD.
std::string pdf_text_string_to_utf8(std::string_view bytes);
/// The bytes of a text string holding `utf8`: PDFDocEncoding when every character has a
/// byte there and the result cannot be mistaken for one with a byte order mark, else
/// FE FF and UTF-16BE.
std::string utf8_to_pdf_text_string(std::string_view utf8);

}  // namespace zerav
