/*
 * Turns a document's bytes into text units: first the main text by a rule for its format, then,
 * for Office files, whatever else the package holds. extract_text() calls extract_from() at depth
 * 0, which picks the reader for the format. The Office readers open the archive, read their own
 * parts and finish with other_parts(), which calls extract_from() again for embedded packages, one
 * level deeper. A failure at any level ends the whole extraction, except that an embedded package
 * without text is passed over.
 */
#include "doc/extract.h"

#include <utility>
#include <vector>

#include "doc/office_parts.h"
#include "doc/package.h"
#include "doc/pdf_module.h"
#include "doc/xlsx_reader.h"
#include "shared/json_reader.h"  // ZERAV_TRY

namespace zerav {
namespace {

using Units = std::vector<TextUnit>;
using Extracted = std::expected<Units, DocError>;

constexpr std::string_view kBody = "word/document.xml";

DocError parse_error(std::string_view prefix, std::string_view cause) {
  return DocError::parse(std::string(prefix) + std::string(cause));
}

void append(Units& to, Units more) {
  for (auto& unit : more) to.push_back(std::move(unit));
}

// The parts every package kind may carry: properties, custom XML, relationships.
bool is_common_text_part(std::string_view name) {
  // Takes the Word rule and removes Word's own folder from it, so "word/header1.xml" is refused
  // here whatever that rule says.
  return is_text_part(name, DocumentFormat::Docx) && !name.starts_with("word/");
}

Extracted extract_from(std::string_view bytes, DocumentFormat format, int depth);

// The other text parts of the package, in archive order, and the Office packages
// embedded in it; `skip` tells the parts already read by their own rule.
template <typename Skip>
Extracted other_parts(ZipArchive& archive, DocumentFormat format, Skip skip, int depth) {
  Units units;
  // Looked up in the package as well, so that a property part is_text_part() does not accept by
  // name is still read.
  const auto properties = package_property_parts(archive);
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    const std::string& name = archive.entries()[i].name;
    if (skip(name)) continue;
    // XLSX takes the narrower test because its caller's `skip` rejects nothing.
    const bool text_part = (format == DocumentFormat::Xlsx ? is_common_text_part(name) : is_text_part(name, format)) ||
                           properties.contains(name);
    if (text_part) {
      auto xml = read_text_entry(archive, i);
      if (!xml) return std::unexpected(parse_error("failed to read " + name + ": ", xml.error()));
      auto found = part_units(*xml, name);
      if (!found) return std::unexpected(parse_error("XML parse error in " + name + ": ", found.error()));
      append(units, std::move(*found));
      continue;
    }
    if (is_xml_entry(name) || name.find("embeddings/") == std::string::npos) continue;
    auto content = archive.read(i);
    if (!content) return std::unexpected(parse_error("failed to read " + name + ": ", content.error()));
    const auto inner = embedded_package_format(*content);
    // Has to come before the `!inner` test, which would silently skip a damaged archive whose
    // format could not be told.
    if (auto unreadable = unreadable_embedded_archive(*content)) {
      return std::unexpected(parse_error("failed to read embedded package " + name + ": ", unreadable->display()));
    }
    if (!inner) continue;
    // An error rather than a skip, so text is not left out unnoticed. With a limit of 2, packages
    // at depths 1 and 2 are read and one found inside depth 2 is refused.
    if (depth >= kMaxEmbeddingDepth) return std::unexpected(parse_error("packages nested too deeply at ", name));
    auto nested = extract_from(*content, *inner, depth + 1);
    if (!nested) {
      if (nested.error().kind == DocError::Kind::NoText) continue;
      // The inner kind survives only as text: an Encrypted error inside an embedded package
      // reaches the caller as Parse.
      return std::unexpected(parse_error("failed to read embedded package " + name + ": ", nested.error().display()));
    }
    // The entry name in front keeps ids apart between packages: "para_0" from
    // "word/embeddings/a.docx" becomes "word/embeddings/a.docx/para_0", and deeper levels add a
    // prefix each.
    for (auto& unit : *nested) units.push_back({name + "/" + unit.id, std::move(unit.text)});
  }
  return units;
}

Extracted docx_units(std::string_view bytes, int depth) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected(parse_error("DOCX ZIP error: ", archive.error()));
  const auto index = archive->find(kBody);
  if (!index) return std::unexpected(parse_error("missing word/document.xml: ", "file not found in archive"));
  auto xml = read_text_entry(*archive, *index);
  if (!xml) return std::unexpected(parse_error("failed to read document.xml: ", xml.error()));
  auto units = docx_body_units(*xml);
  if (!units) return std::unexpected(parse_error("DOCX XML parse error: ", units.error()));
  // Gets the body units already found along with the same XML; its own units go after the
  // paragraphs.
  auto missed = extra_units(*xml, kBody, *units);
  if (!missed) return std::unexpected(parse_error("DOCX XML parse error: ", missed.error()));
  append(*units, std::move(*missed));
  ZERAV_TRY(others, other_parts(*archive, DocumentFormat::Docx, [](std::string_view n) { return n == kBody; }, depth));
  append(*units, std::move(others));
  // *units is an lvalue, so without the move the whole vector would be copied into the result.
  return std::move(*units);
}

