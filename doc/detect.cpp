#include "doc/detect.h"

#include <optional>

#include "doc/zip_reader.h"

namespace zerav {
namespace {

// Office packages keep each application's parts under a folder of its own. Names compare
// byte for byte: "Word/" is not Word content.
std::optional<DocumentFormat> format_of_entry(std::string_view name) {
  if (name.starts_with("word/")) return DocumentFormat::Docx;
  if (name.starts_with("xl/")) return DocumentFormat::Xlsx;
  if (name.starts_with("ppt/")) return DocumentFormat::Pptx;
  return std::nullopt;
}

std::expected<DocumentFormat, DocError> detect_office_format(std::string_view bytes) {
  const auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected(DocError::unsupported_format("invalid ZIP archive: " + archive.error()));
  // Names come from the central directory that open() has already checked: listing
  // them cannot fail.
  for (const ZipEntry& entry : archive->entries()) {
    if (auto format = format_of_entry(entry.name)) return *format;
  }
  return std::unexpected(
      DocError::unsupported_format("ZIP archive does not contain Word, Excel, or PowerPoint content"));
}

}  // namespace

std::expected<DocumentFormat, DocError> detect_format(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(DocError::unsupported_format("empty input"));
  if (bytes.size() >= 5 && bytes.starts_with("%PDF-")) return DocumentFormat::Pdf;
  if (bytes.size() >= 4 && bytes.starts_with("PK")) return detect_office_format(bytes);
  return std::unexpected(DocError::unsupported_format("unrecognized magic bytes"));
}

}  // namespace zerav
