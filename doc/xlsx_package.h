// Package plumbing for the spreadsheet reader: how parts are fetched, how relationships
// lead from one part to another, and how cell references name positions. Debian 12 has
// no maintained C++ reader for spreadsheet packages, so this small reader is our own; it
// reads parts through a callback and never sees the ZIP layer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerav {

/// Reads one part of the package whole, by its entry name ("xl/workbook.xml");
/// nullopt when the package has no such entry, an error when it cannot be read.
using PartReader =
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view entry_name)>;

/// Reads a part that must exist; a missing one is the error "missing part <name>".
std::expected<std::string, std::string> read_required_part(const PartReader& read, std::string_view name);

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // entry name, resolved against the source part; raw for external ones
  bool external = false;

  /// True when the type's last path segment is `kind` ("worksheet", "comments", ...).
  bool is(std::string_view kind) const;
};

/// "xl/worksheets/sheet1.xml" -> "xl/worksheets/_rels/sheet1.xml.rels"; "" (the package
/// itself) -> "_rels/.rels".
std::string relationships_part_name(std::string_view source_part);

/// A relationship target as an entry name: relative to the source part's folder, or from
/// the package root with a leading "/"; "." and ".." segments and %XX escapes resolved.
std::string resolve_target(std::string_view source_part, std::string_view target);

/// The relationships of `source_part`; none when it has no relationships part.
std::expected<std::vector<Relationship>, std::string> read_relationships(const PartReader& read,
                                                                        std::string_view source_part);

/// Parses a relationships part's XML.
std::expected<std::vector<Relationship>, std::string> parse_relationships(std::string_view xml,
                                                                         std::string_view source_part);

/// A cell position counted from 0: "A1" -> {0, 0}, "C3" -> {2, 2}.
struct CellPosition {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

/// "B3" (letters then digits, no "$") -> its position; nullopt when it is not a reference.
/// Up to three letters and row 2147483647 are taken: some programs write sheets larger
/// than the classic grid, and positions are only ever kept sparse.
std::optional<CellPosition> parse_cell_reference(std::string_view reference);

/// A row number ("1" and up, at most 2147483647) counted from 0.
std::optional<std::uint32_t> parse_row_number(std::string_view row);

}  // namespace zerav
