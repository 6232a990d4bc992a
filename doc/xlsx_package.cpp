/*
 * Turns relationship parts into lists of entry names, and cell references into zero-based
 * positions. read_relationships derives the name of the .rels part, fetches it through the
 * callback and hands the XML to parse_relationships, whose collector resolves internal targets
 * against the source part. Read and parse failures travel up as strings that gain the part's name
 * on the way, while malformed references give nullopt. No state is kept between calls.
 */
#include "doc/xlsx_package.h"

#include <charconv>

#include <fmt/format.h>

#include "doc/xml_events.h"
#include "shared/hex.h"

namespace zerav {
namespace {

constexpr std::uint32_t kMaxRowNumber = 2147483647;

// An absent attribute and an empty one look the same to the caller: both give an empty view.
std::string_view attribute(const XmlStart& start, std::string_view name) {
  for (const XmlAttribute& a : start.attributes) {
    if (a.name == name) return a.value;
  }
  return {};
}

// Keeps only a view of the source part's name, so that name must outlive the walk.
class RelationshipCollector : public XmlVisitor {
 public:
  explicit RelationshipCollector(std::string_view source_part) : source_part_(source_part) {}

  void on_start(const XmlStart& start) override {
    if (start.local != "Relationship") return;
    Relationship r;
    r.id = attribute(start, "Id");
    r.type = attribute(start, "Type");
    // Without a TargetMode the comparison is with an empty view, so the relationship counts as
    // internal.
    r.external = attribute(start, "TargetMode") == "External";
    const std::string_view target = attribute(start, "Target");
    r.target = r.external ? std::string(target) : resolve_target(source_part_, target);
    relationships.push_back(std::move(r));
  }

  std::vector<Relationship> relationships;

 private:
  std::string_view source_part_;
};

// Decodes in a single pass, so "%2520" becomes "%20" and not a space. A percent sign without two
// hex digits after it is copied as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : part.substr(0, slash);
}

}  // namespace

std::expected<std::string, std::string> read_required_part(const PartReader& read, std::string_view name) {
  auto part = read(name);
  if (!part) return std::unexpected(fmt::format("{}: {}", name, part.error()));
  if (!*part) return std::unexpected(fmt::format("missing part {}", name));
  // Two layers are unwrapped here, the expected and the optional; both were checked above.
  return std::move(**part);
}

bool Relationship::is(std::string_view kind) const {
  const auto slash = type.rfind('/');
  // Without a slash the whole type is compared. The match is exact, so "comment" does not match a
  // type ending in "comments".
  return std::string_view(type).substr(slash == std::string::npos ? 0 : slash + 1) == kind;
}

std::string relationships_part_name(std::string_view source_part) {
  const auto slash = source_part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", source_part);
  return fmt::format("{}/_rels/{}.rels", source_part.substr(0, slash), source_part.substr(slash + 1));
}

std::string resolve_target(std::string_view source_part, std::string_view target) {
  // Decoding comes before splitting, so escaped dots and slashes act like literal ones in the walk
  // below.
  const std::string decoded = percent_decoded(target);
  std::string_view rest = decoded;
  std::vector<std::string_view> segments;
  std::string joined;
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  } else {
    joined = std::string(folder_of(source_part));
    if (!joined.empty()) joined += '/';
  }
  joined += rest;
  // The segments are views into `joined`, which must not change from here on.
  std::string_view path = joined;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing to pop and ".." is ignored. From "xl/worksheets/sheet1.xml",
      // "../comments1.xml" pushes xl and worksheets, pops worksheets and ends as
      // "xl/comments1.xml".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

std::expected<std::vector<Relationship>, std::string> parse_relationships(std::string_view xml,
                                                                         std::string_view source_part) {
  RelationshipCollector collector(source_part);
  if (auto walked = walk_xml(xml, collector); !walked) return std::unexpected(walked.error());
  return std::move(collector.relationships);
}

std::expected<std::vector<Relationship>, std::string> read_relationships(const PartReader& read,
                                                                        std::string_view source_part) {
  const std::string name = relationships_part_name(source_part);
  auto xml = read(name);
  if (!xml) return std::unexpected(fmt::format("{}: {}", name, xml.error()));
  // A part without relationships is ordinary, so a missing .rels entry gives an empty list, not an
  // error.
  if (!*xml) return std::vector<Relationship>{};
  auto relationships = parse_relationships(**xml, source_part);
  if (!relationships) return std::unexpected(fmt::format("{}: {}", name, relationships.error()));
  return relationships;
}

std::optional<std::uint32_t> parse_row_number(std::string_view row) {
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(row.data(), row.data() + row.size(), number);
  // The number must use up the whole text, which rejects "1B"; a value too large for 32 bits is
  // caught by `ec`.
  if (row.empty() || ec != std::errc() || end != row.data() + row.size()) return std::nullopt;
  if (number == 0 || number > kMaxRowNumber) return std::nullopt;
  return number - 1;
}

std::optional<CellPosition> parse_cell_reference(std::string_view reference) {
  std::size_t letters = 0;
  std::uint32_t column = 0;
  while (letters < reference.size() && letters < 4) {
    char c = reference[letters];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // Letters are digits from 1 to 26 with no zero: "AA" is 1 * 26 + 1 = 27, hence column 26 after
    // the final subtraction. Stopping at four letters keeps the sum far from overflow.
    column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    ++letters;
  }
  if (letters == 0 || letters > 3) return std::nullopt;
  const auto row = parse_row_number(reference.substr(letters));
  if (!row) return std::nullopt;
  return CellPosition{*row, column - 1};
}

}  // namespace zerav
