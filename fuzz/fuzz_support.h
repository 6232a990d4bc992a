// What the fuzz targets share: the input as bytes, splitting it into pieces, a check
// that stops the run with a message, and the fixed pairs the document targets redact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "doc/pdf_module.h"
#include "doc/text_replacer.h"

namespace zerav::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The bytes before the first NUL and those after it; nullopt without a NUL.
inline std::optional<std::pair<std::string_view, std::string_view>> split_nul(std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  return std::pair{input.substr(0, nul), input.substr(nul + 1)};
}

/// A broken promise of the code under test: reported like a crash.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

/// The pairs the document targets redact: names the fixtures hide, words the real
/// documents hold, a digit for number cells, markup characters and a non-ASCII letter.
inline const ReplacementMap& pairs() {
  static const ReplacementMap map{
      {"Alice Wong", "Nora Park"}, {"Grace Lin", "Ruth Bell"},   {"+1 555 0100", "+1 555 0199"},
      {"Irene Adler", "Jane Roe"}, {"5551234", "5550000"},       {"Dana Kim", "Lee Hall"},
      {"Smith & Wesson", "Jones & Co"}, {"Priya Rao", "Anna Berg"}, {"Hello", "Howdy"},
      {"the", "THE"},              {"Test", "Quiz"},             {"7", "8"},
      {"<a>", "\"b\""},            {"é", "e"},
  };
  return map;
}

/// Opens the PDF module once, before the first input, and stops the run when it cannot:
/// without it every PDF would only meet "PDF support is not installed".
inline void require_pdf_module() {
  if (auto module = open_pdf_module(pdf_module_paths()); !module) {
    std::fprintf(stderr, "fuzz: %s (looked beside the program and in the build)\n", module.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace zerav::fuzz
