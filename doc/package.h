// What the entry points share for Office packages: reading parts out of an archive as
// text, and telling which entries hold a package of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "doc/detect.h"
#include "doc/xlsx_package.h"
#include "doc/zip_reader.h"

namespace zerav {

/// Office packages inside packages (an embedded workbook, say) are read to this depth.
inline constexpr int kMaxEmbeddingDepth = 3;

/// Entry `index` as UTF-8 text: the reader's error, or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_entry(ZipArchive& archive, std::size_t index);

/// A PartReader over `archive`, which must outlive it.
PartReader archive_part_reader(ZipArchive& archive);

/// The Office kind of `bytes` when they hold a package we read, else nullopt.
std::optional<DocumentFormat> embedded_package_format(std::string_view bytes);
/// Why an embedded part that starts as a ZIP archive does not open as one; nullopt when
/// it opens or is no archive. Such a part cannot be read, so it cannot be cleaned.
std::optional<DocError> unreadable_embedded_archive(std::string_view bytes);

/// True for an entry whose content is XML markup (by its name).
bool is_xml_entry(std::string_view name);

}  // namespace zerav
