// The PDF module: qpdf reads the object model (encryption, page tree, annotations, form
// fields, outline, document information, XMP); the text of each page comes from the
// page-text reader, a program of its own (pdf_text_process.h). For a redacted copy the
// content streams are read here, their shown text rewritten by pdf_content.h through the
// fonts of pdf_fonts.h, and qpdf writes a complete new file. The library is silenced,
// every exception stops here, and every walk over the object graph is bounded, because
// the graph is the file's to shape: it may loop or fan out.
#include "doc/pdf_document.h"

#include <dlfcn.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <array>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "doc/detect.h"
#include "doc/office_parts.h"
#include "doc/ole_compound.h"
#include "doc/pdf_cmap.h"
#include "doc/pdf_content.h"
#include "doc/pdf_encodings.h"
#include "doc/pdf_flate.h"
#include "doc/pdf_fonts.h"
#include "doc/pdf_text_process.h"
#include "doc/pdf_unicode.h"
#include "doc/text_replacer.h"
#include "doc/verify.h"
#include "doc/zip_reader.h"
#include "shared/hex.h"

namespace {

constexpr std::size_t kMaxPages = 20'000;
// Inner nodes and leaves visited together; a tree that names one node many times stops here.
constexpr std::size_t kMaxPageTreeVisits = 4 * kMaxPages;
constexpr std::size_t kMaxTextBytes = 64ull << 20;
// Decoded page content handed to the page-text reader, counted once per page that shows it:
// a small compressed stream may expand a thousandfold, and a shared one may be drawn on
// every page.
constexpr std::size_t kMaxContentBytes = 256ull << 20;
// Font entries of the resources the pages draw with, counted once per page (and per form
// it draws) that uses them: the page-text reader sets up every font a page's resources
// name, so a dictionary of thousands shared by thousands of pages would keep it for
// minutes. A long document of many fonts stays far below.
constexpr std::size_t kMaxPageFontEntries = 1'000'000;
constexpr std::string_view kTooManyFonts = "PDF pages name too many fonts";
constexpr std::size_t kMaxAnnotations = 100'000;
constexpr std::size_t kMaxFields = 100'000;
constexpr std::size_t kMaxFieldDepth = 64;  // /Parent links followed from an annotation
constexpr std::size_t kMaxOutlineItems = 100'000;
constexpr std::size_t kMaxMessageBytes = 300;

constexpr std::string_view kTooManyPages = "PDF has too many pages";
constexpr std::string_view kTooMuchText = "PDF text exceeds 64 MiB";

using Object = QPDFObjectHandle;
using Status = std::expected<void, std::string>;
using zerav::PageTextFailure;
using zerav::PageTextLimits;

std::unexpected<std::string> refuse(std::string_view why) { return std::unexpected(std::string(why)); }

struct Item {
  int kind;
  std::string id;
  std::string bytes;
};

// The items found so far and the text budget they share.
class Items {
 public:
  Status add(int kind, std::string id, std::string bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > budget()) return refuse(kTooMuchText);
    total_ += bytes.size();
    list_.push_back({kind, std::move(id), std::move(bytes)});
    return {};
  }
  Status add_string(std::string id, Object value) {
    if (!value.isString()) return {};
    return add(kZeravPdfTextString, std::move(id), value.getStringValue());
  }
  std::size_t budget() const { return kMaxTextBytes - total_; }
  std::vector<Item> take() { return std::move(list_); }

 private:
  std::vector<Item> list_;
  std::size_t total_ = 0;
};

// Collects a decoded stream up to a limit, and stops the decoder by throwing past it.
class ContentScan;

class BoundedSink : public Pipeline {
 public:
  BoundedSink(std::size_t limit, bool keep, ContentScan* scan = nullptr)
      : Pipeline("bounded", nullptr), limit_(limit), keep_(keep), scan_(scan) {}
  void write(unsigned char const* data, size_t len) override;
  void finish() override {}
  std::size_t size() const { return size_; }
  bool overflow() const { return overflow_; }
  // The sink has taken nothing yet, and either keeps the bytes without scanning them or
  // scans them without keeping them: a stream may be inflated into it whole (inflate_into).
  bool takes_whole() const { return size_ == 0 && keep_ == (scan_ == nullptr); }
  // kBad sends the stream through the library's pipeline, which reads what it can of
  // damaged data, and scans a stream too large to inflate whole a piece at a time.
  zerav::FlateResult inflate_into(std::string_view zlib);
  std::string& bytes() { return bytes_; }

 private:
  // A scanning sink inflates a stream whole up to this size, scans it, and drops it.
  static constexpr std::size_t kWholeScanBytes = 16u << 20;

  std::size_t limit_;
  bool keep_;
  ContentScan* scan_;
  std::size_t size_ = 0;
  bool overflow_ = false;
  std::string bytes_;
};

// Counts, while a content stream is decoded, what a page-text reader keeps in memory for
// it: saved graphics states (q without Q) and path segments not yet painted. Strings are
// not told apart from operators, so the counts err high, never low.
class ContentScan {
 public:
  // Every byte of every page passes here: a token is known by its length (up to three,
  // which stands for any longer one) and its first two bytes, not kept as a string.
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (kDelimiters[static_cast<unsigned char>(c)]) {
        if (length_ != 0) end_token();
        continue;
      }
      if (length_ == 0) first_ = c;
      if (length_ == 1) second_ = c;
      if (length_ < 3) ++length_;
    }
  }
  void finish() {
    if (length_ != 0) end_token();
  }
  bool too_complex() const { return depth_ > kMaxDepth || segments_ > kMaxSegments; }
  // Each counted token takes a byte or two and a delimiter after it but the last, so a
  // stream this short cannot pass either bound: most pages' content need not be read.
  static constexpr bool too_short_to_be_complex(std::size_t bytes) {
    return bytes < 2 * std::min(kMaxDepth, kMaxSegments);
  }

 private:
  static constexpr std::size_t kMaxDepth = 10'000;
  static constexpr std::size_t kMaxSegments = 1'000'000;

  static constexpr std::array<bool, 256> kDelimiters = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view(" \n\r\t\f()<>[]{}/%")) table[static_cast<unsigned char>(c)] = true;
    table[0] = true;
    return table;
  }();

  void end_token() {
    const std::size_t n = length_;
    length_ = 0;
    if (n > 2) return;
    const char a = first_;
    const char b = n == 2 ? second_ : '\0';
    if (n == 1 && a == 'q') {
      ++open_;
      depth_ = std::max(depth_, open_);
    } else if (n == 1 && a == 'Q') {
      if (open_ > 0) --open_;
    } else if ((n == 1 && (a == 'l' || a == 'c' || a == 'v' || a == 'y' || a == 'h')) || (a == 'r' && b == 'e')) {
      // A move alone only replaces the current point: readers keep nothing for it.
      ++pending_;
      segments_ = std::max(segments_, pending_);
    } else if ((n == 1 && (a == 'S' || a == 's' || a == 'f' || a == 'F' || a == 'B' || a == 'b' || a == 'n')) ||
               (b == '*' && (a == 'f' || a == 'B' || a == 'b'))) {
      pending_ = 0;
    }
  }

  std::size_t length_ = 0;
  char first_ = '\0';
  char second_ = '\0';
  std::size_t open_ = 0;
  std::size_t depth_ = 0;
  std::size_t pending_ = 0;
  std::size_t segments_ = 0;
};

void BoundedSink::write(unsigned char const* data, size_t len) {
  if (len > limit_ - size_) {
    overflow_ = true;
    throw std::length_error("stream exceeds its limit");
  }
  size_ += len;
  if (keep_) bytes_.append(reinterpret_cast<const char*>(data), len);
  if (scan_ != nullptr) scan_->feed(std::string_view(reinterpret_cast<const char*>(data), len));
}

zerav::FlateResult BoundedSink::inflate_into(std::string_view zlib) {
  const std::size_t room = scan_ != nullptr ? std::min(limit_, kWholeScanBytes) : limit_;
  zerav::FlateResult result = zerav::inflate_zlib(zlib, room, bytes_);
  if (result == zerav::FlateResult::kDone) {
    size_ = bytes_.size();
    if (scan_ != nullptr) {
      if (!ContentScan::too_short_to_be_complex(bytes_.size())) scan_->feed(bytes_);
      std::string().swap(bytes_);
    }
  } else if (result == zerav::FlateResult::kTooLarge) {
    if (room == limit_) {
      overflow_ = true;
    } else {
      result = zerav::FlateResult::kBad;
    }
  }
  return result;
}

// The raw data of a stream whose one filter is FlateDecode, without parameters, as most
// page content is: inflated in one call, it costs half what the library's pipeline does.
std::optional<std::shared_ptr<Buffer>> sole_flate_data(Object stream) {
  Object dict = stream.getDict();
  Object filter = dict.getKey("/Filter");
  Object parameters = dict.getKey("/DecodeParms");
  if (filter.isArray()) {
    if (filter.getArrayNItems() != 1) return std::nullopt;
    filter = filter.getArrayItem(0);
  }
  if (parameters.isArray()) {
    if (parameters.getArrayNItems() > 1) return std::nullopt;
    parameters = parameters.getArrayNItems() == 1 ? parameters.getArrayItem(0) : Object::newNull();
  }
  if (!filter.isNameAndEquals("/FlateDecode") || !parameters.isNull() || dict.hasKey("/F")) return std::nullopt;
  return stream.getRawStreamData();
}

// False when the stream cannot be decoded; the sink says whether it grew past its limit.
bool decode_stream(Object stream, BoundedSink& sink) {
  try {
    if (const auto raw = sink.takes_whole() ? sole_flate_data(stream) : std::nullopt) {
      const std::string_view zlib(reinterpret_cast<const char*>((*raw)->getBuffer()), (*raw)->getSize());
      const zerav::FlateResult result = sink.inflate_into(zlib);
      if (result != zerav::FlateResult::kBad) return result == zerav::FlateResult::kDone;
      // Damaged data: the library reads what it can of it.
    }
    return stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_generalized, true) && !sink.overflow();
  } catch (const std::exception&) {
    return false;
  }
}

// The value of `key` in `dict`; null when `dict` is no dictionary (the file may put
// anything where a dictionary belongs).
Object entry(Object dict, const std::string& key) { return dict.isDictionary() ? dict.getKey(key) : Object::newNull(); }

std::string id_of(std::string_view prefix, std::size_t n) { return std::string(prefix) + std::to_string(n); }

// ---- page tree -----------------------------------------------------------------------

