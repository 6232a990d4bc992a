// Tells which kind of document a file holds, from its bytes alone.
#pragma once

#include <expected>
#include <string_view>

#include "doc/error.h"

namespace zerav {

enum class DocumentFormat { Pdf, Docx, Xlsx, Pptx };

/// "%PDF-" at the start is a PDF. "PK" at the start is a ZIP archive, whose first entry
/// (central directory order) under "word/", "xl/" or "ppt/" decides Word, Excel or
/// PowerPoint. Anything else is UnsupportedFormat: "empty input", "unrecognized magic
/// bytes", "invalid ZIP archive: <cause>", "ZIP archive does not contain Word, Excel, or
/// PowerPoint content".
std::expected<DocumentFormat, DocError> detect_format(std::string_view bytes);

}  // namespace zerav
