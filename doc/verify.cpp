#include "doc/verify.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "doc/office_parts.h"
#include "doc/ole_compound.h"
#include "doc/package.h"
#include "doc/pdf_content.h"
#include "doc/pdf_module.h"
#include "doc/xlsx_rewriter.h"

namespace zerav {
namespace {

// Parts named in the message at most; the rest are counted.
constexpr std::size_t kPartsNamed = 8;

// Finds originals that a reader still sees, outside the replacements written.
class LeftoverSearch {
 public:
  // Programs that store text as UTF-16 (OLE objects, EMF pictures) write it low byte
  // first; a PDF's text is searched as its pages show it, white space collapsed.
  LeftoverSearch(const ReplacementMap& map, Spelling spelling)
      : originals_(spelled_keys(map, spelling)), replacements_(spelled_keys(map, spelling, true)) {}

  const TextReplacer& originals() const { return originals_; }

  /// Adds the originals seen in `text` to `found`; true when there was one. `spaced`
  /// matches any run of white space with any other, as the Office rewrite does.
  bool scan(std::string_view text, std::set<std::string>& found, bool spaced = false) const {
    const auto hits = spaced ? originals_.find_all_spaced(text) : originals_.find_all(text);
    if (hits.empty()) return false;
    const auto written = spaced ? replacements_.find_all_spaced(text) : replacements_.find_all(text);
    bool any = false;
    for (const auto& hit : hits) {
      bool inside = false;
      for (const auto& r : written) inside = inside || (r.begin <= hit.begin && hit.end <= r.end);
      if (inside) continue;
      found.emplace(hit.replacement);  // the search maps each key to its original
      any = true;
    }
    return any;
  }

 private:
  TextReplacer originals_;
  TextReplacer replacements_;
};

class Verifier {
 public:
  // `nesting` counts the documents the checked one lies in.
  Verifier(const ReplacementMap& map, int nesting)
      : map_(map), nesting_(nesting), narrow_(map, Spelling::kUtf8), wide_(map, Spelling::kUtf16Le) {}

  std::expected<void, DocError> check_package(std::string_view bytes, DocumentFormat format,
                                              const std::string& prefix, int depth) {
    auto archive = ZipArchive::open(bytes);
    if (!archive) return std::unexpected(DocError::parse("the redacted file does not open: " + archive.error()));
    std::optional<XlsxStyles> styles;
    if (format == DocumentFormat::Xlsx) {
      auto loaded = load_xlsx_styles(archive_part_reader(*archive));
      if (!loaded) return std::unexpected(DocError::parse("the redacted file does not open: " + loaded.error()));
      styles = std::move(*loaded);
    }
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      const std::string& name = archive->entries()[i].name;
      auto content = archive->read(i);
      if (!content) return std::unexpected(DocError::parse("the redacted file does not open: " + content.error()));
      auto checked = check_part(prefix + name, name, *content, format, styles, depth);
      if (!checked) return checked;
    }
    return {};
  }

  // A PDF's text is read as a reader shows it, with white space collapsed: a reader
  // breaks lines inside a name where the page does.
  std::expected<void, DocError> check_pdf(std::string_view bytes) {
    auto units = pdf_text_units(bytes);
    if (!units) return std::unexpected(DocError::parse("the redacted file does not open: " + units.error().message));
    const LeftoverSearch shown(map_, Spelling::kCollapsed);
    for (const TextUnit& unit : *units) note(unit.id, shown.scan(collapse_white_space(unit.text), found_));
    return {};
  }

  std::expected<void, DocError> check(std::string_view bytes, DocumentFormat format) {
    return format == DocumentFormat::Pdf ? check_pdf(bytes) : check_package(bytes, format, "", 0);
  }

  const std::set<std::string>& found() const { return found_; }

  // The error when an embedded file could not be read to be searched.
  std::optional<DocError> unsearched() const {
    if (unsearched_.empty()) return std::nullopt;
    return DocError::incomplete("an embedded file cannot be read to be searched: " + unsearched_.front());
  }

  std::expected<void, DocError> verdict() const {
    if (found_.empty() && !unsearched_.empty()) return std::unexpected(*unsearched());
    if (found_.empty()) return {};
    std::string parts;
    for (std::size_t i = 0; i < parts_.size() && i < kPartsNamed; ++i) parts += (i ? ", " : "") + parts_[i];
    if (parts_.size() > kPartsNamed) parts += fmt::format(" and {} more parts", parts_.size() - kPartsNamed);
    const std::size_t n = found_.size();
    return std::unexpected(DocError::incomplete(
        fmt::format("{} {} {} in {}", n, n == 1 ? "value" : "values", n == 1 ? "remains" : "remain", parts)));
  }

