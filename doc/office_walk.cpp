#include "doc/office_walk.h"

#include <algorithm>
#include <optional>

namespace zerav::office {
namespace {

bool is_paragraph(std::string_view local) { return local == "p"; }

std::optional<std::size_t> stream_of(std::string_view local) {
  if (local == "t") return static_cast<std::size_t>(Stream::Shown);
  if (local == "delText") return static_cast<std::size_t>(Stream::Deleted);
  if (local == "instrText") return static_cast<std::size_t>(Stream::Instruction);
  return std::nullopt;
}

const XmlAttribute* find_attribute(const XmlStart& element, std::string_view local) {
  for (const XmlAttribute& a : element.attributes) {
    if (local_name(a.name) == local) return &a;
  }
  return nullptr;
}

// Word drops leading and trailing spaces of a w:t unless told to keep them; DrawingML's
// a:t keeps them and takes no such attribute.
std::size_t space_insert_point(const XmlStart& start) {
  if (start.self_closing || !start.name.starts_with("w:")) return std::string::npos;
  for (const XmlAttribute& a : start.attributes) {
    if (a.name == "xml:space") return std::string::npos;
  }
  return start.end - 1;
}

}  // namespace

std::string Paragraph::joined(const std::vector<Segment>& stream) {
  std::string out;
  for (const Segment& s : stream) out += s.text;
  return out;
}

bool is_structural_attribute(const XmlStart& element, const XmlAttribute& attribute) {
  const std::string_view name = attribute.name;
  if (name == "xmlns" || name.starts_with("xmlns:") || name.starts_with("xml:") || name.starts_with("r:")) {
    return true;
  }
  const std::string_view local = local_name(name);
  static constexpr std::string_view kIdentifiers[] = {
      "paraId", "textId", "durableId", "Ignorable", "ProcessContent", "MustUnderstand",
      "PreserveElements", "PreserveAttributes", "Requires"};
  if (local.starts_with("rsid") || std::ranges::find(kIdentifiers, local) != std::end(kIdentifiers)) {
    return true;
  }
  if (element.local == "Relationship") {
    if (local == "Id" || local == "Type" || local == "TargetMode") return true;
    // An internal target names a part of the package; only an external one is text.
    if (local == "Target") {
      const XmlAttribute* mode = find_attribute(element, "TargetMode");
      return mode == nullptr || mode->value != "External";
    }
  }
  return false;
}

void PartWalker::on_start(const XmlStart& start) {
  elements_.push_back({start.local, stream_of(start.local) ? space_insert_point(start) : std::string::npos});
  if (is_paragraph(start.local)) {
    paragraphs_.push_back({start.begin, {}});
    paragraph_depths_.push_back(elements_.size());
  }
  on_tag(start);
}

void PartWalker::on_end(const XmlEnd&) {
  if (!paragraph_depths_.empty() && paragraph_depths_.back() == elements_.size()) {
    const Paragraph done = std::move(paragraphs_.back());
    paragraphs_.pop_back();
    paragraph_depths_.pop_back();
    on_paragraph(done);
  }
  elements_.pop_back();
}

void PartWalker::on_text(const XmlText& text) {
  if (!paragraphs_.empty()) {
    const Open& inner = elements_.back();
    if (const auto stream = stream_of(inner.local); stream && elements_.size() > paragraph_depths_.back()) {
      paragraphs_.back().streams[*stream].push_back({text.text, text.begin, text.end, inner.space_insert});
      return;
    }
  }
  on_loose_text(text, !paragraphs_.empty());
}

}  // namespace zerav::office
