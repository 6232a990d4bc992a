// Rewriting an Office XML part: replacements go into the text a reader sees, and every
// byte outside the changed values is copied.
#include <algorithm>
#include <set>

#include "doc/office_parts.h"
#include "doc/office_walk.h"
#include "doc/xml_escape.h"

namespace zerav {
namespace {

struct Edit {
  std::size_t begin;  // raw range replaced by `text`; begin == end inserts
  std::size_t end;
  std::string text;
};

// A comment may not hold "--" nor end with "-"; one that a replacement would make so is
// emptied, since no reader shows it.
std::string comment_text(std::string text) {
  if (text.find("--") != std::string::npos || text.ends_with('-')) return {};
  return text;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when `now` starts or ends with white space where `before` did not: a w:t that
// held its spaces already is left as it was.
bool gains_edge_space(std::string_view before, std::string_view now) {
  auto leading = [](std::string_view s) { return !s.empty() && is_xml_space(s.front()); };
  auto trailing = [](std::string_view s) { return !s.empty() && is_xml_space(s.back()); };
  return (leading(now) && !leading(before)) || (trailing(now) && !trailing(before));
}

class Rewriter : public office::PartWalker {
 public:
  explicit Rewriter(const TextReplacer& replacer) : replacer_(replacer) {}

  std::vector<Edit> edits;
  std::size_t replaced = 0;

  void on_comment(const XmlText& comment) override {
    const auto matches = find(comment.text);
    if (matches.empty()) return;
    edits.push_back({comment.begin, comment.end, comment_text(TextReplacer::apply(comment.text, matches))});
  }

 protected:
  void on_tag(const XmlStart& start) override {
    for (const XmlAttribute& a : start.attributes) {
      if (office::is_markup_attribute(start, a)) continue;
      const auto matches = find(a.value);
      if (matches.empty()) continue;
      edits.push_back({a.value_begin, a.value_end, escape_xml_attribute(TextReplacer::apply(a.value, matches))});
    }
  }

  void on_loose_text(const XmlText& text, bool) override {
    const auto matches = find(text.text);
    if (matches.empty()) return;
    edits.push_back({text.begin, text.end, escape_xml_text(TextReplacer::apply(text.text, matches))});
  }

  void on_paragraph(const office::Paragraph& p) override {
    for (const auto& stream : p.streams) rewrite_stream(stream);
  }

 private:
  // Any run of white space matches any other: a break between two words of a value
  // reads as the space between them.
  std::vector<TextReplacer::Match> find(std::string_view text) {
    auto matches = replacer_.find_all_spaced(text);
    replaced += matches.size();
    return matches;
  }

  void rewrite_stream(const office::StreamText& stream);
  void write_segment(const office::Segment& segment, const std::string& text);

  const TextReplacer& replacer_;
  std::set<std::size_t> space_inserted_;
};

// The stream's segments joined make the text that is matched. Each replacement goes
// into the text segment where its match begins; the rest of the match is cut from the
// segments it runs into, which stay in place, possibly empty. A break or tab has no text
// to write: one inside a match stays, and a replacement whose match begins on one goes
// to the end of the text before it (else to the text after it).
void Rewriter::rewrite_stream(const office::StreamText& stream) {
  const std::string& joined = stream.joined;
  const std::vector<office::Segment>& segments = stream.segments;
  const auto matches = find(joined);
  if (matches.empty()) return;

  std::vector<std::size_t> starts{0};
  for (const auto& s : segments) starts.push_back(starts.back() + s.text.size());
  std::vector<std::string> texts(segments.size());
  std::vector<bool> changed(segments.size(), false);
  auto segment_at = [&](std::size_t pos) {
    return static_cast<std::size_t>(std::ranges::upper_bound(starts, pos) - starts.begin()) - 1;
  };
  auto copy = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      const std::size_t s = segment_at(from);
      const std::size_t stop = std::min(to, starts[s + 1]);
      texts[s].append(joined, from, stop - from);
      from = stop;
    }
  };
  auto text_segment_for = [&](std::size_t s) {
    for (std::size_t k = s + 1; k-- > 0;) {
      if (!segments[k].separator) return k;
    }
    while (s < segments.size() && segments[s].separator) ++s;
    return s;
  };

  std::size_t pos = 0;
  for (const auto& m : matches) {
    copy(pos, m.begin);
    const std::size_t first = segment_at(m.begin);
    const std::size_t target = text_segment_for(first);
    if (target < segments.size()) {
      texts[target] += m.replacement;
      changed[target] = true;
    }
    for (std::size_t k = first; k < segments.size() && starts[k] < m.end; ++k) changed[k] = true;
    pos = m.end;
  }
  copy(pos, joined.size());
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (changed[k] && !segments[k].separator) write_segment(segments[k], texts[k]);
  }
}

void Rewriter::write_segment(const office::Segment& segment, const std::string& text) {
  edits.push_back({segment.begin, segment.end, escape_xml_text(text)});
  if (segment.space_insert != std::string::npos && gains_edge_space(segment.text, text) &&
      space_inserted_.insert(segment.space_insert).second) {
    edits.push_back({segment.space_insert, segment.space_insert, " xml:space=\"preserve\""});
  }
}

std::string apply_edits(std::string_view xml, std::vector<Edit>& edits) {
  std::ranges::sort(edits, {}, &Edit::begin);
  std::string out;
  out.reserve(xml.size());
  std::size_t copied = 0;
  for (const Edit& e : edits) {
    out.append(xml.substr(copied, e.begin - copied));
    out.append(e.text);
    copied = e.end;
  }
  out.append(xml.substr(copied));
  return out;
}

class Visible : public office::PartWalker {
 public:
  std::vector<std::string> strings;

  void on_comment(const XmlText& comment) override { add(comment.text); }

 protected:
  void on_tag(const XmlStart& start) override {
    for (const XmlAttribute& a : start.attributes) {
      if (!office::is_markup_attribute(start, a)) add(a.value);
    }
  }
  void on_loose_text(const XmlText& text, bool) override { add(text.text); }
  void on_paragraph(const office::Paragraph& p) override {
    for (const auto& stream : p.streams) add(stream.joined);
  }

 private:
  void add(std::string_view s) {
    if (!std::ranges::all_of(s, is_xml_space)) strings.emplace_back(s);
  }
};

}  // namespace

std::expected<std::string, std::string> rewrite_xml_part(std::string_view xml, const TextReplacer& replacer,
                                                         std::size_t& replaced) {
  replaced = 0;
  Rewriter rewriter(replacer);
  if (auto walked = walk_xml(xml, rewriter); !walked) return std::unexpected(walked.error());
  replaced = rewriter.replaced;
  return apply_edits(xml, rewriter.edits);
}

std::expected<std::vector<std::string>, std::string> visible_strings(std::string_view xml) {
  Visible visible;
  if (auto walked = walk_xml(xml, visible); !walked) return std::unexpected(walked.error());
  return std::move(visible.strings);
}

}  // namespace zerav