// The page objects in reading order. A page named twice counts twice, as readers show it
// twice; an inner node that is its own ancestor is refused.
std::expected<std::vector<Object>, std::string> page_leaves(Object root) {
  struct Frame {
    Object kids;
    int next;
    std::set<QPDFObjGen>::iterator on_path;
  };
  std::vector<Object> leaves;
  std::vector<Frame> path;
  std::set<QPDFObjGen> on_path;
  std::size_t visits = 0;
  auto enter = [&](Object node) -> Status {
    if (++visits > kMaxPageTreeVisits) return refuse(kTooManyPages);
    if (!node.isDictionary()) return {};
    Object kids = node.getKey("/Kids");
    if (!kids.isArray()) {
      if (leaves.size() == kMaxPages) return refuse(kTooManyPages);
      leaves.push_back(node);
      return {};
    }
    auto at = on_path.end();
    if (node.isIndirect()) {  // a direct node cannot be its own ancestor
      bool fresh = false;
      std::tie(at, fresh) = on_path.insert(node.getObjGen());
      if (!fresh) return refuse("PDF page tree has a loop");
    }
    path.push_back({kids, 0, at});
    return {};
  };
  if (root.isDictionary()) {
    if (auto entered = enter(root.getKey("/Pages")); !entered) return std::unexpected(entered.error());
  }
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next == top.kids.getArrayNItems()) {
      if (top.on_path != on_path.end()) on_path.erase(top.on_path);
      path.pop_back();
      continue;
    }
    Object kid = top.kids.getArrayItem(top.next++);
    if (auto entered = enter(kid); !entered) return std::unexpected(entered.error());
  }
  return leaves;
}

std::vector<Object> content_streams(Object page) {
  Object contents = page.getKey("/Contents");
  if (contents.isStream()) return {contents};
  std::vector<Object> streams;
  if (!contents.isArray()) return streams;
  for (int i = 0; i < contents.getArrayNItems(); ++i) {
    if (Object s = contents.getArrayItem(i); s.isStream()) streams.push_back(s);
  }
  return streams;
}

// The decoded size of the pages' content, a stream counted at each page that shows it.
struct ContentSize {
  std::size_t largest_page = 0;
  std::size_t total = 0;
};

std::expected<ContentSize, std::string> check_content_size(const std::vector<Object>& pages) {
  std::map<QPDFObjGen, std::size_t> decoded;  // a stream shared by pages is decoded once
  ContentSize size;
  for (const Object& page : pages) {
    std::size_t page_size = 0;
    for (Object stream : content_streams(page)) {
      auto [at, fresh] = decoded.try_emplace(stream.getObjGen(), 0);
      if (fresh) {
        ContentScan scan;
        BoundedSink sink(kMaxContentBytes - size.total, false, &scan);
        decode_stream(stream, sink);
        if (sink.overflow()) return refuse("PDF page content is too large");
        scan.finish();
        // A reader of page text would keep every saved state and unpainted segment.
        if (scan.too_complex()) return refuse("PDF page content is too complex");
        at->second = sink.size();
      }
      if (at->second > kMaxContentBytes - size.total) return refuse("PDF page content is too large");
      size.total += at->second;
      page_size += at->second;
    }
    size.largest_page = std::max(size.largest_page, page_size);
  }
  return size;
}

Object page_resources(Object page);

// A page-text reader maps every code of every ToUnicode range; a map past the bound our
// own reader keeps would take it minutes. Page fonts and those of the forms they draw.
Status check_fonts(const std::vector<Object>& pages) {
  std::set<QPDFObjGen> seen;
  std::map<QPDFObjGen, std::size_t> form_entries;  // counted again at each page that draws the form
  std::size_t entries = 0;
  // Checks the fonts of `resources`; the number of its font entries.
  const auto check = [&](Object resources) -> std::expected<std::size_t, std::string> {
    Object fonts = entry(resources, "/Font");
    if (!fonts.isDictionary()) return 0;
    const std::set<std::string> keys = fonts.getKeys();
    entries += keys.size();
    if (entries > kMaxPageFontEntries) return refuse(kTooManyFonts);
    for (const std::string& key : keys) {
      Object font = fonts.getKey(key);
      if (!font.isDictionary() || (font.isIndirect() && !seen.insert(font.getObjGen()).second)) continue;
      Object to_unicode = font.getKey("/ToUnicode");
      if (!to_unicode.isStream() || (to_unicode.isIndirect() && !seen.insert(to_unicode.getObjGen()).second)) continue;
      BoundedSink sink(16u << 20, true);
      if (!decode_stream(to_unicode, sink)) continue;
      if (zerav::PdfCMap::parse(sink.bytes()).mappings() >= zerav::PdfCMap::kMaxMappings) {
        return refuse("PDF font has too large a ToUnicode map");
      }
    }
    return keys.size();
  };
  for (Object page : pages) {
    Object resources = page_resources(page);
    if (auto checked = check(resources); !checked) return std::unexpected(checked.error());
    Object xobjects = entry(resources, "/XObject");
    if (!xobjects.isDictionary()) continue;
    for (const std::string& key : xobjects.getKeys()) {
      Object x = xobjects.getKey(key);
      if (!x.isStream()) continue;
      if (x.isIndirect()) {
        if (const auto known = form_entries.find(x.getObjGen()); known != form_entries.end()) {
          entries += known->second;
          if (entries > kMaxPageFontEntries) return refuse(kTooManyFonts);
          continue;
        }
      }
      auto checked = check(x.getDict().getKey("/Resources"));
      if (!checked) return std::unexpected(checked.error());
      if (x.isIndirect()) form_entries.emplace(x.getObjGen(), *checked);
    }
  }
  return {};
}

// ---- page text -----------------------------------------------------------------------

// How long the page-text reader may take. It reads some 10 MiB of file or page content a
// second and a page in milliseconds; it is given five times that, and 5 s more. Past it
// the text of a page is taken to have no end: a few kilobytes drawn over and over at one
// place keep its layout going for minutes.
constexpr auto kPageTextBase = std::chrono::seconds(5);
constexpr std::size_t kPageTextBytesPerMillisecond = (2u << 20) / 1000;
constexpr auto kPageTextPerPage = std::chrono::milliseconds(10);

PageTextLimits page_text_limits(std::size_t file_bytes, const ContentSize& content, std::size_t pages,
                                std::size_t max_text) {
  const auto reading = [](std::size_t bytes) {
    return std::chrono::milliseconds(bytes / kPageTextBytesPerMillisecond);
  };
  return {kPageTextBase + reading(file_bytes + content.largest_page),
          kPageTextBase + reading(file_bytes + content.total) + kPageTextPerPage * pages, max_text};
}

// The page-text reader (pdf_text_process.h), beside this module.
const std::string& page_text_reader() {
  static const std::string path = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&page_text_reader), &info) == 0 || info.dli_fname == nullptr) {
      return std::string();
    }
    return zerav::page_text_reader_beside(info.dli_fname);
  }();
  return path;
}

Status page_text_items(zerav::PageTextReader& reader, std::string_view bytes, std::size_t pages,
                       const ContentSize& content, Items& items) {
  if (bytes.size() > INT_MAX) return refuse("PDF file is too large");
  const PageTextLimits limits = page_text_limits(bytes.size(), content, pages, items.budget());
  // Its CPU time stops it, should this process end before it and leave it running.
  const auto cpu_seconds = std::chrono::ceil<std::chrono::seconds>(limits.total) + std::chrono::seconds(10);
  auto texts = reader.read(bytes, pages, limits, cpu_seconds.count());
  if (!texts) {
    const PageTextFailure& failure = texts.error();
    switch (failure.kind) {
      case PageTextFailure::kNotStarted: return refuse("PDF support is not installed");
      case PageTextFailure::kUnreadable: return refuse("the pages cannot be read");
      case PageTextFailure::kLocked:
        return refuse("the pages cannot be read: the encryption dictionary is not usable");
      case PageTextFailure::kTooSlow:
        return refuse("reading the text of page " + std::to_string(failure.page) + " takes too long");
      case PageTextFailure::kTooMuchText: return refuse(kTooMuchText);
      case PageTextFailure::kStopped:
        return refuse("the text of page " + std::to_string(failure.page) + " cannot be read");
    }
  }
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (!(*texts)[i]) continue;  // a page whose text cannot be read has none
    if (auto added = items.add(kZeravPdfPageText, id_of("page_", i + 1), std::move(*(*texts)[i])); !added) {
      return added;
    }
  }
  return {};
}

// ---- other text a reader sees ---------------------------------------------------------

bool is_markup_annotation(Object annotation) {
  static const std::set<std::string> kMarkup = {
      "/Text",      "/FreeText",  "/Line",   "/Square", "/Circle", "/Polygon", "/PolyLine",
      "/Highlight", "/Underline", "/Squiggly", "/StrikeOut", "/Stamp", "/Caret", "/Ink",
      "/FileAttachment", "/Sound", "/Redact", "/Projection"};
  Object subtype = annotation.getKey("/Subtype");
  return subtype.isName() && kMarkup.contains(subtype.getName());
}

// Each annotation dictionary of the pages, in order, with its page and place (from 0).
template <typename Visit>
Status each_annotation(const std::vector<Object>& pages, Visit visit) {
  std::size_t seen = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    Object page = pages[p];  // the library's accessors are not const
    Object annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    const int count = annots.getArrayNItems();
    for (int i = 0; i < count; ++i) {
      if (++seen > kMaxAnnotations) return refuse("PDF has too many annotations");
      Object annotation = annots.getArrayItem(i);
      if (!annotation.isDictionary()) continue;
      if (auto done = visit(annotation, p, i); !done) return done;
    }
  }
  return {};
}

// A UTF-16 text string (byte order mark FE FF) of an odd number of bytes is broken.
bool broken_utf16(Object s) {
  if (!s.isString()) return false;
  const std::string v = s.getStringValue();
  return v.size() % 2 != 0 && v.starts_with("\xFE\xFF");
}

// The page-text reader draws form fields and notes without an appearance of their own,
// laying out their text line by line; on a broken UTF-16 string its layout stops
// advancing and it never returns. Such text is refused before the pages are read: the
// strings of each annotation, and those a field inherits from its parents.
Status check_laid_out_text(const std::vector<Object>& pages) {
  std::set<QPDFObjGen> seen;
  const auto broken_in = [](Object node) {
    for (const char* key : {"/V", "/DV", "/Contents"}) {
      if (broken_utf16(node.getKey(key))) return true;
    }
    Object caption = node.getKey("/MK");
    for (const char* key : {"/CA", "/RC", "/AC"}) {
      if (broken_utf16(entry(caption, key))) return true;
    }
    Object options = node.getKey("/Opt");  // each a string, or a pair of strings
    for (int i = 0; options.isArray() && i < options.getArrayNItems(); ++i) {
      Object option = options.getArrayItem(i);
      if (broken_utf16(option)) return true;
      for (int j = 0; option.isArray() && j < option.getArrayNItems() && j < 2; ++j) {
        if (broken_utf16(option.getArrayItem(j))) return true;
      }
    }
    return false;
  };
  return each_annotation(pages, [&](Object annotation, std::size_t, int) -> Status {
    Object node = annotation;
    for (std::size_t depth = 0; node.isDictionary() && depth < kMaxFieldDepth; ++depth) {
      if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
      if (broken_in(node)) return refuse("PDF form field or annotation holds a broken UTF-16 string");
      node = node.getKey("/Parent");
    }
    return {};
  });
}

