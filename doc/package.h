// What the entry points share for Office packages: reading parts out of an archive as
// text, and telling which entries hold a package of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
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

/// The property parts (core, extended, custom) that the package's own relationships
/// (_rels/.rels) name, as entry names. Producers may name them otherwise than
/// docProps/core.xml and the like; the fixed names are read whatever this says. Only
/// markup by its name (is_xml_entry) is named: a part under another name is searched
/// byte for byte by the check. Empty when the relationships are missing or do not read.
std::set<std::string, std::less<>> package_property_parts(ZipArchive& archive);

/// True for a part of a workbook that the spreadsheet reader reads: XML under xl/ but
/// the themes, which are DrawingML and are read like any other Office markup.
bool is_workbook_markup(std::string_view name);

/// True for an entry whose content is XML markup (by its name).
bool is_xml_entry(std::string_view name);

}  // namespace zerav
