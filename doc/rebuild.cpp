#include "doc/rebuild.h"

#include <optional>
#include <set>

#include "doc/pdf_module.h"
#include "doc/office_parts.h"
#include "doc/package.h"
#include "doc/xlsx_rewriter.h"
#include "doc/zip_writer.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

using Rebuilt = std::expected<std::string, DocError>;

DocError parse_error(std::string_view prefix, std::string_view cause) {
  return DocError::parse(std::string(prefix) + std::string(cause));
}

// OfficeText: a part that holds text by its kind, which must read; OtherXml: any other
// markup (themes, styles, settings, parts under names of a producer's choosing), which
// the check afterwards reads as well, and whose visible values (a theme's or a style's
// name, say) are rewritten by the same rules when it reads, and copied when it does not.
enum class Rule { Copy, OfficeText, OtherXml, SheetText, MaybePackage };

Rule rule_for(std::string_view name, DocumentFormat format, const std::set<std::string, std::less<>>& properties) {
  if (format == DocumentFormat::Xlsx) {
    if (is_workbook_markup(name)) return Rule::SheetText;
    // Properties, custom XML and relationships are the same in every package kind.
    if (is_text_part(name, DocumentFormat::Docx) && !name.starts_with("word/")) return Rule::OfficeText;
  } else if (is_text_part(name, format)) {
    return Rule::OfficeText;
  }
  if (properties.contains(name)) return Rule::OfficeText;
  if (is_xml_entry(name)) return Rule::OtherXml;
  if (name.find("embeddings/") != std::string_view::npos) return Rule::MaybePackage;
  return Rule::Copy;
}

class PackageRebuild {
 public:
  explicit PackageRebuild(const TextReplacer& replacer) : replacer_(replacer) {}

  Rebuilt run(std::string_view bytes, DocumentFormat format, int depth) {
    auto archive = ZipArchive::open(bytes);
    if (!archive) return std::unexpected(parse_error("ZIP read error: ", archive.error()));
    std::optional<XlsxStyles> styles;
    if (format == DocumentFormat::Xlsx) {
      auto loaded = load_xlsx_styles(archive_part_reader(*archive));
      if (!loaded) return std::unexpected(parse_error("failed to read the workbook's styles: ", loaded.error()));
      styles = std::move(*loaded);
    }
    const auto properties = package_property_parts(*archive);
    ZipWriter writer;
    writer.reserve(bytes.size() + bytes.size() / 16);
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      const Rule rule = rule_for(archive->entries()[i].name, format, properties);
      if (auto copied = copy_entry(*archive, i, rule, styles, depth, writer); !copied) {
        return std::unexpected(std::move(copied).error());
      }
    }
    return writer.finish();
  }

 private:
  // An entry that stays as it was keeps its compressed bytes: the copy is exact and the
  // content need not be inflated and deflated again. The check after the rebuild reads
  // every entry whole, so nothing copied goes unread.
  std::expected<void, DocError> copy_entry(ZipArchive& archive, std::size_t i, Rule rule,
                                           const std::optional<XlsxStyles>& styles, int depth, ZipWriter& writer) {
    const ZipEntry& entry = archive.entries()[i];
    std::optional<std::string> changed;
    if (rule != Rule::Copy || entry.is_encrypted()) {
      auto content = archive.read(i);
      if (!content) return std::unexpected(parse_error("failed to read '" + entry.name + "': ", content.error()));
      auto rewritten = rewrite(entry.name, *content, rule, styles, depth);
      if (!rewritten) return std::unexpected(std::move(rewritten).error());
      changed = std::move(*rewritten);
    }
    auto added = changed ? writer.add(entry.name, *changed, entry.method)
                         : writer.add_compressed(entry.name, archive.compressed_data(i), entry.method, entry.crc32,
                                                 entry.uncompressed_size);
    if (!added) return std::unexpected(parse_error("failed to write ZIP entry '" + entry.name + "': ", added.error()));
    return {};
  }

  // The new content of an entry, or nullopt when it stays as it is.
  std::expected<std::optional<std::string>, DocError> rewrite(const std::string& name, const std::string& content,
                                                             Rule rule, const std::optional<XlsxStyles>& styles,
                                                             int depth) {
    if (rule == Rule::Copy) return std::nullopt;
    if (rule == Rule::MaybePackage) {
      const auto inner = embedded_package_format(content);
      if (!inner) return std::nullopt;
      if (depth >= kMaxEmbeddingDepth) return std::unexpected(parse_error("packages nested too deeply at ", name));
      auto rebuilt = run(content, *inner, depth + 1);
      if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
      return std::move(*rebuilt);
    }
    const bool lenient = rule == Rule::OtherXml;
    if (!is_valid_utf8(content)) {
      if (lenient) return std::nullopt;
      return std::unexpected(parse_error("failed to read '" + name + "': ", "stream did not contain valid UTF-8"));
    }
    std::size_t replaced = 0;
    auto rewritten = rule == Rule::SheetText ? rewrite_xlsx_part(name, content, replacer_, *styles, replaced)
                                             : rewrite_xml_part(content, replacer_, replaced);
    if (!rewritten && lenient) return std::nullopt;  // searched byte for byte by the check
    if (!rewritten) return std::unexpected(parse_error("failed to rewrite '" + name + "': ", rewritten.error()));
    if (replaced == 0) return std::nullopt;  // byte for byte the same
    return std::move(*rewritten);
  }

  const TextReplacer& replacer_;
};

}  // namespace

std::expected<std::string, DocError> rebuild_file(std::string_view bytes, DocumentFormat format,
                                                  const ReplacementMap& map) {
  if (map.empty()) return std::string(bytes);
  if (format == DocumentFormat::Pdf) return pdf_redacted_copy(bytes, map);
  const TextReplacer replacer(map);
  return PackageRebuild(replacer).run(bytes, format, 0);
}

}  // namespace zerav
