/*
 * Finds and reads the parts of an Office package that its callers treat as text, and classifies
 * entries by name or by first bytes. Each text read goes through read_text_entry, which turns a
 * failed read or invalid UTF-8 into an error; package_property_parts turns that error into an
 * empty set, while the part reader passes it on.
 */
#include "doc/package.h"

#include <algorithm>

#include "doc/xml_events.h"
#include "shared/utf8.h"

namespace zerav {

namespace {

// The relationship types of the property parts end so, in both the transitional and
// the strict vocabularies.
constexpr std::string_view kPropertyTypes[] = {"/core-properties", "/extended-properties", "/custom-properties"};

// Collects targets while walk_xml drives it; the names are taken out only after the whole walk has
// succeeded.
class PropertyTargets : public XmlVisitor {
 public:
  std::set<std::string, std::less<>> names;

  void on_start(const XmlStart& start) override {
    if (start.local != "Relationship") return;
    std::string_view type, target, mode;
    for (const XmlAttribute& a : start.attributes) {
      if (a.local == "Type") type = a.value;
      if (a.local == "Target") target = a.value;
      if (a.local == "TargetMode") mode = a.value;
    }
    if (mode == "External" || target.empty()) return;
    if (!std::ranges::any_of(kPropertyTypes, [&](std::string_view t) { return type.ends_with(t); })) return;
    // The package's relationships are relative to its root.
    while (target.starts_with('/')) target.remove_prefix(1);
    // By now `/docProps/app0.xml` has become `docProps/app0.xml`, the form in which entries are
    // looked up.
    if (is_xml_entry(target)) names.emplace(target);
  }
};

}  // namespace

std::set<std::string, std::less<>> package_property_parts(ZipArchive& archive) {
  const auto index = archive.find("_rels/.rels");
  if (!index) return {};
  auto xml = read_text_entry(archive, *index);
  if (!xml) return {};
  PropertyTargets targets;
  if (!walk_xml(*xml, targets)) return {};
  return std::move(targets.names);
}

std::expected<std::string, std::string> read_text_entry(ZipArchive& archive, std::size_t index) {
  auto bytes = archive.read(index);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

PartReader archive_part_reader(ZipArchive& archive) {
  return [&archive](std::string_view name) -> std::expected<std::optional<std::string>, std::string> {
    const auto index = archive.find(name);
    // A missing part is a success holding an empty optional; the error is kept for a part that
    // exists but does not read.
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
  // Four signature bytes are asked for, so a part that merely begins with the letters PK is not
  // reported as a broken archive.
  if (!bytes.starts_with("PK\x03\x04")) return std::nullopt;
  if (auto archive = ZipArchive::open(bytes); !archive) {
    return DocError::unsupported_format("invalid ZIP archive: " + archive.error());
  }
  return std::nullopt;
}

// The `.xml` ending also leaves out relationship parts such as `xl/_rels/workbook.xml.rels`.
bool is_workbook_markup(std::string_view name) {
  return name.starts_with("xl/") && name.ends_with(".xml") && !name.starts_with("xl/theme/");
}

bool is_xml_entry(std::string_view name) {
  return name.ends_with(".xml") || name.ends_with(".rels") || name.ends_with(".vml");
}

}  // namespace zerav