Status annotation_items(const std::vector<Object>& pages, Items& items) {
  return each_annotation(pages, [&](Object annotation, std::size_t p, int i) -> Status {
    const std::string id = "annot_" + std::to_string(p + 1) + "_" + std::to_string(i + 1);
    if (auto added = items.add_string(id, annotation.getKey("/Contents")); !added) return added;
    if (!is_markup_annotation(annotation)) return {};
    return items.add_string(id + "_title", annotation.getKey("/T"));
  });
}

Status field_value_items(Object field, const std::string& id, Items& items) {
  Object value = field.getKey("/V");
  if (value.isArray()) {  // the chosen options of a list box
    for (int i = 0; i < value.getArrayNItems(); ++i) {
      if (auto added = items.add_string(id + "_" + std::to_string(i + 1), value.getArrayItem(i)); !added) return added;
    }
  } else if (auto added = items.add_string(id, value); !added) {
    return added;
  }
  return items.add_string(id + "_alt", field.getKey("/TU"));
}

// Each form field depth first in /Fields order, numbered from 1; a field reached twice
// is visited once.
template <typename Visit>
Status each_field(Object root, Visit visit) {
  Object form = root.getKey("/AcroForm");
  if (!form.isDictionary()) return {};
  std::vector<Object> stack{form.getKey("/Fields")};
  std::set<QPDFObjGen> seen;
  std::size_t count = 0;
  while (!stack.empty()) {
    Object node = stack.back();
    stack.pop_back();
    if (node.isArray()) {
      for (int i = node.getArrayNItems() - 1; i >= 0; --i) stack.push_back(node.getArrayItem(i));
      continue;
    }
    if (!node.isDictionary() || (node.isIndirect() && !seen.insert(node.getObjGen()).second)) continue;
    if (++count > kMaxFields) return refuse("PDF has too many form fields");
    if (auto done = visit(node, count); !done) return done;
    if (Object kids = node.getKey("/Kids"); kids.isArray()) stack.push_back(kids);
  }
  return {};
}

Status field_items(Object root, Items& items) {
  return each_field(root, [&](Object field, std::size_t n) { return field_value_items(field, id_of("field_", n), items); });
}

// Each outline item depth first, as a reader lists them, numbered from 1; an item reached
// twice is visited once.
template <typename Visit>
Status each_outline_item(Object root, Visit visit) {
  Object outlines = root.getKey("/Outlines");
  if (!outlines.isDictionary()) return {};
  std::vector<Object> stack{outlines.getKey("/First")};
  std::set<QPDFObjGen> seen;
  std::size_t count = 0;
  while (!stack.empty()) {
    Object item = stack.back();
    stack.pop_back();
    if (!item.isDictionary() || (item.isIndirect() && !seen.insert(item.getObjGen()).second)) continue;
    if (++count > kMaxOutlineItems) return refuse("PDF outline has too many items");
    if (auto done = visit(item, count); !done) return done;
    stack.push_back(item.getKey("/Next"));
    stack.push_back(item.getKey("/First"));
  }
  return {};
}

Status outline_items(Object root, Items& items) {
  return each_outline_item(root, [&](Object item, std::size_t n) {
    return items.add_string(id_of("outline_", n), item.getKey("/Title"));
  });
}

Status info_items(QPDF& pdf, Items& items) {
  Object info = pdf.getTrailer().getKey("/Info");
  if (!info.isDictionary()) return {};
  for (std::string key : {"Title", "Author", "Subject", "Keywords", "Creator", "Producer"}) {
    if (auto added = items.add_string("info_" + key, info.getKey("/" + key)); !added) return added;
  }
  return {};
}

Status xmp_item(Object root, Items& items) {
  Object metadata = root.getKey("/Metadata");
  if (!metadata.isStream()) return {};
  BoundedSink sink(items.budget(), true);
  if (!decode_stream(metadata, sink)) {
    if (sink.overflow()) return refuse(kTooMuchText);
    return {};  // a packet no reader can decode shows nothing
  }
  return items.add(kZeravPdfXmp, "xmp", std::move(sink.bytes()));
}

// ---- the document --------------------------------------------------------------------

struct Outcome {
  int status = kZeravPdfOk;
  std::string message;
  std::vector<Item> items;
};

Outcome failed(int status, std::string_view message) { return {status, std::string(message), {}}; }

// One line of at most kMaxMessageBytes, cut at a character boundary.
std::string one_line(std::string_view text) {
  std::string line(text.substr(0, kMaxMessageBytes));
  if (line.size() < text.size()) {
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
    if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0) line.pop_back();
  }
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

Outcome parse_failure(std::string_view cause) { return failed(kZeravPdfParseError, "PDF parse error: " + one_line(cause)); }

std::shared_ptr<QPDFLogger> silent(std::shared_ptr<QPDFLogger> logger) {
  logger->setInfo(logger->discard());
  logger->setWarn(logger->discard());
  logger->setError(logger->discard());
  return logger;
}

void silence_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Objects without an owning document report to the default logger.
    silent(QPDFLogger::defaultLogger());
  });
}

std::string write_pdf(QPDF& pdf, std::size_t size_hint);

// Reads `bytes` into `pdf` quietly: what qpdf mends as it reads is no concern of the log.
void open_pdf(QPDF& pdf, std::string_view bytes) {
  pdf.setLogger(silent(QPDFLogger::create()));
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("document", bytes.data(), bytes.size());
}

// The page-text reader for one file, started before the file is opened here: it loads
// its libraries meanwhile, and is killed if it is not needed after all.
zerav::PageTextReader start_page_text_reader() { return zerav::PageTextReader({page_text_reader()}); }

// The text a reader of the document sees, unit by unit; `pdf` was opened from `bytes`, and
// `reader` started for it.
Outcome read_document(QPDF& pdf, std::string_view bytes, zerav::PageTextReader& reader) {
  if (pdf.isEncrypted()) return failed(kZeravPdfEncrypted, "PDF is encrypted");

  Object root = pdf.getRoot();
  auto pages = page_leaves(root);
  if (!pages) return parse_failure(pages.error());
  Items items;
  const auto content = check_content_size(*pages);
  Status status = content ? Status() : std::unexpected(content.error());
  if (status) status = check_fonts(*pages);
  if (status) status = check_laid_out_text(*pages);
  if (status) {
    // qpdf mended the file as it read it (a stream length that lies, a broken
    // cross-reference table): the page-text reader reads the file as qpdf writes it,
    // since it may mend the damage otherwise or not at all, and the model must see the
    // text that the redacted copy, written by qpdf, will hold.
    std::string mended;
    if (pdf.anyWarnings()) mended = write_pdf(pdf, bytes.size());
    status = page_text_items(reader, mended.empty() ? bytes : mended, pages->size(), *content, items);
  }
  if (status) status = annotation_items(*pages, items);
  if (status) status = field_items(root, items);
  if (status) status = outline_items(root, items);
  if (status) status = info_items(pdf, items);
  if (status) status = xmp_item(root, items);
  if (!status) return parse_failure(status.error());
  return {kZeravPdfOk, {}, items.take()};
}

// Runs `work` with the libraries silenced, turning every exception into a status.
template <typename Work>
Outcome guarded(Work work) {
  try {
    silence_libraries();
    return work();
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return failed(kZeravPdfEncrypted, "PDF is encrypted");
    return parse_failure(e.getMessageDetail());
  } catch (const std::bad_alloc&) {
    return parse_failure("out of memory");
  } catch (const std::exception& e) {
    return parse_failure(e.what());
  } catch (...) {
    return parse_failure("unknown error");
  }
}

// ---- the redacted copy ----------------------------------------------------------------

constexpr std::size_t kMaxForms = 100'000;
constexpr std::size_t kMaxFontProgramBytes = 16u << 20;  // ToUnicode, CMaps, CIDSet
constexpr std::size_t kMaxResourceDepth = 64;            // /Parent links followed for /Resources
constexpr std::size_t kMaxNameTreeEntries = 1'000'000;   // a larger name tree is left as it is
constexpr int kMaxNameTreeDepth = 64;

// The name without its slash.
std::string name_of(Object o) { return o.isName() ? o.getName().substr(1) : std::string(); }

std::optional<std::string> stream_bytes(Object stream, std::size_t limit) {
  if (!stream.isStream()) return std::nullopt;
  BoundedSink sink(limit, true);
  if (!decode_stream(stream, sink)) return std::nullopt;
  return std::move(sink.bytes());
}

std::vector<std::pair<int, std::string>> differences_of(Object array) {
  std::vector<std::pair<int, std::string>> out;
  if (!array.isArray()) return out;
  int code = 0;
  for (int i = 0; i < array.getArrayNItems() && i < 4096; ++i) {
    Object item = array.getArrayItem(i);
    if (item.isInteger()) code = static_cast<int>(item.getIntValue());
    if (item.isName() && code >= 0 && code < 256) out.emplace_back(code++, name_of(item));
  }
  return out;
}

// Which codes of a simple subset font show a glyph its program holds. A Type1 or CFF
// program is judged by glyph names: those the descriptor's /CharSet lists, else those the
// embedded program holds, against the name each code selects; a font whose names cannot
// be known holds nothing to write with. Others (TrueType) by the codes the document drew
// with: those that ToUnicode maps, else those /Differences names, else those with a width.
std::optional<std::vector<bool>> simple_glyphs_held(Object font, const zerav::SimpleFontInfo& info) {
  std::vector<bool> held(256, false);
  Object descriptor = font.getKey("/FontDescriptor");
  if (info.subtype == "Type1" || info.subtype == "MMType1") {
    std::optional<zerav::FontProgramGlyphs> program;
    if (auto bytes = stream_bytes(entry(descriptor, "/FontFile"), kMaxFontProgramBytes)) {
      program = zerav::read_type1_program(*bytes);
    } else if (Object file = entry(descriptor, "/FontFile3");
               file.isStream() && file.getDict().getKey("/Subtype").isNameAndEquals("/Type1C")) {
      if (auto cff = stream_bytes(file, kMaxFontProgramBytes)) program = zerav::read_cff_program(*cff);
    }
    std::optional<std::set<std::string, std::less<>>> names;
    if (Object char_set = entry(descriptor, "/CharSet"); char_set.isString()) {
      names = zerav::char_set_names(char_set.getStringValue());
    } else if (program) {
      names = program->names;
    }
    if (!names) return held;
    const auto code_names = zerav::simple_glyph_names(info, program ? &program->encoding : nullptr);
    for (std::size_t code = 0; code < 256; ++code) {
      held[code] = !code_names[code].empty() && names->contains(code_names[code]);
    }
    return held;
  }
  bool known = false;
  if (info.to_unicode) {
    const auto cmap = zerav::PdfCMap::parse(*info.to_unicode);
    for (std::uint32_t code = 0; code < 256; ++code) {
      if (cmap.text(code)) held[code] = known = true;
    }
  }
  if (!known && !info.differences.empty()) {
    for (const auto& [code, name] : info.differences) held[code] = known = true;
  }
  Object widths = font.getKey("/Widths");
  Object first = font.getKey("/FirstChar");
  if (!known && widths.isArray() && first.isInteger()) {
    for (int i = 0; i < widths.getArrayNItems(); ++i) {
      const long long code = first.getIntValue() + i;
      Object w = widths.getArrayItem(i);
      if (code >= 0 && code < 256 && w.isNumber() && w.getNumericValue() > 0) held[code] = known = true;
    }
  }
  if (!known) return std::nullopt;
  return held;
}