// Also the `skip` rule for other_parts(), so a slide is not read twice. "ppt/slides/slide1.xml"
// fits; "ppt/slides/_rels/slide1.xml.rels" does not.
bool is_slide(std::string_view name) { return name.starts_with("ppt/slides/slide") && name.ends_with(".xml"); }

Extracted pptx_units(std::string_view bytes, int depth) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected(parse_error("PPTX ZIP error: ", archive.error()));
  Units units;
  // Held back until the loop ends, so the main text of all slides comes first: slide 1, slide 2,
  // then the extras of 1 and of 2.
  Units missed;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const std::string name = archive->entries()[i].name;
    if (!is_slide(name)) continue;
    auto xml = read_text_entry(*archive, i);
    if (!xml) return std::unexpected(parse_error("failed to read " + name + ": ", xml.error()));
    auto slide = pptx_slide_units(*xml, name);
    if (!slide) return std::unexpected(parse_error("PPTX XML parse error in " + name + ": ", slide.error()));
    auto extra = extra_units(*xml, name, *slide);
    if (!extra) return std::unexpected(parse_error("PPTX XML parse error in " + name + ": ", extra.error()));
    append(units, std::move(*slide));
    append(missed, std::move(*extra));
  }
  append(units, std::move(missed));
  ZERAV_TRY(others, other_parts(*archive, DocumentFormat::Pptx, is_slide, depth));
  append(units, std::move(others));
  return units;
}

Extracted xlsx_units_of(std::string_view bytes, int depth) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected(parse_error("XLSX parse error: ", archive.error()));
  auto units = xlsx_units(archive_part_reader(*archive));
  if (!units) {
    // A sheet error is already a full sentence and goes out without the prefix. This depends on
    // the wording xlsx_units() uses, so the two texts must change together.
    const bool sheet = units.error().starts_with("failed to read sheet '");
    return std::unexpected(sheet ? DocError::parse(std::move(units).error())
                                 : parse_error("XLSX parse error: ", units.error()));
  }
  ZERAV_TRY(others, other_parts(*archive, DocumentFormat::Xlsx, [](std::string_view) { return false; }, depth));
  append(*units, std::move(others));
  return std::move(*units);
}

Extracted extract_from(std::string_view bytes, DocumentFormat format, int depth) {
  // Starts as a success with no units, so a format value outside the switch ends as NoText.
  Extracted units;
  switch (format) {
    case DocumentFormat::Docx: units = docx_units(bytes, depth); break;
    case DocumentFormat::Xlsx: units = xlsx_units_of(bytes, depth); break;
    case DocumentFormat::Pptx: units = pptx_units(bytes, depth); break;
    case DocumentFormat::Pdf: units = pdf_text_units(bytes); break;
  }
  // Checked at each depth: for an embedded package other_parts() ignores NoText, for the document
  // itself the caller receives it.
  if (units && units->empty()) return std::unexpected(DocError::no_text());
  return units;
}

}  // namespace

std::expected<ExtractedText, DocError> extract_text(std::string_view bytes, DocumentFormat format) {
  ZERAV_TRY(units, extract_from(bytes, format, 0));
  return ExtractedText{std::move(units)};
}

}  // namespace zerav
