#include "doc/package.h"

#include "shared/utf8.h"

namespace zerav {

std::expected<std::string, std::string> read_text_entry(ZipArchive& archive, std::size_t index) {
  auto bytes = archive.read(index);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

PartReader archive_part_reader(ZipArchive& archive) {
  return [&archive](std::string_view name) -> std::expected<std::optional<std::string>, std::string> {
    const auto index = archive.find(name);
    if (!index) return std::optional<std::string>();
    auto text = read_text_entry(archive, *index);
    if (!text) return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
  };
}

std::optional<DocumentFormat> embedded_package_format(std::string_view bytes) {
  if (!bytes.starts_with("PK")) return std::nullopt;
  const auto format = detect_format(bytes);
  if (!format || *format == DocumentFormat::Pdf) return std::nullopt;
  return *format;
}

std::optional<DocError> unreadable_embedded_archive(std::string_view bytes) {
  if (!bytes.starts_with("PK\x03\x04")) return std::nullopt;
  if (auto archive = ZipArchive::open(bytes); !archive) {
    return DocError::unsupported_format("invalid ZIP archive: " + archive.error());
  }
  return std::nullopt;
}

bool is_xml_entry(std::string_view name) {
  return name.ends_with(".xml") || name.ends_with(".rels") || name.ends_with(".vml");
}

}  // namespace zerav
