// qpdf reading a PDF and writing it unchanged, to memory: the baseline of the redacted copy.
#pragma once

#include <string>
#include <string_view>

namespace zerav::bench {

/// Empty when the library fails.
std::string pdf_plain_copy(std::string_view pdf);

}  // namespace zerav::bench