// The advance of each code of a simple font from /Widths, codes outside it taking the
// descriptor's /MissingWidth; empty when the font has no /Widths (a standard font).
std::vector<double> simple_widths(Object font) {
  Object widths = font.getKey("/Widths");
  Object first = font.getKey("/FirstChar");
  if (!widths.isArray() || !first.isInteger()) return {};
  Object missing = entry(font.getKey("/FontDescriptor"), "/MissingWidth");
  std::vector<double> out(256, missing.isNumber() ? missing.getNumericValue() : 0);
  for (int i = 0; i < widths.getArrayNItems() && i < 256; ++i) {
    const long long code = first.getIntValue() + i;
    if (Object w = widths.getArrayItem(i); code >= 0 && code < 256 && w.isNumber()) out[code] = w.getNumericValue();
  }
  return out;
}

// A CIDFont's /W: "c [w1 w2 ...]" and "c_first c_last w" entries, at most kMaxCidWidths CIDs.
std::map<std::uint32_t, double> cid_widths(Object w) {
  constexpr std::size_t kMaxCidWidths = 65'536;
  std::map<std::uint32_t, double> out;
  if (!w.isArray()) return out;
  const int n = w.getArrayNItems();
  for (int i = 0; i + 1 < n && out.size() < kMaxCidWidths;) {
    Object first = w.getArrayItem(i);
    Object second = w.getArrayItem(i + 1);
    if (!first.isInteger() || first.getIntValue() < 0) break;
    auto cid = static_cast<std::uint32_t>(first.getIntValue());
    if (second.isArray()) {
      for (int k = 0; k < second.getArrayNItems() && out.size() < kMaxCidWidths; ++k) {
        if (Object v = second.getArrayItem(k); v.isNumber()) out[cid + k] = v.getNumericValue();
      }
      i += 2;
      continue;
    }
    if (i + 2 >= n || !second.isInteger()) break;
    Object value = w.getArrayItem(i + 2);
    if (!value.isNumber()) break;
    for (long long c = cid; c <= second.getIntValue() && out.size() < kMaxCidWidths; ++c) {
      out[static_cast<std::uint32_t>(c)] = value.getNumericValue();
    }
    i += 3;
  }
  return out;
}

// The CIDs a CIDSet stream marks, first bit the highest of the first byte.
std::optional<std::set<std::uint32_t>> cid_set(Object descriptor) {
  if (!descriptor.isDictionary()) return std::nullopt;
  auto bytes = stream_bytes(descriptor.getKey("/CIDSet"), kMaxFontProgramBytes);
  if (!bytes) return std::nullopt;
  std::set<std::uint32_t> cids;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      if (static_cast<unsigned char>((*bytes)[i]) & (0x80 >> bit)) cids.insert(static_cast<std::uint32_t>(i * 8 + bit));
    }
  }
  return cids;
}

std::unique_ptr<zerav::PdfFont> read_font(Object font) {
  if (!font.isDictionary()) return nullptr;
  std::optional<std::string> to_unicode = stream_bytes(font.getKey("/ToUnicode"), kMaxFontProgramBytes);
  const std::string base_font = name_of(font.getKey("/BaseFont"));
  if (name_of(font.getKey("/Subtype")) == "Type0") {
    zerav::CompositeFontInfo info;
    Object encoding = font.getKey("/Encoding");
    info.encoding_name = name_of(encoding);
    if (encoding.isStream()) info.encoding_cmap = stream_bytes(encoding, kMaxFontProgramBytes);
    info.to_unicode = std::move(to_unicode);
    info.base_font = base_font;
    if (Object descendants = font.getKey("/DescendantFonts"); descendants.isArray() && descendants.getArrayNItems() > 0) {
      info.cids_present = cid_set(descendants.getArrayItem(0).getKey("/FontDescriptor"));
    }
    auto made = zerav::PdfFont::composite(info);
    if (!made) return nullptr;
    if (Object descendants = font.getKey("/DescendantFonts");
        descendants.isArray() && descendants.getArrayNItems() > 0) {
      Object cid_font = descendants.getArrayItem(0);
      Object dw = entry(cid_font, "/DW");
      made->set_cid_widths(cid_widths(entry(cid_font, "/W")), dw.isNumber() ? dw.getNumericValue() : 1000);
    }
    return std::make_unique<zerav::PdfFont>(std::move(*made));
  }
  zerav::SimpleFontInfo info;
  info.subtype = name_of(font.getKey("/Subtype"));
  info.base_font = base_font;
  Object encoding = font.getKey("/Encoding");
  if (encoding.isName()) info.base_encoding = name_of(encoding);
  if (encoding.isDictionary()) {
    info.base_encoding = name_of(encoding.getKey("/BaseEncoding"));
    info.differences = differences_of(encoding.getKey("/Differences"));
  }
  info.to_unicode = std::move(to_unicode);
  if (Object flags = font.getKey("/FontDescriptor").getKey("/Flags"); flags.isInteger()) {
    info.symbolic = (flags.getIntValue() & 4) != 0;
  }
  auto probe = zerav::PdfFont::simple(info);
  if (probe && probe->subset()) info.glyph_present = simple_glyphs_held(font, info);
  auto made = info.glyph_present ? zerav::PdfFont::simple(info) : std::move(probe);
  if (!made) return nullptr;
  // Type3 glyphs are measured in their own matrix: their widths are not text space units.
  if (info.subtype != "Type3") made->set_code_widths(simple_widths(font));
  return std::make_unique<zerav::PdfFont>(std::move(*made));
}

// Fonts read once per dictionary, a direct one too: a content may select the same font
// millions of times.
class FontTable {
 public:
  const zerav::PdfFont* get(Object font) {
    if (!font.isDictionary()) return nullptr;
    if (!font.isIndirect()) {
      // Known by the object itself, which the entry keeps alive so that its address
      // cannot come back as another dictionary's.
      auto [at, fresh] = direct_.try_emplace(font.getObjectPtr());
      if (fresh) at->second = {font, read_font(font)};
      return at->second.second.get();
    }
    auto [at, fresh] = fonts_.try_emplace(font.getObjGen());
    if (fresh) at->second = read_font(font);
    return at->second.get();
  }

 private:
  std::map<QPDFObjGen, std::unique_ptr<zerav::PdfFont>> fonts_;
  std::map<const void*, std::pair<Object, std::unique_ptr<zerav::PdfFont>>> direct_;
};

// A name for the standard font that no font of `resources` has yet.
std::string fresh_font_name(Object resources) {
  Object fonts = entry(resources, "/Font");
  for (int n = 1;; ++n) {
    std::string name = "ZvF" + std::to_string(n);
    if (!fonts.isDictionary() || !fonts.hasKey("/" + name)) return name;
  }
}

void add_fallback_font(QPDF& pdf, Object resources, const std::string& name) {
  if (!resources.hasKey("/Font") || !resources.getKey("/Font").isDictionary()) {
    resources.replaceKey("/Font", Object::newDictionary());
  }
  resources.getKey("/Font").replaceKey("/" + name, pdf.makeIndirectObject(Object::parse(std::string(zerav::kFallbackPdfFont))));
}

struct Form {
  Object stream;
  Object resources;  // used when the form has none of its own
};

// The tokens of a content stream, read straight from its bytes: the library's tokenizer
// copies every token into new strings and reads through a virtual source a byte at a
// time, which cost more than the rest of the rebuild. Only strings and names are decoded,
// into one buffer the caller keeps; the rest is known by its place in the content.
class ContentLexer {
 public:
  enum class Type {
    kEof, kBad, kWord, kNumber, kName, kString, kArrayOpen, kArrayClose, kDictOpen, kDictClose, kOther
  };
  struct Token {
    Type type = Type::kEof;
    std::size_t begin = 0;
    std::size_t end = 0;
    // A string's bytes, a name with its slash and #xx escapes decoded: appended to the
    // values buffer, at [value_begin, value_end).
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
  };

  ContentLexer(std::string_view content, std::string& values) : content_(content), values_(values) {}

  // Reads the next token into `token`, skipping white space and comments.
  void next(Token& token) {
    token.value_begin = values_.size();
    next_token(token);
    token.value_end = values_.size();
  }

  // Passes over the data of an inline image, which follows its ID: up to an EI that
  // stands alone and is followed by what reads as content, or to the end. Data full of
  // such EIs would make the look past each one add up, so the looks share a budget in
  // proportion to the content; once it is spent, the first EI that stands alone ends it.
  void skip_inline_image() {
    for (std::size_t at = pos_;; ++at) {
      at = content_.find("EI", at);
      if (at == std::string_view::npos) {
        pos_ = content_.size();
        return;
      }
      if (at == 0 || !is_space(content_[at - 1])) continue;
      if (at + 2 < content_.size() && !is_space(content_[at + 2]) && !is_delimiter(content_[at + 2])) continue;
      if (check_budget_ < kCheckWindow || reads_as_content(at + 2)) {
        pos_ = at;
        return;
      }
      check_budget_ -= kCheckWindow;
    }
  }

  static bool is_space(char c) { return (kClass[static_cast<unsigned char>(c)] & kSpace) != 0; }
  static bool is_delimiter(char c) { return (kClass[static_cast<unsigned char>(c)] & kDelimiter) != 0; }

