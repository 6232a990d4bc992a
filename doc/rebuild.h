// Writes the redacted copy of a document: the same kind of file, with every original of
// the map replaced where a reader would see it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "doc/detect.h"
#include "doc/error.h"
#include "doc/text_replacer.h"

namespace zerav {

/// The new file's bytes. An empty map gives an unchanged copy. Office packages keep
/// their entries' order, names and compression methods; the text parts are rewritten on
/// the text a reader sees (matches may run across runs; replacements are escaped), and
/// embedded Office packages are rebuilt the same way. A PDF is written anew whole, its
/// shown text rewritten through its fonts (pdf_module.h). Errors are Parse errors, and
/// Encrypted for an encrypted PDF.
std::expected<std::string, DocError> rebuild_file(std::string_view bytes, DocumentFormat format,
                                                  const ReplacementMap& map);

}  // namespace zerav
