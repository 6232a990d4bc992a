// The documents of the demo, made here: a DOCX letter and a PDF statement whose private
// values sit where a plain text search would not find them, and the independent
// readers (Python's zipfile and ElementTree; poppler's pdftotext and qpdf) that check
// the redacted copies.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/client_error.h"

namespace zerav {

enum class DocumentKind { kOffice, kPdf };

struct DemoDocument {
  std::string name;
  DocumentKind kind;
  std::string hiding;  // where its private values are
  std::string bytes;
  std::vector<std::string_view> values;  // every private value in it, each also in the demo prompt
};

std::vector<DemoDocument> demo_documents();

/// What a reader of an Office file sees. kShown: each XML part's paragraphs and
/// external link targets, under the part's name. kEverything: the paragraphs, then
/// every text node and attribute value. An error when the archive or a part is damaged.
enum class OfficeReading { kShown, kEverything };
std::expected<std::string, ClientError> read_office_text(const std::filesystem::path& file, OfficeReading reading);

/// The page text pdftotext reads.
std::expected<std::string, ClientError> read_pdf_text(const std::filesystem::path& file);

/// Runs qpdf --check: an error unless it finds the file sound without warnings.
std::expected<void, ClientError> check_pdf(const std::filesystem::path& file);

}  // namespace zerav