 private:
  // What each byte is to the lexer, looked up once per byte: white space or a delimiter.
  static constexpr unsigned char kSpace = 1;
  static constexpr unsigned char kDelimiter = 2;
  static constexpr std::array<unsigned char, 256> kClass = [] {
    std::array<unsigned char, 256> table{};
    for (const char c : std::string_view(" \n\r\t\f\v\0", 7)) table[static_cast<unsigned char>(c)] |= kSpace;
    for (const char c : std::string_view("()<>[]{}/%")) table[static_cast<unsigned char>(c)] |= kDelimiter;
    return table;
  }();
  // The value of each hex digit; kHexSpace for white space, kNotHex for the rest.
  static constexpr unsigned char kHexSpace = 16;
  static constexpr unsigned char kNotHex = 17;
  static constexpr std::array<unsigned char, 256> kHexValue = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                 : (kClass[c] & kSpace) ? kHexSpace
                                        : kNotHex;
    }
    return table;
  }();
  static bool ends_word(char c) { return (kClass[static_cast<unsigned char>(c)] & (kSpace | kDelimiter)) != 0; }

  // Bytes after an EI that are looked at to judge it.
  static constexpr std::size_t kCheckWindow = 128;

  // Image data may hold the bytes "EI": the one that ends it is followed by a few tokens
  // that could be content, not by binary noise. Only the window after it is read; a token
  // that runs past the window counts as content.
  bool reads_as_content(std::size_t from) const {
    const std::string_view window = content_.substr(0, std::min(content_.size(), from + kCheckWindow));
    std::string values;
    ContentLexer check(window, values);
    check.pos_ = from;
    Token token;
    for (int i = 0; i < 10; ++i) {
      check.next(token);
      if (token.type == Type::kEof) return true;
      if (token.end == window.size() && window.size() < content_.size()) return true;
      if (token.type == Type::kBad) return false;
      if (token.type != Type::kWord) continue;
      bool alpha = false;
      bool other = false;
      for (const char c : content_.substr(token.begin, token.end - token.begin)) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '*') {
          alpha = true;
        } else if (b < 32 || b >= 127) {
          return false;
        } else {
          other = true;
        }
      }
      if (alpha && other) return false;
    }
    return true;
  }

  // The token at the reading position, its value appended to the values buffer.
  void next_token(Token& token) {
    skip_ignorable();
    token.begin = pos_;
    if (pos_ == content_.size()) {
      token.type = Type::kEof;
      token.end = pos_;
      return;
    }
    const char c = content_[pos_++];
    switch (c) {
      case '(': token.type = literal_string(values_); break;
      case ')': token.type = Type::kBad; break;
      case '<':
        if (pos_ < content_.size() && content_[pos_] == '<') {
          ++pos_;
          token.type = Type::kDictOpen;
        } else {
          token.type = hex_string(values_);
        }
        break;
      case '>':
        if (pos_ < content_.size() && content_[pos_] == '>') {
          ++pos_;
          token.type = Type::kDictClose;
        } else {
          token.type = Type::kBad;
        }
        break;
      case '[': token.type = Type::kArrayOpen; break;
      case ']': token.type = Type::kArrayClose; break;
      case '{':
      case '}': token.type = Type::kOther; break;
      case '/': token.type = name(values_); break;
      default: {
        --pos_;
        while (pos_ < content_.size() && !ends_word(content_[pos_])) ++pos_;
        const std::string_view word = content_.substr(token.begin, pos_ - token.begin);
        token.type = is_number(word)                                               ? Type::kNumber
                     : word == "true" || word == "false" || word == "null" ? Type::kOther
                                                                                    : Type::kWord;
      }
    }
    token.end = pos_;
  }

  void skip_ignorable() {
    while (pos_ < content_.size()) {
      const char c = content_[pos_];
      if (is_space(c)) {
        ++pos_;
      } else if (c == '%') {
        while (pos_ < content_.size() && content_[pos_] != '\n' && content_[pos_] != '\r') ++pos_;
      } else {
        return;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // An optional sign, then digits with at most one point among or before them.
  static bool is_number(std::string_view word) {
    std::size_t i = word.starts_with('+') || word.starts_with('-') ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < word.size(); ++i) {
      if (is_digit(word[i])) {
        digits = true;
      } else if (word[i] == '.' && !point) {
        point = true;
      } else {
        return false;
      }
    }
    return digits;
  }

  Type literal_string(std::string& out) {
    int open = 1;
    while (pos_ < content_.size()) {
      // Plain bytes are copied in runs.
      const std::size_t plain = zerav::literal_run_end(content_, pos_);
      out.append(content_, pos_, plain - pos_);
      pos_ = plain;
      if (pos_ == content_.size()) break;
      const char c = content_[pos_++];
      if (c == '(') {
        ++open;
      } else if (c == ')') {
        if (--open == 0) return Type::kString;
      } else if (c == '\r') {  // an end of line reads as one newline
        if (pos_ < content_.size() && content_[pos_] == '\n') ++pos_;
        out += '\n';
        continue;
      } else if (c == '\\') {
        if (pos_ == content_.size()) break;
        const char e = content_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case '\r':  // a line continued
            if (pos_ < content_.size() && content_[pos_] == '\n') ++pos_;
            break;
          case '\n': break;
          default:
            if (e >= '0' && e <= '7') {
              int code = e - '0';
              for (int k = 0; k < 2 && pos_ < content_.size() && content_[pos_] >= '0' && content_[pos_] <= '7'; ++k) {
                code = code * 8 + (content_[pos_++] - '0');
              }
              out += static_cast<char>(code & 0xFF);
            } else {
              out += e;
            }
        }
        continue;
      }
      out += c;
    }
    return Type::kBad;  // unterminated
  }

  // Decoded into room made once: most text of composite fonts comes as hex strings.
  Type hex_string(std::string& out) {
    const std::size_t close = std::min(content_.find('>', pos_), content_.size());
    const std::size_t at = out.size();
    out.resize(at + (close - pos_) / 2 + 1);
    char* p = out.data() + at;
    int high = -1;
    Type type = Type::kBad;  // unterminated, or a byte that is no hex digit
    while (pos_ < content_.size()) {
      // Hex digits in pairs, as most are, make bytes at once.
      if (high < 0) {
        p = hex_pairs(p, close);
        if (pos_ == content_.size()) break;
      }
      const char c = content_[pos_++];
      if (c == '>') {
        if (high >= 0) *p++ = static_cast<char>(high << 4);
        type = Type::kString;
        break;
      }
      const unsigned char v = kHexValue[static_cast<unsigned char>(c)];
      if (v == kHexSpace) continue;
      if (v >= 16) break;
      if (high < 0) {
        high = v;
      } else {
        *p++ = static_cast<char>((high << 4) | v);
        high = -1;
      }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return type;
  }

  // The bytes of the pairs of hex digits from the reading position, up to `end`, written
  // at `p`; returns where they end. Read in locals: the bytes written could alias the
  // members.
  char* hex_pairs(char* p, std::size_t end) {
    const char* in = content_.data() + pos_;
    const char* const stop = content_.data() + end;
    while (stop - in >= 2) {
      const unsigned char h = kHexValue[static_cast<unsigned char>(in[0])];
      const unsigned char l = kHexValue[static_cast<unsigned char>(in[1])];
      if ((h | l) >= 16) break;
      *p++ = static_cast<char>(h << 4 | l);
      in += 2;
    }
    pos_ = static_cast<std::size_t>(in - content_.data());
    return p;
  }

  Type name(std::string& out) {
    out += '/';
    while (pos_ < content_.size() && !ends_word(content_[pos_])) {
      const char c = content_[pos_++];
      if (c == '#' && pos_ + 1 < content_.size() && zerav::hex_digit_value(content_[pos_]) >= 0 &&
          zerav::hex_digit_value(content_[pos_ + 1]) >= 0) {
        out += static_cast<char>((zerav::hex_digit_value(content_[pos_]) << 4) | zerav::hex_digit_value(content_[pos_ + 1]));
        pos_ += 2;
      } else {
        out += c;
      }
    }
    return Type::kName;
  }

  std::string_view content_;
  std::string& values_;
  std::size_t pos_ = 0;
  std::size_t check_budget_ = 4 * content_.size() + (1u << 20);
};

// A content whose shown text would cost too much memory to rewrite.
struct TooMuchText : std::exception {};

// Collects the text-showing operators of one content stream with the state they meet,
// from its tokens: building an object per token would cost more than the rest of the
// rebuild together.

class ShowCollector {
 public:
  ShowCollector(std::string_view content, Object resources, FontTable& fonts, std::vector<Form>& forms)
      : content_(content), resources_(resources), fonts_(fonts), forms_(forms) {}

  // The content's tokens, read the way a reader reads them: operands gather until an
  // operator takes them. The values of operands no show takes are dropped with them.
  zerav::PdfShows collect() {
    // Room for the content of a page of text, whose strings take about half of it; a
    // larger content grows past it.
    const std::size_t room = std::min<std::size_t>(content_.size(), 1 << 22);
    result_.bytes.reserve(room / 2);
    result_.elements.reserve(room / 64);
    result_.shows.reserve(room / 256);
    ContentLexer lexer(content_, result_.bytes);
    ContentLexer::Token token;
    int depth = 0;  // arrays and dictionaries open
    for (;;) {
      lexer.next(token);
      switch (token.type) {
        case ContentLexer::Type::kEof:
          return std::move(result_);
        case ContentLexer::Type::kArrayOpen:
        case ContentLexer::Type::kDictOpen:
          if (depth++ == 0) {
            const Kind kind = token.type == ContentLexer::Type::kArrayOpen ? Kind::kArray : Kind::kDict;
            push({kind, token.begin, token.end, 0, 0, static_cast<std::uint32_t>(result_.elements.size())});
          }
          break;
        case ContentLexer::Type::kArrayClose:
        case ContentLexer::Type::kDictClose:
          if (depth > 0 && --depth == 0) operands_.back().end = token.end;
          break;
        case ContentLexer::Type::kWord: {
          if (depth > 0) break;  // no operator inside an operand
          const std::string_view op = content_.substr(token.begin, token.end - token.begin);
          on_operator(op, token.end);
          operands_.clear();
          properties_.clear();
          result_.bytes.resize(kept_bytes_);
          result_.elements.resize(kept_elements_);
          if (op == "ID") lexer.skip_inline_image();
          break;
        }
        default:
          value(token, depth);
      }
    }
  }

 private:
  enum class Kind { kOther, kName, kNumber, kString, kArray, kDict };
  struct Operand {
    Kind kind;
    std::size_t offset;
    std::size_t end;
    std::uint32_t value_begin;  // a name as the library normalises it, a string's bytes: in result_.bytes
    std::uint32_t value_end;
    std::uint32_t first_element;  // an array's strings and numbers: from here to the end of result_.elements
  };
  struct State {
    std::string_view font_name;
    std::string_view font_size;
    std::string_view horizontal_scaling = "100";
    const zerav::PdfFont* font = nullptr;
  };
  // Operators take at most three operands; the rest of a long run is dropped.
  static constexpr std::size_t kMaxOperands = 16;
  // States kept for Q; deeper q's are counted only (readers stop far sooner).
  static constexpr std::size_t kMaxSaved = 256;
  // Shown strings and TJ elements kept for one content, and the bytes of their strings;
  // past them it is refused, since each costs far more memory than its bytes (the
  // readings and the glyphs' owners take some fourteen bytes for each shown byte).
  static constexpr std::size_t kMaxElements = 1'000'000;
  static constexpr std::size_t kMaxShownBytes = 16u << 20;

  void count_shown(std::size_t bytes) {
    shown_bytes_ += bytes;
    if (shown_bytes_ > kMaxShownBytes) throw TooMuchText();
  }

  void push(Operand operand) {
    if (operands_.size() == kMaxOperands) operands_.erase(operands_.begin());
    operands_.push_back(operand);
  }

  static double number_value(std::string_view written) {
    if (written.starts_with('+')) written.remove_prefix(1);
    double value = 0;
    std::from_chars(written.data(), written.data() + written.size(), value);
    return value;
  }

  void value(const ContentLexer::Token& token, int depth) {
    using Type = ContentLexer::Type;
    const bool number = token.type == Type::kNumber;
    const bool string = token.type == Type::kString;
    const auto value_begin = static_cast<std::uint32_t>(token.value_begin);
    const auto value_end = static_cast<std::uint32_t>(token.value_end);
    if (depth == 1 && !operands_.empty() && operands_.back().kind == Kind::kArray) {
      if ((string || number) && ++elements_ > kMaxElements) throw TooMuchText();
      if (string) {
        count_shown(value_end - value_begin);
        result_.elements.push_back({true, value_begin, value_end, 0});
      }
      if (number) {
        result_.elements.push_back({false, static_cast<std::uint32_t>(token.begin), static_cast<std::uint32_t>(token.end),
                                    number_value(content_.substr(token.begin, token.end - token.begin))});
      }
      return;
    }
    if (depth > 0) {
      // A string in an inline dictionary: a property of marked content if BDC or DP takes it.
      if (string && !operands_.empty() && operands_.back().kind == Kind::kDict) {
        if (++elements_ > kMaxElements) throw TooMuchText();
        properties_.push_back({token.begin, token.end, value_begin, value_end});
      }
      return;
    }
    const Kind kind = string                   ? Kind::kString
                      : token.type == Type::kName ? Kind::kName
                      : number                    ? Kind::kNumber
                                                  : Kind::kOther;
    push({kind, token.begin, token.end, value_begin, value_end, 0});
  }

  std::string_view raw(const Operand& o) const { return content_.substr(o.offset, o.end - o.offset); }
  std::string value_of(const Operand& o) const { return result_.bytes.substr(o.value_begin, o.value_end - o.value_begin); }

  // An operator of one or two bytes as a number, for a switch; 0 for longer ones.
  static constexpr std::uint32_t op_code(std::string_view op) {
    if (op.size() == 1) return static_cast<unsigned char>(op[0]);
    if (op.size() == 2) return static_cast<unsigned char>(op[0]) << 8 | static_cast<unsigned char>(op[1]);
    return 0;
  }

  void on_operator(std::string_view op, std::size_t end) {
    switch (op_code(op)) {
      case op_code("q"):
        if (saved_.size() < kMaxSaved) saved_.push_back(state_);
        else ++unsaved_;
        break;
      case op_code("Q"):
        if (unsaved_ > 0) {
          --unsaved_;
        } else if (!saved_.empty()) {
          state_ = saved_.back();
          saved_.pop_back();
        }
        break;
      case op_code("BT"):
      case op_code("ET"):
      case op_code("Td"):
      case op_code("TD"):
      case op_code("Tm"):
      case op_code("T*"):
        moved_ = true;
        break;
      case op_code("Tf"): {
        if (operands_.size() < 2) break;
        const Operand& name = operands_[operands_.size() - 2];
        if (name.kind != Kind::kName) break;
        state_.font_name = raw(name);
        state_.font_size = raw(operands_.back());
        Object fonts = entry(resources_, "/Font");
        state_.font = fonts.isDictionary() ? fonts_.get(fonts.getKey(value_of(name))) : nullptr;
        break;
      }
      case op_code("Tz"):
        if (!operands_.empty() && operands_.back().kind == Kind::kNumber) state_.horizontal_scaling = raw(operands_.back());
        break;
      case op_code("Tj"):
      case op_code("'"):
      case op_code("\""):
      case op_code("TJ"):
        show(op, end);
        break;
      case op_code("DP"):
      case 0:  // longer operators
        if (op == "BDC" || op == "DP") {
          result_.properties.insert(result_.properties.end(), properties_.begin(), properties_.end());
          kept_bytes_ = result_.bytes.size();
        }
        break;
      case op_code("Do"): {
        if (operands_.empty() || operands_.back().kind != Kind::kName) break;
        Object xobjects = entry(resources_, "/XObject");
        Object x = xobjects.isDictionary() ? xobjects.getKey(value_of(operands_.back())) : Object::newNull();
        if (x.isStream() && x.getDict().getKey("/Subtype").isNameAndEquals("/Form")) forms_.push_back({x, resources_});
        break;
      }
      default:
        break;
    }
  }

  void show(std::string_view op, std::size_t end) {
    using Show = zerav::PdfShow;
    const std::size_t needed = op == "\"" ? 3 : 1;
    if (operands_.size() < needed) return;
    const Operand& text = operands_.back();
    Show s;
    if (op == "TJ") {
      if (text.kind != Kind::kArray) return;
      s.kind = Show::Kind::kTJ;
      s.first_element = text.first_element;
    } else {
      if (text.kind != Kind::kString) return;
      if (++elements_ > kMaxElements) throw TooMuchText();
      s.kind = op == "Tj" ? Show::Kind::kTj : op == "'" ? Show::Kind::kQuote : Show::Kind::kDoubleQuote;
      s.first_element = static_cast<std::uint32_t>(result_.elements.size());
      count_shown(text.value_end - text.value_begin);
      result_.elements.push_back({true, text.value_begin, text.value_end, 0});
      if (op != "Tj") moved_ = true;
      if (op == "\"") {
        s.word_spacing = raw(operands_[operands_.size() - 3]);
        s.char_spacing = raw(operands_[operands_.size() - 2]);
      }
    }
    s.element_count = static_cast<std::uint32_t>(result_.elements.size()) - s.first_element;
    s.begin = operands_[operands_.size() - needed].offset;
    s.end = end;
    s.font = state_.font;
    s.font_name = state_.font_name;
    s.font_size = state_.font_size;
    s.horizontal_scaling = state_.horizontal_scaling;
    s.moved = moved_;
    moved_ = false;
    result_.shows.push_back(s);
    kept_bytes_ = result_.bytes.size();
    kept_elements_ = result_.elements.size();
  }

  std::string_view content_;
  Object resources_;
  FontTable& fonts_;
  std::vector<Form>& forms_;
  std::vector<Operand> operands_;
  State state_;
  std::vector<State> saved_;
  std::size_t unsaved_ = 0;
  std::size_t elements_ = 0;
  std::size_t shown_bytes_ = 0;
  bool moved_ = true;
  zerav::PdfShows result_;
  std::vector<zerav::PdfShows::Property> properties_;  // strings of the inline dictionary among the operands
  std::size_t kept_bytes_ = 0;  // of result_, taken by shows and properties
  std::size_t kept_elements_ = 0;
};

// The resources a page uses: its own, else the nearest ancestor's.
Object page_resources(Object page) {
  Object node = page;
  for (std::size_t depth = 0; depth < kMaxResourceDepth && node.isDictionary(); ++depth) {
    if (Object resources = node.getKey("/Resources"); resources.isDictionary()) return resources;
    node = node.getKey("/Parent");
  }
  return Object::newNull();
}

// The streams of the files attached to a document, each once: every stream typed
// /EmbeddedFile, and every stream that the /EF entry of a /Filespec dictionary names,
// wherever that dictionary is written (the attached files' name tree, an annotation,
// inside another object), since the type is optional.
std::vector<Object> attached_files(const std::vector<Object>& objects) {
  std::vector<Object> files;
  std::set<QPDFObjGen> seen;
  const auto add = [&](Object stream) {
    if (stream.isStream() && seen.insert(stream.getObjGen()).second) files.push_back(stream);
  };
  std::vector<Object> containers;
  for (Object object : objects) {
    if (object.isStream() && object.getDict().getKey("/Type").isNameAndEquals("/EmbeddedFile")) add(object);
    containers.push_back(object.isStream() ? object.getDict() : object);
  }
  const auto visit = [&](Object value) {
    if (!value.isIndirect() && (value.isDictionary() || value.isArray())) containers.push_back(value);
  };
  while (!containers.empty()) {
    Object holder = containers.back();
    containers.pop_back();
    if (holder.isDictionary()) {
      for (auto& [key, value] : holder.getDictAsMap()) {
        if (key == "/EF" && value.isDictionary()) {
          for (auto& [name, stream] : value.getDictAsMap()) add(stream);
        }
        visit(value);
      }
    } else if (holder.isArray()) {
      for (int i = 0; i < holder.getArrayNItems(); ++i) visit(holder.getArrayItem(i));
    }
  }
  return files;
}

// Finds the originals an attached file holds: in its bytes as UTF-8 or UTF-16 text,
// and inside it when it is itself a document or an archive, whose text is compressed
// (an Office document by the check our own copies pass, a PDF by its text as a reader
// sees it and its own attachments, a ZIP archive entry by entry). What cannot be opened
// to be searched makes the search fail: nothing unsearched leaves with the copy.
class AttachmentSearch {
 public:
  // `used` counts the bytes decoded for searching, within kMaxContentBytes.
  AttachmentSearch(const zerav::ReplacementMap& map, std::size_t& used)
      : map_(map),
        used_(used),
        bytes_{zerav::TextReplacer(zerav::spelled_keys(map, zerav::Spelling::kUtf8)),
               zerav::TextReplacer(zerav::spelled_keys(map, zerav::Spelling::kUtf16Le)),
               zerav::TextReplacer(zerav::spelled_keys(map, zerav::Spelling::kUtf16Be))},
        shown_(zerav::spelled_keys(map, zerav::Spelling::kCollapsed)) {}

  // A stream's decoded bytes, counted against the budget; nullopt when it cannot be
  // decoded within it or uses a filter qpdf does not apply.
  std::optional<std::string> decoded(Object stream) {
    BoundedSink sink(std::min(kMaxTextBytes, kMaxContentBytes - used_), true);
    bool filtered = false;
    try {
      if (!stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, true) || !filtered || sink.overflow()) {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    used_ += sink.size();
    return std::move(sink.bytes());
  }

  // Adds the originals `data` holds to `found`; false when it cannot be searched.
  // `depth` counts the documents and archives it lies in.
  bool holds(std::string_view data, int depth, std::set<std::string>& found) {
    search_bytes(data, found);
    const bool pdf = data.starts_with("%PDF-"), compound = zerav::is_ole_compound(data);
    if (!pdf && !compound && !data.starts_with("PK\x03\x04")) return true;
    if (depth >= kMaxDepth || ++opened_ > kMaxOpened) return false;
    if (compound) return compound_holds(data, depth, found);
    return pdf ? pdf_holds(data, depth, found) : package_holds(data, depth, found);
  }

 private:
  // Attachments inside attachments are opened this deep, and this many documents and
  // archives in all, so that many small ones cannot hold the copy for long; the rest
  // cannot be searched.
  static constexpr int kMaxDepth = 4;
  static constexpr std::size_t kMaxOpened = 64;

  void search_bytes(std::string_view data, std::set<std::string>& found) const {
    for (const zerav::TextReplacer& search : bytes_) {
      for (const auto& match : search.find_all(data)) found.emplace(match.replacement);  // each key maps to its original
    }
  }

  bool pdf_holds(std::string_view data, int depth, std::set<std::string>& found) {
    try {
      zerav::PageTextReader reader = start_page_text_reader();
      QPDF pdf;
      open_pdf(pdf, data);
      const Outcome text = read_document(pdf, data, reader);
      if (text.status != kZeravPdfOk) return false;
      for (const Item& item : text.items) {
        if (item.kind == kZeravPdfXmp) {  // markup: its bytes, decoded from the stream
          search_bytes(item.bytes, found);
          continue;
        }
        const std::string shown =
            item.kind == kZeravPdfTextString ? zerav::pdf_text_string_to_utf8(item.bytes) : item.bytes;
        for (const auto& match : shown_.find_all(zerav::collapse_white_space(shown))) found.emplace(match.replacement);
      }
      for (Object object : attached_files(pdf.getAllObjects())) {
        const auto inner = decoded(object);
        if (!inner || !holds(*inner, depth + 1, found)) return false;
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // A compound file (a legacy Office document, a mail message) stream by stream, since
  // its sectors need not lie in order; a packaged file as the file it wraps.
  bool compound_holds(std::string_view data, int depth, std::set<std::string>& found) {
    auto streams = zerav::read_ole_streams(data, {.max_total_size = kMaxContentBytes - used_});
    if (!streams) return false;
    for (const zerav::OleStream& stream : *streams) {
      if (stream.data.size() > kMaxContentBytes - used_) return false;  // what the streams before it opened counts too
      used_ += stream.data.size();
      if (!holds(zerav::ole_stream_content(stream), depth + 1, found)) return false;
    }
    return true;
  }

  bool package_holds(std::string_view data, int depth, std::set<std::string>& found) {
    if (const auto format = zerav::detect_format(data); format && *format != zerav::DocumentFormat::Pdf) {
      auto left = zerav::originals_left(data, *format, map_, depth + 1);
      if (!left) return false;
      found.merge(*left);
      return true;
    }
    auto archive = zerav::ZipArchive::open(data);
    if (!archive) return false;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      if (archive->entries()[i].is_directory()) continue;
      if (kMaxContentBytes - used_ < archive->entries()[i].uncompressed_size) return false;
      auto entry = archive->read(i);
      if (!entry) return false;
      used_ += entry->size();
      if (!holds(*entry, depth + 1, found)) return false;
    }
    return true;
  }

  const zerav::ReplacementMap& map_;
  std::size_t& used_;
  zerav::TextReplacer bytes_[3];  // originals as UTF-8, UTF-16LE, UTF-16BE
  zerav::TextReplacer shown_;     // originals with white space collapsed, as text shows them
  std::size_t opened_ = 0;        // documents and archives opened
};

class Redactor {
 public:
  Redactor(QPDF& pdf, const zerav::ReplacementMap& map)
      : pdf_(pdf), map_(map), plain_(map), collapsed_(zerav::collapsed_map(map)) {}

  Status run(const std::vector<Object>& pages) {
    // The file's objects as read, taken once: what the rebuild adds holds no original.
    objects_ = pdf_.getAllObjects();
    drop_private_data();
    for (Object page : pages) {
      if (auto done = redact_page(page); !done) return done;
    }
    if (auto done = collect_appearances(pages); !done) return done;
    // Then every other form in the file, drawn nowhere a page or annotation says (an
    // unused resource, a leftover of an edit): its content travels with the copy too.
    for (Object object : objects_) {
      if (object.isStream() && object.getDict().getKey("/Subtype").isNameAndEquals("/Form")) {
        forms_.push_back({object, Object::newNull()});
      }
    }
    if (auto done = redact_forms(); !done) return done;
    redact_strings();
    reorder_name_trees();
    if (auto done = redact_xfa(); !done) return done;
    return redact_metadata();
  }

  // An application's private data (/PieceInfo: the artwork Illustrator keeps to edit
  // the file again, say) describes the document as it was, in forms of the application's
  // own that can be neither rewritten nor searched. The copy leaves it out: a reader
  // does not show it, and the application opens the pages as they now are.
  void drop_private_data() {
    for (Object object : objects_) {
      Object dictionary = object.isStream() ? object.getDict() : object;
      if (dictionary.isDictionary() && dictionary.hasKey("/PieceInfo")) dictionary.removeKey("/PieceInfo");
    }
  }

  // Attached files are copied as they are: an original they hold cannot be rewritten
  // there, so the copy must not leave. The message of the "redaction incomplete" error
  // when one holds an original, or cannot be searched; nullopt when none does.
  std::optional<std::string> attachments_left() {
    if (plain_.empty()) return std::nullopt;
    const std::vector<Object> attached = attached_files(objects_);
    if (attached.empty()) return std::nullopt;
    AttachmentSearch search(map_, searched_bytes_);
    std::set<std::string> found;
    std::size_t files = 0;
    for (Object object : attached) {
      const auto data = search.decoded(object);
      const std::size_t before = found.size();
      if (!data || !search.holds(*data, 0, found)) return "an attached file cannot be read to be searched";
      files += found.size() > before ? 1 : 0;
    }
    if (found.empty()) return std::nullopt;
    const std::size_t n = found.size();
    return std::to_string(n) + (n == 1 ? " value remains in " : " values remain in ") +
           (files == 1 ? "an attached file" : "attached files");
  }

  // Page content written unfiltered, which the copy holds beside the file's own bytes.
  std::size_t written_bytes() const { return written_bytes_; }

 private:
  // The content's text-showing operators rewritten; null when nothing changed or the
  // content cannot be parsed (it is then left as it is, and the check after the rebuild
  // judges what it still shows).
  std::optional<zerav::PdfContentRewrite> rewrite(const std::string& content, Object resources, const std::string& fallback) {
    zerav::PdfShows shows;
    try {
      shows = ShowCollector(content, resources, fonts_, forms_).collect();
    } catch (const TooMuchText&) {
      throw;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Properties of marked content (/ActualText, /Alt) are text strings like any other.
    std::vector<zerav::PdfContentEdit> edits;
    for (const auto& property : shows.properties) {
      const std::string_view bytes = std::string_view(shows.bytes).substr(property.value_begin, property.value_end - property.value_begin);
      if (auto text = replaced_text(bytes)) edits.push_back({property.begin, property.end, zerav::pdf_literal_string(*text)});
    }
    return zerav::rewrite_pdf_shows(content, shows, collapsed_, fallback, edits);
  }

  std::optional<std::string> content_of(Object stream) {
    BoundedSink sink(kMaxContentBytes - content_bytes_, true);
    if (!decode_stream(stream, sink)) {
      if (sink.overflow()) too_large_ = true;
      return std::nullopt;
    }
    content_bytes_ += sink.size();
    return std::move(sink.bytes());
  }

  Status redact_page(Object page) {
    const std::vector<Object> streams = content_streams(page);
    if (streams.empty()) return {};
    std::string content;
    for (Object stream : streams) {
      auto bytes = content_of(stream);
      if (too_large_) return refuse("PDF page content is too large");
      if (!bytes) return {};  // a page whose content cannot be decoded is left as it is
      if (content.empty()) {
        content = std::move(*bytes);
      } else {
        content += *bytes;
      }
      content += '\n';
    }
    Object resources = page_resources(page);
    const std::string fallback = fresh_font_name(resources);
    auto rewritten = rewrite(content, resources, fallback);
    if (!rewritten) return {};
    written_bytes_ += rewritten->content.size();
    page.replaceKey("/Contents", pdf_.makeIndirectObject(Object::newStream(&pdf_, rewritten->content)));
    if (rewritten->uses_fallback) {
      if (!resources.isDictionary()) {
        resources = Object::newDictionary();
        page.replaceKey("/Resources", resources);
      }
      add_fallback_font(pdf_, resources, fallback);
    }
    return {};
  }

  // The appearance streams of annotations, for redact_forms.
  Status collect_appearances(const std::vector<Object>& pages) {
    Object form = pdf_.getRoot().getKey("/AcroForm");
    Object defaults = entry(form, "/DR");
    return each_annotation(pages, [&](Object annotation, std::size_t, int) -> Status {
      Object appearances = annotation.getKey("/AP");
      if (!appearances.isDictionary()) return {};
      for (const char* key : {"/N", "/R", "/D"}) {
        Object ap = appearances.getKey(key);
        if (ap.isStream()) forms_.push_back({ap, defaults});
        if (!ap.isDictionary() || ap.isStream()) continue;
        for (const std::string& state : ap.getKeys()) {
          if (Object s = ap.getKey(state); s.isStream()) forms_.push_back({s, defaults});
        }
      }
      return {};
    });
  }

  // Form XObjects and appearance streams, each once, nested ones as they are found.
  Status redact_forms() {
    std::set<QPDFObjGen> done;
    for (std::size_t i = 0; i < forms_.size(); ++i) {
      Form form = forms_[i];  // the list grows while the form is read
      if (!done.insert(form.stream.getObjGen()).second) continue;
      if (done.size() > kMaxForms) return refuse("PDF has too many form XObjects");
      auto content = content_of(form.stream);
      if (too_large_) return refuse("PDF page content is too large");
      if (!content) continue;
      Object own = form.stream.getDict().getKey("/Resources");
      Object resources = own.isDictionary() ? own : form.resources;
      const std::string fallback = fresh_font_name(resources);
      auto rewritten = rewrite(*content, resources, fallback);
      if (!rewritten) continue;
      form.stream.replaceStreamData(rewritten->content, Object::newNull(), Object::newNull());
      if (!rewritten->uses_fallback) continue;
      if (!own.isDictionary()) {  // the form gets resources of its own, the ones it used plus the font
        own = resources.isDictionary() ? resources.shallowCopy() : Object::newDictionary();
        if (own.hasKey("/Font") && own.getKey("/Font").isDictionary()) own.replaceKey("/Font", own.getKey("/Font").shallowCopy());
        form.stream.getDict().replaceKey("/Resources", own);
      }
      add_fallback_font(pdf_, own, fallback);
    }
    return {};
  }

  // Readers find a name in a name tree (destinations, attached files, scripts) by the
  // order of its keys, which a rewritten key may have broken: such a tree is written
  // anew as one node, its entries sorted.
  void reorder_name_trees() {
    Object trees = pdf_.getRoot().getKey("/Names");
    if (!trees.isDictionary()) return;
    for (const std::string& name : trees.getKeys()) {
      Object tree = trees.getKey(name);
      std::vector<std::pair<std::string, Object>> entries;
      std::set<QPDFObjGen> seen;
      std::vector<std::pair<Object, int>> nodes = {{tree, 0}};
      while (!nodes.empty() && entries.size() <= kMaxNameTreeEntries) {
        auto [node, depth] = nodes.back();
        nodes.pop_back();
        if (!node.isDictionary() || depth > kMaxNameTreeDepth) continue;
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
        Object kids = node.getKey("/Kids");
        for (int i = kids.isArray() ? kids.getArrayNItems() - 1 : -1; i >= 0; --i) nodes.push_back({kids.getArrayItem(i), depth + 1});
        Object pairs = node.getKey("/Names");
        for (int i = 0; pairs.isArray() && i + 1 < pairs.getArrayNItems(); i += 2) {
          if (Object key = pairs.getArrayItem(i); key.isString()) entries.emplace_back(key.getStringValue(), pairs.getArrayItem(i + 1));
        }
      }
      if (entries.size() > kMaxNameTreeEntries) continue;
      const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
      if (std::ranges::is_sorted(entries, by_key)) continue;
      std::ranges::stable_sort(entries, by_key);
      Object flat = Object::newArray();
      for (auto& [key, value] : entries) {
        flat.appendItem(Object::newString(key));
        flat.appendItem(value);
      }
      tree.replaceKey("/Names", flat);
      tree.removeKey("/Kids");
      tree.removeKey("/Limits");
    }
  }

  // The document's metadata packet and those of pages, images and fonts.
  Status redact_metadata() {
    std::set<QPDFObjGen> done;
    std::vector<Object> packets = {pdf_.getRoot().getKey("/Metadata")};
    for (Object object : objects_) {
      if (object.isStream() && object.getDict().getKey("/Type").isNameAndEquals("/Metadata")) packets.push_back(object);
    }
    for (Object packet : packets) {
      if (!packet.isStream() || !done.insert(packet.getObjGen()).second) continue;
      if (auto rewritten = redact_xmp(packet); !rewritten) return rewritten;
    }
    return {};
  }

  // An XFA form's XML, whose data packet holds the values typed into the form beside the
  // fields' own /V, where no page-text reader looks. /XFA is one stream or an array of
  // names and streams, pieces of one XML document: they are read as one and, when a value
  // was replaced, written back as one stream, which readers take as well. One that is no
  // XML as a whole is left as it is unless it holds an original.
  Status redact_xfa() {
    Object form = pdf_.getRoot().getKey("/AcroForm");
    Object xfa = entry(form, "/XFA");
    std::vector<Object> pieces;
    if (xfa.isStream()) pieces.push_back(xfa);
    for (int i = 1; xfa.isArray() && i < xfa.getArrayNItems(); i += 2) pieces.push_back(xfa.getArrayItem(i));
    if (pieces.empty()) return {};
    std::string xdp;
    for (Object piece : pieces) {
      if (!piece.isStream()) return refuse("XFA form: a piece is no stream");
      BoundedSink sink(std::min(kMaxTextBytes - xdp.size(), kMaxContentBytes - searched_bytes_), true);
      if (!decode_stream(piece, sink)) {
        return refuse(sink.overflow() ? "XFA form is too large" : "XFA form: a piece cannot be decoded");
      }
      searched_bytes_ += sink.size();
      xdp += sink.bytes();
    }
    std::size_t replaced = 0;
    auto rewritten = zerav::rewrite_xml_part(xdp, plain_, replaced);
    if (!rewritten) return plain_.contains_any(xdp) ? refuse("XFA form: " + rewritten.error()) : Status();
    if (replaced > 0) form.replaceKey("/XFA", pdf_.makeIndirectObject(Object::newStream(&pdf_, *rewritten)));
    return {};
  }

  Status redact_xmp(Object metadata) {
    BoundedSink sink(std::min(kMaxTextBytes, kMaxContentBytes - searched_bytes_), true);
    if (!decode_stream(metadata, sink)) return sink.overflow() ? refuse("PDF metadata is too large") : Status();
    searched_bytes_ += sink.size();
    std::size_t replaced = 0;
    auto rewritten = zerav::rewrite_xml_part(sink.bytes(), plain_, replaced);
    if (!rewritten) return refuse("XMP metadata: " + rewritten.error());
    if (replaced > 0) metadata.replaceStreamData(*rewritten, Object::newNull(), Object::newNull());
    return {};
  }

  std::optional<std::string> replaced_text(Object value) const {
    if (!value.isString()) return std::nullopt;
    return replaced_text(value.getStringValue());
  }

  // A text string's bytes rewritten with the map; nullopt when nothing matched.
  std::optional<std::string> replaced_text(std::string_view bytes) const {
    const std::string text = zerav::pdf_text_string_to_utf8(bytes);
    const auto matches = plain_.find_all(text);
    if (matches.empty()) return std::nullopt;
    return zerav::utf8_to_pdf_text_string(zerav::TextReplacer::apply(text, matches));
  }

  // Every string of every object and of the trailer, in dictionaries and arrays at any
  // depth. Readers show some (information, outline, annotations, form fields); most
  // they do not (an included figure's information, custom keys, the names of attached
  // files and of destinations), yet all travel with the file. One map rewrites them all,
  // so that names which refer to each other still agree. The trailer's /ID and /Encrypt
  // are binary and left as they are.
  void redact_strings() {
    std::vector<Object> containers = objects_;
    Object trailer = pdf_.getTrailer();
    containers.push_back(trailer);
    while (!containers.empty()) {
      Object holder = containers.back();
      containers.pop_back();
      if (holder.isStream()) holder = holder.getDict();
      const auto visit = [&](Object value, const auto& replace) {
        if (value.isIndirect()) return;  // visited as an object of its own
        if (auto text = replaced_text(value)) {
          replace(Object::newString(*text));
        } else if (value.isDictionary() || value.isArray()) {
          containers.push_back(value);
        }
      };
      if (holder.isDictionary()) {
        const bool is_trailer = holder.isSameObjectAs(trailer);
        for (auto& [key, value] : holder.getDictAsMap()) {
          if (is_trailer && (key == "/ID" || key == "/Encrypt")) continue;
          visit(value, [&](Object text) { holder.replaceKey(key, text); });
        }
      } else if (holder.isArray()) {
        for (int i = 0; i < holder.getArrayNItems(); ++i) {
          visit(holder.getArrayItem(i), [&](Object text) { holder.setArrayItem(i, text); });
        }
      }
    }
  }

  QPDF& pdf_;
  const zerav::ReplacementMap& map_;
  zerav::TextReplacer plain_;
  zerav::TextReplacer collapsed_;
  FontTable fonts_;
  std::vector<Object> objects_;
  std::vector<Form> forms_;
  std::size_t content_bytes_ = 0;
  std::size_t searched_bytes_ = 0;  // metadata and attached files decoded, all together
  std::size_t written_bytes_ = 0;
  bool too_large_ = false;
};

// The writer's output, appended to a string as it comes rather than copied out of the
// library's buffer at the end.
class StringSink : public Pipeline {
 public:
  explicit StringSink(std::string& out) : Pipeline("string", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override { out_.append(reinterpret_cast<const char*>(data), len); }
  void finish() override {}

 private:
  std::string& out_;
};

std::string write_pdf(QPDF& pdf, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  StringSink sink(out);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&sink);
  // Streams keep their bytes; the rewritten ones, which have no filter, stay unfiltered.
  writer.setDecodeLevel(qpdf_dl_none);
  writer.setCompressStreams(false);
  writer.setSuppressOriginalObjectIDs(true);
  writer.write();
  return out;
}

Outcome redact_document(std::string_view bytes, const zerav::ReplacementMap& map) {
  QPDF pdf;
  open_pdf(pdf, bytes);
  if (pdf.isEncrypted()) return failed(kZeravPdfEncrypted, "PDF is encrypted");
  auto pages = page_leaves(pdf.getRoot());
  if (!pages) return parse_failure(pages.error());
  Redactor redactor(pdf, map);
  try {
    if (auto done = redactor.run(*pages); !done) return parse_failure(done.error());
  } catch (const TooMuchText&) {
    return parse_failure("PDF page content shows too many strings");
  }
  if (auto left = redactor.attachments_left()) return failed(kZeravPdfIncomplete, *left);
  Outcome outcome;
  outcome.items.push_back({kZeravPdfFile, "file", write_pdf(pdf, bytes.size() + redactor.written_bytes())});
  return outcome;
}

// ---- crossing the boundary -----------------------------------------------------------

struct OwnedResult : ZeravPdfResult {
  Outcome outcome;
  std::vector<ZeravPdfItem> views;
};

ZeravPdfResult* result_of(Outcome outcome) {
  try {
    auto result = std::make_unique<OwnedResult>();
    result->outcome = std::move(outcome);
    for (const Item& item : result->outcome.items) {
      result->views.push_back({item.kind, item.id.data(), item.id.size(), item.bytes.data(), item.bytes.size()});
    }
    result->status = result->outcome.status;
    result->message = result->outcome.message.data();
    result->message_size = result->outcome.message.size();
    result->items = result->views.data();
    result->item_count = result->views.size();
    return result.release();
  } catch (...) {
    return nullptr;
  }
}

ZeravPdfResult* extract(const char* bytes, std::size_t size, ZeravPdfReader handed) {
  return result_of(guarded([&] {
    const std::string_view document(bytes, size);
    zerav::PageTextReader reader = handed.pid > 0 ? zerav::PageTextReader({handed.input, handed.output, handed.pid})
                                                  : start_page_text_reader();
    QPDF pdf;
    open_pdf(pdf, document);
    return read_document(pdf, document, reader);
  }));
}

zerav::ReplacementMap map_of(const ZeravPdfPair* pairs, std::size_t count) {
  zerav::ReplacementMap map;
  for (std::size_t i = 0; i < count; ++i) {
    map.emplace(std::string(pairs[i].original, pairs[i].original_size),
                std::string(pairs[i].replacement, pairs[i].replacement_size));
  }
  return map;
}

ZeravPdfResult* rebuild(const char* bytes, std::size_t size, const ZeravPdfPair* pairs, std::size_t count) {
  return result_of(guarded([&] { return redact_document(std::string_view(bytes, size), map_of(pairs, count)); }));
}

ZeravPdfResult* search(const char* bytes, std::size_t size, const ZeravPdfPair* pairs, std::size_t count,
                       int nesting) {
  return result_of(guarded([&] {
    const zerav::ReplacementMap map = map_of(pairs, count);
    std::size_t used = 0;
    AttachmentSearch search(map, used);
    std::set<std::string> found;
    if (!search.holds(std::string_view(bytes, size), nesting, found)) {
      return failed(kZeravPdfIncomplete, "the document cannot be searched");
    }
    Outcome outcome;
    for (const std::string& original : found) outcome.items.push_back({kZeravPdfOriginal, "", original});
    return outcome;
  }));
}

void release(ZeravPdfResult* result) { delete static_cast<OwnedResult*>(result); }

constexpr ZeravPdfModule kModule{kZeravPdfModuleVersion, sizeof(ZeravPdfModule), extract, rebuild, search, release};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZeravPdfModule* zerav_pdf_module(void) { return &kModule; }
