// PDF reading for the rest of the document library. The libraries that read PDF files
// live in a module of their own (zerav-pdf.so, pdf_document.h), opened on the first PDF,
// because linking them into the daemon would slow every start several times over and
// most daemons never see a PDF.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doc/error.h"
#include "doc/pdf_document.h"
#include "doc/text_replacer.h"
#include "doc/text_unit.h"

namespace zerav {

/// The units of a PDF in reading order: "page_<n>" per page with text (n from 1), then
/// "annot_<page>_<n>" (annotation contents; "_title" for the author of a markup
/// annotation), "field_<n>" (form field values; "_<k>" per chosen option, "_alt" for the
/// alternative name), "outline_<n>", "info_<Key>" and "xmp". Empty when the file has no
/// text. Errors: Encrypted "PDF is encrypted"; Parse "PDF parse error: ..." for a file
/// that cannot be read or passes a limit (20,000 pages, 64 MiB of text, 256 MiB of page
/// content, 100,000 annotations, form fields or outline items) or whose page text takes
/// too long to read (pdf_text_process.h), and "PDF parse error: PDF support is not
/// installed" when the module or the page-text reader cannot be loaded.
std::expected<std::vector<TextUnit>, DocError> pdf_text_units(std::string_view bytes);

/// The redacted copy of a PDF: a complete new file (no earlier revision survives) in which
/// the originals are replaced in the pages' shown text, Form XObjects and appearance
/// streams (matched on the text as shown, white space collapsed), annotation contents,
/// form field values, outline titles, the document information and the XMP metadata.
/// Content that cannot be decoded or parsed is left as it is. Errors as pdf_text_units.
std::expected<std::string, DocError> pdf_redacted_copy(std::string_view bytes, const ReplacementMap& map);

/// The originals of `map` that a PDF held inside another document holds: in its bytes as
/// text, in what a reader sees of it (white space collapsed), and in its attached files,
/// searched inside as the rebuild searches them. `nesting` counts the documents it lies
/// in, so that documents inside each other are searched to a bounded depth. Incomplete
/// when it or a file in it cannot be searched; Parse when the module cannot be loaded.
std::expected<std::set<std::string>, DocError> pdf_originals(std::string_view bytes, const ReplacementMap& map,
                                                             int nesting);

/// Where the module is looked for, in order: beside the running program, then where the
/// build wrote it.
std::vector<std::string> pdf_module_paths();

/// The first of `paths` that opens and carries this build's module version. A file that
/// is missing, is not a module or is of another version counts as not installed.
std::expected<const ZeravPdfModule*, DocError> open_pdf_module(const std::vector<std::string>& paths);

}  // namespace zerav
