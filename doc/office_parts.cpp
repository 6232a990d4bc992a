/*
 * Picks out, by entry name alone, the package entries that hold text, and reads the Word body and
 * single slides into text units. For the reading, walk_xml drives a visitor through start, text
 * and end events; the visitor keeps a few flags for the open elements and gathers units as it
 * goes. The public function hands the units over only when the whole walk succeeds, so a malformed
 * part gives the reader's error and no partial list. The body visitor joins and numbers
 * paragraphs, whereas the slide visitor emits each text by itself under the entry's name.
 */
#include "doc/office_parts.h"

#include <algorithm>
#include <span>

#include "doc/xml_events.h"

namespace zerav {
namespace {

// "<prefix>N.xml" where N holds no slash, so ppt/slides/_rels/... is not a slide.
bool in_family(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kXml = ".xml";
  // The length test keeps the subtraction below from wrapping round should prefix and suffix
  // overlap.
  if (!name.starts_with(prefix) || !name.ends_with(kXml) || name.size() < prefix.size() + kXml.size()) {
    return false;
  }
  // N may be empty, so ppt/slides/slide.xml passes; word/headers/x.xml leaves "s/x" after the
  // prefix word/header and fails on the slash.
  return name.substr(prefix.size(), name.size() - prefix.size() - kXml.size()).find('/') == std::string_view::npos;
}

constexpr std::string_view kSharedExact[] = {"docProps/core.xml", "docProps/app.xml", "docProps/custom.xml"};
// Data that content controls are bound to: Word fills the controls from it on opening.
constexpr std::string_view kSharedFamily = "customXml/item";

constexpr std::string_view kDocxExact[] = {"word/document.xml", "word/footnotes.xml", "word/endnotes.xml",
                                           "word/comments.xml",  "word/people.xml",    "word/glossary/document.xml",
                                           "word/settings.xml"};
constexpr std::string_view kDocxFamilies[] = {"word/header", "word/footer", "word/charts/chart", "word/diagrams/data",
                                              "word/diagrams/drawing"};

constexpr std::string_view kPptxExact[] = {"ppt/commentAuthors.xml", "ppt/authors.xml"};
constexpr std::string_view kPptxFamilies[] = {
    "ppt/slides/slide",          "ppt/notesSlides/notesSlide",       "ppt/comments/",
    "ppt/slideLayouts/slideLayout", "ppt/slideMasters/slideMaster", "ppt/notesMasters/notesMaster",
    "ppt/handoutMasters/handoutMaster", "ppt/charts/chart",         "ppt/diagrams/data",
    "ppt/diagrams/drawing"};

bool listed(std::string_view name, std::span<const std::string_view> exact,
            std::span<const std::string_view> families) {
  return std::ranges::find(exact, name) != exact.end() ||
         std::ranges::any_of(families, [&](std::string_view prefix) { return in_family(name, prefix); });
}

// The body rule: text counts only inside t inside r inside p, and an element written
// self-closed counts for nothing (a self-closed paragraph is not numbered). A break in a
// run reads as a line feed and a tab as a tab, as part_units reads them; deleted runs
// count for nothing, their breaks neither.
class DocxBody : public XmlVisitor {
 public:
  std::vector<TextUnit> units;

  void on_start(const XmlStart& s) override {
    // Handled before the self-closed return, since breaks and tabs are normally written
    // self-closed. Tab stops in paragraph properties are tab elements too, but stand outside a run
    // and add nothing.
    if (in_run_ && !in_text_ && deleted_ == 0) {
      if (s.local == "br" || s.local == "cr") buffer_ += '\n';
      if (s.local == "tab") buffer_ += '\t';
    }
    // The end handler ignores self-closed elements, so a flag or count raised for one here would
    // not be lowered by its own end.
    if (s.self_closing) return;
    if (in_paragraph_ && (s.local == "del" || s.local == "moveFrom")) ++deleted_;
    if (s.local == "p") {
      // A paragraph nested in a text box starts here as well: it drops the outer text gathered so
      // far, and its end closes the outer paragraph too, which then gets neither unit nor number.
      buffer_.clear();
      in_paragraph_ = true;
    } else if (s.local == "r") {
      in_run_ = in_run_ || in_paragraph_;
    } else if (s.local == "t") {
      in_text_ = in_text_ || in_run_;
    }
  }

  void on_end(const XmlEnd& e) override {
    if (e.begin == e.end) return;  // the end of a self-closed element
    // A deletion opened outside the paragraph was not counted, so its end must not bring the count
    // below zero.
    if (deleted_ > 0 && (e.local == "del" || e.local == "moveFrom")) --deleted_;
    if (e.local == "t") {
      in_text_ = false;
    } else if (e.local == "r") {
      in_run_ = false;
    } else if (e.local == "p" && in_paragraph_) {
      const std::string_view text = trim_white_space(buffer_);
      if (!text.empty()) units.push_back({"para_" + std::to_string(counter_), std::string(text)});
      ++counter_;
      buffer_.clear();
      in_paragraph_ = false;
    }
  }

  void on_text(const XmlText& t) override {
    if (in_text_) buffer_ += t.text;
  }

 private:
  bool in_paragraph_ = false;
  bool in_run_ = false;
  bool in_text_ = false;
  int deleted_ = 0;  // open tracked deletions inside the paragraph
  std::string buffer_;
  std::size_t counter_ = 0;
};

class PptxSlide : public XmlVisitor {
 public:
  explicit PptxSlide(std::string_view id) : id_(id) {}
  std::vector<TextUnit> units;

  void on_start(const XmlStart& s) override {
    if (s.local == "t") in_text_ = true;
  }
  void on_end(const XmlEnd& e) override {
    if (e.local == "t") in_text_ = false;
  }
  void on_text(const XmlText& t) override {
    if (!in_text_) return;
    const std::string_view text = trim_white_space(t.text);
    if (!text.empty()) units.push_back({std::string(id_), std::string(text)});
  }

 private:
  // Views the caller's entry name, which must outlive the visitor; each unit takes its own copy.
  std::string_view id_;
  bool in_text_ = false;
};

}  // namespace

bool is_text_part(std::string_view entry_name, DocumentFormat format) {
  if (format != DocumentFormat::Docx && format != DocumentFormat::Pptx) return false;
  // Relationship parts match for both formats whatever folder they are in, so
  // word/_rels/document.xml.rels is accepted for Pptx as well.
  if (entry_name.ends_with(".rels") || in_family(entry_name, kSharedFamily) ||
      std::ranges::find(kSharedExact, entry_name) != std::end(kSharedExact)) {
    return true;
  }
  return format == DocumentFormat::Docx ? listed(entry_name, kDocxExact, kDocxFamilies)
                                        : listed(entry_name, kPptxExact, kPptxFamilies);
}

std::expected<std::vector<TextUnit>, std::string> docx_body_units(std::string_view xml) {
  DocxBody body;
  if (auto walked = walk_xml(xml, body); !walked) return std::unexpected(walked.error());
  return std::move(body.units);
}

std::expected<std::vector<TextUnit>, std::string> pptx_slide_units(std::string_view xml,
                                                                   std::string_view entry_name) {
  PptxSlide slide(entry_name);
  if (auto walked = walk_xml(xml, slide); !walked) return std::unexpected(walked.error());
  return std::move(slide.units);
}

}  // namespace zerav
