#include "doc/xml_events.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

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
  bool parse_attributes(XmlStart& start, const XML_Char** atts) const;
  void flush_text(std::size_t markup_begin);
  std::size_t event_begin() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_.get())); }
  std::size_t event_size() const { return static_cast<std::size_t>(XML_GetCurrentByteCount(parser_.get())); }
  std::string parser_error() const;

  std::string_view input_;
  XmlVisitor& visitor_;
  ParserPtr parser_;
  std::string error_;
  std::string pending_text_;
  bool has_pending_text_ = false;
  std::size_t markup_end_ = 0;  // just past the last tag, comment or processing instruction
  std::size_t depth_ = 0;
  // expat reports "<x/>" as a start and an end; the end carries no bytes of its own.
  bool in_empty_element_ = false;
  std::string_view empty_element_name_;
};

void Walker::fail(std::string message) {
  if (!error_.empty()) return;
  error_ = std::move(message);
  XML_StopParser(parser_.get(), XML_FALSE);
}

// Text between two pieces of markup: its raw range runs from the end of the one to the
// start of the other, so references and CDATA sections are inside it.
void Walker::flush_text(std::size_t markup_begin) {
  if (has_pending_text_) {
    XmlText text{std::move(pending_text_), markup_end_, markup_begin};
    pending_text_.clear();
    has_pending_text_ = false;
    visitor_.on_text(text);
  }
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

// expat hands over values but not where they stand, so the raw start tag is scanned
// again; expat has already checked it is well formed.
bool Walker::parse_attributes(XmlStart& start, const XML_Char** atts) const {
  std::size_t pos = start.begin + 1 + start.name.size();
  for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
    while (pos < start.end && is_xml_space(input_[pos])) ++pos;
    const std::size_t name_begin = pos;
    while (pos < start.end && input_[pos] != '=' && !is_xml_space(input_[pos])) ++pos;
    const std::string_view name = input_.substr(name_begin, pos - name_begin);
    if (name != atts[i]) return false;
    while (pos < start.end && input_[pos] != '"' && input_[pos] != '\'') ++pos;
    if (pos >= start.end) return false;
    const char quote = input_[pos];
    const std::size_t value_begin = pos + 1;
    const std::size_t value_end = input_.find(quote, value_begin);
    if (value_end == std::string_view::npos || value_end >= start.end) return false;
    start.attributes.push_back({name, std::string(atts[i + 1]), value_begin, value_end});
    pos = value_end + 1;
  }
  return true;
}

void Walker::on_start(const XML_Char* name, const XML_Char** atts) {
  if (!error_.empty()) return;
  if (++depth_ > kMaxXmlDepth) return fail(fmt::format("elements nested deeper than {}", kMaxXmlDepth));
  const std::size_t begin = event_begin();
  const std::size_t end = begin + event_size();
  flush_text(begin);
  XmlStart start;
  start.name = input_.substr(begin + 1, std::strlen(name));
  start.local = local_name(start.name);
  start.begin = begin;
  start.end = end;
  start.self_closing = end >= begin + 2 && input_[end - 2] == '/';
  if (!parse_attributes(start, atts)) return fail("attributes could not be located in the start tag");
  markup_end_ = end;
  in_empty_element_ = start.self_closing;
  empty_element_name_ = start.name;
  visitor_.on_start(start);
}

void Walker::on_end(const XML_Char* name) {
  if (!error_.empty()) return;
  --depth_;
  if (in_empty_element_) {
    in_empty_element_ = false;
    visitor_.on_end({empty_element_name_, local_name(empty_element_name_), markup_end_, markup_end_});
    return;
  }
  const std::size_t begin = event_begin();
  const std::size_t end = begin + event_size();
  flush_text(begin);
  const std::string_view qualified = input_.substr(begin + 2, std::strlen(name));
  markup_end_ = end;
  visitor_.on_end({qualified, local_name(qualified), begin, end});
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