 private:
  std::expected<void, DocError> check_part(const std::string& label, const std::string& name,
                                           std::string_view content, DocumentFormat format,
                                           const std::optional<XlsxStyles>& styles, int depth) {
    if (format == DocumentFormat::Xlsx && is_workbook_markup(name)) {
      // Kept apart until the part has been read whole: one that does not parse is searched
      // byte for byte instead.
      std::set<std::string> found;
      bool seen = false;
      const auto look = [&](std::string_view text, bool whole) {
        seen = (whole ? whole_value_seen(text, found) : narrow_.scan(text, found)) || seen;
      };
      if (read_xlsx_visible_strings(name, content, *styles, look, &narrow_.originals())) {
        found_.merge(found);
        note(label, seen);
        return {};
      }
    } else if (is_xml_entry(name)) {
      if (auto texts = visible_strings(content)) {
        bool seen = false;
        for (const auto& t : *texts) seen = narrow_.scan(t, found_, true) || seen;
        note(label, seen);
        return {};
      }
    }
    if (const auto inner = embedded_package_format(content); inner && depth < kMaxEmbeddingDepth) {
      return check_package(content, *inner, label + "/", depth + 1);
    }
    // A PDF compresses its text, and an embedded object's container scatters its streams
    // over sectors: both are opened, and one that cannot be is not searched enough.
    const bool pdf = content.starts_with("%PDF-");
    if ((pdf || is_ole_compound(content)) && depth >= kMaxEmbeddingDepth) {
      unsearched_.push_back(label);
    } else if (pdf && ++pdfs_opened_ > kMaxPdfsOpened) {
      unsearched_.push_back(label);
    } else if (pdf) {
      check_embedded_pdf(label, content, depth);
    } else if (is_ole_compound(content)) {
      check_compound(label, content, format, styles, depth);
    }
    // Anything else, markup that does not parse included, is searched byte for byte.
    const bool seen = narrow_.scan(content, found_);
    note(label, wide_.scan(content, found_) || seen);
    return {};
  }

  // An embedded PDF is copied as it is: it is searched as an attached file is, by what
  // a reader sees of it and by its own attached files.
  void check_embedded_pdf(const std::string& label, std::string_view bytes, int depth) {
    auto left = pdf_originals(bytes, map_, nesting_ + depth + 1);
    if (!left) {
      unsearched_.push_back(label);
      return;
    }
    note(label, !left->empty());
    found_.merge(*left);
  }

  // Each stream of an embedded object is checked as a part of its own; a packaged
  // file (Ole10Native) by the file it wraps.
  void check_compound(const std::string& label, std::string_view content, DocumentFormat format,
                      const std::optional<XlsxStyles>& styles, int depth) {
    auto streams = read_ole_streams(content);
    if (!streams) {
      unsearched_.push_back(label);
      return;
    }
    for (const OleStream& stream : *streams) {
      const std::string part = label + "/" + stream.name;
      if (auto checked = check_part(part, stream.name, ole_stream_content(stream), format, styles, depth + 1); !checked) {
        unsearched_.push_back(part);
      }
    }
  }

  bool whole_value_seen(std::string_view text, std::set<std::string>& found) const {
    const auto it = map_.find(text);
    if (it == map_.end()) return false;
    found.insert(it->first);
    return true;
  }

  // A part searched two ways is named once.
  void note(const std::string& label, bool seen) {
    if (seen && (parts_.empty() || parts_.back() != label)) parts_.push_back(label);
  }

  // Each PDF's page text is read by a program started for it, some 20 ms each: many small
  // PDFs in one document would hold the copy for minutes, so past this many the rest
  // cannot be searched.
  static constexpr std::size_t kMaxPdfsOpened = 64;

  const ReplacementMap& map_;
  int nesting_;
  std::size_t pdfs_opened_ = 0;
  LeftoverSearch narrow_;
  LeftoverSearch wide_;
  std::set<std::string> found_;
  std::vector<std::string> unsearched_;
  std::vector<std::string> parts_;
};

}  // namespace

std::expected<void, DocError> verify_redacted(std::string_view output, DocumentFormat format,
                                              const ReplacementMap& map) {
  if (map.empty()) return {};
  Verifier verifier(map, 0);
  if (auto checked = verifier.check(output, format); !checked) return checked;
  return verifier.verdict();
}

std::expected<std::set<std::string>, DocError> originals_left(std::string_view document, DocumentFormat format,
                                                              const ReplacementMap& map, int nesting) {
  if (map.empty()) return {};
  Verifier verifier(map, nesting);
  if (auto checked = verifier.check(document, format); !checked) return std::unexpected(std::move(checked).error());
  if (auto unsearched = verifier.unsearched()) return std::unexpected(std::move(*unsearched));
  return verifier.found();
}

}  // namespace zerav
