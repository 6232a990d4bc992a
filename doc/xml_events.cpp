#include "doc/xml_events.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zerav {

std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

namespace {

// expat takes an int length per call; the part is fed in slices below that.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters that end a name in a well-formed tag: white space, "=", "/" and ">".
constexpr std::array<bool, 256> kNameEnds = [] {
  std::array<bool, 256> ends{};
  for (const char c : std::string_view(" \t\r\n=/>")) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();

struct TagName {
  std::string_view qualified;
  std::string_view local;  // as local_name() gives it
};

// The name that starts at `pos` in a well-formed tag, read once for both its forms.
TagName name_at(std::string_view tag, std::size_t pos) {
  std::size_t end = pos;
  std::size_t local = pos;
  for (; end < tag.size() && !kNameEnds[static_cast<unsigned char>(tag[end])]; ++end) {
    if (tag[end] == ':' && local == pos) local = end + 1;
  }
  return {tag.substr(pos, end - pos), tag.substr(local, end - local)};
}

// `name`, found in the raw tag, is the one the parser reports. A name holds no NUL, so
// the loop stops at the end of a shorter `reported`.
bool same_name(std::string_view name, const XML_Char* reported) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (reported[i] != name[i]) return false;
  }
  return reported[name.size()] == '\0';
}

// In text a parser resolves references, unwraps CDATA sections and turns line ends into
// line feeds: raw text without "&", "<" or a carriage return is its own value.
bool text_is_raw(std::string_view raw) {
  return std::none_of(raw.begin(), raw.end(), [](char c) { return c == '&' || c == '<' || c == '\r'; });
}

// In an attribute value it resolves references and turns white space other than the
// space character into spaces.
bool changes_in_a_value(char c) { return c == '&' || c == '\t' || c == '\n' || c == '\r'; }

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Turns expat's callbacks into XmlVisitor events with byte ranges. Names are views into
// the input (as written there), so they outlive the callback that reported them.
class Walker {
 public:
  Walker(std::string_view input, XmlVisitor& visitor) : input_(input), visitor_(visitor) {}

  std::expected<void, std::string> run();

 private:
  static void XMLCALL start_cb(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Walker*>(self)->on_start(name, atts);
  }
  static void XMLCALL end_cb(void* self, const XML_Char* name) {
    static_cast<Walker*>(self)->on_end(name);
  }
  static void XMLCALL text_cb(void* self, const XML_Char* s, int len) {
    static_cast<Walker*>(self)->on_text(s, len);
  }
  static void XMLCALL comment_cb(void* self, const XML_Char* data) {
    static_cast<Walker*>(self)->on_comment(data);
  }
  static void XMLCALL pi_cb(void* self, const XML_Char*, const XML_Char*) {
    static_cast<Walker*>(self)->on_other_markup();
  }
  static void XMLCALL doctype_cb(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Walker*>(self)->fail("DOCTYPE is not allowed");
  }
  static void XMLCALL entity_decl_cb(void* self, const XML_Char*, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
    static_cast<Walker*>(self)->fail("entity declarations are not allowed");
  }

  void on_start(const XML_Char* name, const XML_Char** atts);
  void on_end(const XML_Char* name);
  void on_text(const XML_Char* s, int len);
  void on_other_markup();
  void on_comment(const XML_Char* data);
  void fail(std::string message);
  bool locate_attributes(std::size_t pos, std::size_t tag_end, const XML_Char** atts);
  std::string_view keep_resolved(const XML_Char* value);
  void close_element();
  void flush_text(std::size_t markup_begin);
  std::size_t event_begin() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_.get())); }
  std::size_t event_size() const { return static_cast<std::size_t>(XML_GetCurrentByteCount(parser_.get())); }
  std::string parser_error() const;

  std::string_view input_;
  XmlVisitor& visitor_;
  ParserPtr parser_;
  std::string error_;
  // Reused from event to event, so that a walk allocates nothing per event.
  std::vector<XmlAttribute> attributes_;
  std::string pending_text_;
  bool has_pending_text_ = false;
  // Attribute values that differ from their raw bytes, kept until their element ends: the
  // first resolved_used_ strings are in use, and each open element remembers where its own
  // begin. A deque, so that a string never moves while a view of it is out.
  std::deque<std::string> resolved_;
  std::size_t resolved_used_ = 0;
  std::vector<std::size_t> resolved_marks_;
  std::size_t markup_end_ = 0;  // just past the last tag, comment or processing instruction
  std::size_t depth_ = 0;
  // expat reports "<x/>" as a start and an end; the end carries no bytes of its own.
  bool in_empty_element_ = false;
  TagName empty_element_name_;
};

void Walker::fail(std::string message) {
  if (!error_.empty()) return;
  error_ = std::move(message);
  XML_StopParser(parser_.get(), XML_FALSE);
}

// Text between two pieces of markup: its raw range runs from the end of the one to the
// start of the other, so references and CDATA sections are inside it.
void Walker::flush_text(std::size_t markup_begin) {
  if (!has_pending_text_) return;
  const std::string_view raw = input_.substr(markup_end_, markup_begin - markup_end_);
  visitor_.on_text({text_is_raw(raw) ? raw : std::string_view(pending_text_), markup_end_, markup_begin});
  pending_text_.clear();
  has_pending_text_ = false;
}

