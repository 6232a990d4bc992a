// Extraction of the text parts other than the body and the slides, and of what the
// body's and the slides' own rules leave out.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "doc/office_parts.h"
#include "doc/office_walk.h"

namespace zerav {
namespace {

// Character data that is markup for a program, not text for a reader: a table style's
// id, a chart's cell formula and number format.
bool is_machine_text(std::string_view element) {
  return element == "tableStyleId" || element == "f" || element == "formatCode";
}

class Units : public office::PartWalker {
 public:
  // (where it starts, text), put in document order at the end
  std::vector<std::pair<std::size_t, std::string>> found;

 protected:
  // A reviewer's name stands on every change they made: it is read once.
  void on_tag(const XmlStart& start) override {
    for (const XmlAttribute& a : start.attributes) {
      if (office::is_text_attribute(start, a) && attribute_texts_.emplace(a.value).second) add(start.begin, a.value);
    }
  }
  void on_paragraph(const office::Paragraph& p) override {
    for (const auto& stream : p.streams) add(p.begin, stream.joined);
  }
  void on_loose_text(const XmlText& text, bool in_paragraph) override {
    if (!in_paragraph && !is_machine_text(current_element())) add(text.begin, text.text);
  }

 private:
  void add(std::size_t where, std::string_view text) {
    text = trim_white_space(text);
    if (!text.empty()) found.emplace_back(where, std::string(text));
  }

  std::set<std::string, std::less<>> attribute_texts_;
};

std::vector<TextUnit> numbered(std::vector<std::string> texts, std::string_view entry_name) {
  std::vector<TextUnit> units;
  units.reserve(texts.size());
  for (auto& text : texts) units.push_back({fmt::format("{}#{}", entry_name, units.size()), std::move(text)});
  return units;
}

}  // namespace

std::expected<std::vector<TextUnit>, std::string> part_units(std::string_view xml, std::string_view entry_name) {
  Units walker;
  if (auto walked = walk_xml(xml, walker); !walked) return std::unexpected(walked.error());
  // Paragraphs are reported when they close, inner ones first.
  std::ranges::stable_sort(walker.found, {}, &std::pair<std::size_t, std::string>::first);
  std::vector<std::string> texts;
  texts.reserve(walker.found.size());
  for (auto& [where, text] : walker.found) texts.push_back(std::move(text));
  return numbered(std::move(texts), entry_name);
}

std::expected<std::vector<TextUnit>, std::string> extra_units(std::string_view xml, std::string_view entry_name,
                                                              const std::vector<TextUnit>& known) {
  auto units = part_units(xml, entry_name);
  if (!units) return units;
  std::map<std::string_view, std::size_t> unclaimed;
  for (const TextUnit& unit : known) ++unclaimed[unit.text];
  std::vector<std::string> texts;
  for (TextUnit& unit : *units) {
    const auto it = unclaimed.find(unit.text);
    if (it != unclaimed.end() && it->second > 0) {
      --it->second;
    } else {
      texts.push_back(std::move(unit.text));
    }
  }
  return numbered(std::move(texts), entry_name);
}

}  // namespace zerav
