// Text extraction: a document's text in pieces (units), each named by where it came from.
#pragma once

#include <expected>
#include <string_view>

#include "doc/detect.h"
#include "doc/error.h"
#include "doc/text_unit.h"

namespace zerav {

/// The document's text units in reading order, at least one:
/// - DOCX: "para_<n>" per paragraph of the body with text (n counts every closed
///   paragraph from 0);
/// - XLSX: "<sheet>_R<row>_C<column>" per cell with a value;
/// - PPTX: the slide's entry name per text element, slides in archive order;
/// then units for every other text a reader of the file sees: headers, footers, notes,
/// comments, tracked deletions, text boxes, charts, diagrams, document properties,
/// external link targets, and Office packages embedded in the file.
/// NoText when nothing is found.
std::expected<ExtractedText, DocError> extract_text(std::string_view bytes, DocumentFormat format);

}  // namespace zerav