void Walker::on_text(const XML_Char* s, int len) {
  if (!error_.empty()) return;
  pending_text_.append(s, static_cast<std::size_t>(len));
  has_pending_text_ = true;
}

void Walker::on_other_markup() {
  if (!error_.empty()) return;
  const std::size_t begin = event_begin();
  flush_text(begin);
  markup_end_ = begin + event_size();
}

void Walker::on_comment(const XML_Char* data) {
  if (!error_.empty()) return;
  const std::size_t begin = event_begin();
  on_other_markup();
  // The data has its line ends normalised, so the range comes from the raw "<!--...-->".
  visitor_.on_comment({data, begin + 4, markup_end_ - 3});
}

std::string_view Walker::keep_resolved(const XML_Char* value) {
  if (resolved_used_ == resolved_.size()) resolved_.emplace_back();
  std::string& kept = resolved_[resolved_used_++];
  kept.assign(value);
  return kept;
}

// expat hands over values but not where they stand, so the raw start tag is scanned
// again from `pos`, just past the name; expat has already checked it is well formed.
bool Walker::locate_attributes(std::size_t pos, std::size_t tag_end, const XML_Char** atts) {
  const std::string_view tag = input_.substr(0, tag_end);
  attributes_.clear();
  for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
    while (pos < tag_end && is_xml_space(tag[pos])) ++pos;
    const TagName name = name_at(tag, pos);
    if (!same_name(name.qualified, atts[i])) return false;
    pos += name.qualified.size();
    while (pos < tag_end && tag[pos] != '"' && tag[pos] != '\'') ++pos;
    if (pos >= tag_end) return false;
    const char quote = tag[pos];
    const std::size_t value_begin = ++pos;
    bool raw = true;
    for (; pos < tag_end && tag[pos] != quote; ++pos) raw = raw && !changes_in_a_value(tag[pos]);
    if (pos >= tag_end) return false;
    const std::string_view value = raw ? tag.substr(value_begin, pos - value_begin) : keep_resolved(atts[i + 1]);
    attributes_.push_back({name.qualified, name.local, value, value_begin, pos});
    ++pos;
  }
  return true;
}

void Walker::on_start(const XML_Char*, const XML_Char** atts) {
  if (!error_.empty()) return;
  if (++depth_ > kMaxXmlDepth) return fail(fmt::format("elements nested deeper than {}", kMaxXmlDepth));
  const std::size_t begin = event_begin();
  const std::size_t end = begin + event_size();
  flush_text(begin);
  const TagName name = name_at(input_.substr(0, end), begin + 1);
  resolved_marks_.push_back(resolved_used_);
  if (!locate_attributes(begin + 1 + name.qualified.size(), end, atts)) {
    return fail("attributes could not be located in the start tag");
  }
  const bool self_closing = end >= begin + 2 && input_[end - 2] == '/';
  markup_end_ = end;
  in_empty_element_ = self_closing;
  empty_element_name_ = name;
  visitor_.on_start({name.qualified, name.local, attributes_, begin, end, self_closing});
}

// After the end is reported, the element's resolved attribute values are free again.
void Walker::close_element() {
  resolved_used_ = resolved_marks_.back();
  resolved_marks_.pop_back();
}

void Walker::on_end(const XML_Char*) {
  if (!error_.empty()) return;
  --depth_;
  if (in_empty_element_) {
    in_empty_element_ = false;
    visitor_.on_end({empty_element_name_.qualified, empty_element_name_.local, markup_end_, markup_end_});
    return close_element();
  }
  const std::size_t begin = event_begin();
  const std::size_t end = begin + event_size();
  flush_text(begin);
  const TagName name = name_at(input_.substr(0, end), begin + 2);
  markup_end_ = end;
  visitor_.on_end({name.qualified, name.local, begin, end});
  close_element();
}

std::string Walker::parser_error() const {
  const XML_Parser p = parser_.get();
  return fmt::format("{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(p)),
                     XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p) + 1);
}

std::expected<void, std::string> Walker::run() {
  // The encoding is forced: offsets and names are taken from the input as UTF-8 bytes.
  parser_.reset(XML_ParserCreate("UTF-8"));
  if (!parser_) return std::unexpected("XML parser could not be created");
  XML_Parser p = parser_.get();
  XML_SetUserData(p, this);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartDoctypeDeclHandler(p, doctype_cb);
  XML_SetEntityDeclHandler(p, entity_decl_cb);
  XML_SetElementHandler(p, start_cb, end_cb);
  XML_SetCharacterDataHandler(p, text_cb);
  XML_SetCommentHandler(p, comment_cb);
  XML_SetProcessingInstructionHandler(p, pi_cb);

  std::size_t offset = 0;
  do {
    const std::size_t size = std::min(kSlice, input_.size() - offset);
    const bool last = offset + size == input_.size();
    const auto status = XML_Parse(p, input_.data() + offset, static_cast<int>(size), last ? XML_TRUE : XML_FALSE);
    if (!error_.empty()) return std::unexpected(error_);
    if (status != XML_STATUS_OK) return std::unexpected(parser_error());
    offset += size;
  } while (offset < input_.size());
  return {};
}

}  // namespace

std::expected<void, std::string> walk_xml(std::string_view text, XmlVisitor& visitor) {
  Walker walker(text, visitor);
  return walker.run();
}

}  // namespace zerav
