// The document the PDF benchmark reads and redacts: text pages as an office program would
// write them, with names and numbers that recur across the pages.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "doc/text_replacer.h"

namespace zerav::bench {

/// `pages` pages of about 40 lines in Flate-compressed content streams: Helvetica with
/// WinAnsiEncoding, and on every fourth page the body in `ttf` embedded as a Type0 font
/// (Identity-H, glyph ids for codes, with a ToUnicode map). An unreadable font file is
/// an error.
std::expected<std::string, std::string> make_text_pdf(std::size_t pages, std::string_view ttf);

/// 50 pairs: originals are names and numbers that recur across the document's pages,
/// replacements of the same shape.
ReplacementMap bench_pairs();

}  // namespace zerav::bench
