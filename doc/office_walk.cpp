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

// What a break or tab element inside a run (or, for DrawingML's a:br, directly inside
// the paragraph) reads as; tab stops (w:tabs, a:tabLst) hold tab elements too and read
// as nothing.
std::string_view separator_text(std::string_view local, std::string_view parent) {
  if (parent != "r" && parent != "p") return {};
  if (local == "br" || local == "cr") return "\n";
  if (local == "tab") return "\t";
  return {};
}

const XmlAttribute* find_attribute(const XmlStart& element, std::string_view local) {
  for (const XmlAttribute& a : element.attributes) {
    if (a.local == local) return &a;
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

bool is_structural_attribute(const XmlStart& element, const XmlAttribute& attribute) {
  const std::string_view name = attribute.name;
  if (name == "xmlns" || name.starts_with("xmlns:") || name.starts_with("xml:") || name.starts_with("r:")) {
    return true;
  }
  const std::string_view local = attribute.local;
  static constexpr std::string_view kIdentifiers[] = {
      "paraId", "textId", "durableId", "Ignorable", "ProcessContent", "MustUnderstand",
      "PreserveElements", "PreserveAttributes", "Requires"};
  if (local.starts_with("rsid") || std::ranges::find(kIdentifiers, local) != std::end(kIdentifiers)) {
    return true;
  }
  // The content types name the package's parts and their kinds.
  if ((element.local == "Override" || element.local == "Default") &&
      (local == "PartName" || local == "ContentType" || local == "Extension")) {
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

bool is_text_attribute(const XmlStart& element, const XmlAttribute& attribute) {
  static constexpr std::string_view kText[] = {"author", "initials", "userId", "descr", "title", "tooltip", "instr"};
  const std::string_view local = attribute.local;
  if (std::ranges::find(kText, local) != std::end(kText)) return true;
  if (local == "name") return element.local == "cmAuthor" || element.local == "author";
  if (local == "val") return element.local == "docVar";  // document variables fill fields
  return local == "Target" && element.local == "Relationship" && !is_structural_attribute(element, attribute);
}

bool is_markup_attribute(const XmlStart& element, const XmlAttribute& attribute) {
  if (is_structural_attribute(element, attribute)) return true;
  const std::string_view value = attribute.value;
  const bool number_alone = !value.empty() && std::ranges::all_of(value, [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-' || c == '+' || c == '%';
  });
  return number_alone && !is_text_attribute(element, attribute);
}

void PartWalker::on_start(const XmlStart& start) {
  if (open_paragraphs_ > 0 && elements_.size() >= paragraph_depths_.back()) add_separator(start);
  elements_.push_back({start.local, stream_of(start.local) ? space_insert_point(start) : std::string::npos});
  if (is_paragraph(start.local)) open_paragraph(start.begin);
  on_tag(start);
}

void PartWalker::on_end(const XmlEnd&) {
  if (!paragraph_depths_.empty() && paragraph_depths_.back() == elements_.size()) close_paragraph();
  elements_.pop_back();
}

void PartWalker::on_text(const XmlText& text) {
  if (open_paragraphs_ > 0) {
    const Open& inner = elements_.back();
    if (const auto stream = stream_of(inner.local); stream && elements_.size() > paragraph_depths_.back()) {
      StreamText& to = paragraphs_[open_paragraphs_ - 1].streams[*stream];
      to.joined += text.text;
      to.segments.push_back({text.text, text.begin, text.end, inner.space_insert});
      return;
    }
  }
  on_loose_text(text, open_paragraphs_ > 0);
}

// A break inside a tracked deletion is deleted with the text around it.
void PartWalker::add_separator(const XmlStart& start) {
  const std::string_view text = separator_text(start.local, elements_.back().local);
  if (text.empty()) return;
  auto stream = Stream::Shown;
  for (std::size_t k = paragraph_depths_.back(); k < elements_.size(); ++k) {
    if (elements_[k].local == "del" || elements_[k].local == "moveFrom") stream = Stream::Deleted;
  }
  StreamText& to = paragraphs_[open_paragraphs_ - 1].streams[static_cast<std::size_t>(stream)];
  to.joined += text;
  to.segments.push_back({text, start.begin, start.end, std::string::npos, true});
}

void PartWalker::open_paragraph(std::size_t begin) {
  if (open_paragraphs_ == paragraphs_.size()) paragraphs_.emplace_back();
  Paragraph& p = paragraphs_[open_paragraphs_++];
  p.begin = begin;
  for (StreamText& stream : p.streams) {
    stream.joined.clear();
    stream.segments.clear();
  }
  paragraph_depths_.push_back(elements_.size());
}

// Segments were pointed at their own text while it was reported; they now point into
// the joined text, which holds the same bytes and stays put for the report.
void PartWalker::close_paragraph() {
  Paragraph& p = paragraphs_[open_paragraphs_ - 1];
  for (StreamText& stream : p.streams) {
    std::size_t at = 0;
    for (Segment& s : stream.segments) {
      s.text = std::string_view(stream.joined).substr(at, s.text.size());
      at += s.text.size();
    }
  }
  paragraph_depths_.pop_back();
  on_paragraph(p);
  --open_paragraphs_;
}

}  // namespace zerav::office
