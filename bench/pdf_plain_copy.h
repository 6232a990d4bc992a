// qpdf reading a PDF and writing it unchanged, to memory: the baseline of the redacted copy.
// It lives in a module of its own (zerav-pdf-plain-copy.so, beside zerav_pdf_bench) that
// only `compare` loads, so that the bench program starts without qpdf, as the daemon does:
// its whole-process runs load the PDF libraries with the PDF module, on the first PDF.
#pragma once

#include <cstddef>

extern "C" {

/// The size of the copy; 0 when the library fails.
std::size_t zerav_pdf_plain_copy(const char* pdf, std::size_t size);

}  // extern "C"

inline constexpr const char* kZeravPdfPlainCopySymbol = "zerav_pdf_plain_copy";
