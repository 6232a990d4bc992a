// The PDF module: qpdf reads the object model (encryption, page tree, annotations, form
// fields, outline, document information, XMP), poppler-cpp the text of each page. Both
// libraries are silenced, every exception stops here, and every walk over the object
// graph is bounded, because the graph is the file's to shape: it may loop or fan out.
#include "doc/pdf_document.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <array>
#include <climits>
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

namespace {

constexpr std::size_t kMaxPages = 20'000;
// Inner nodes and leaves visited together; a tree that names one node many times stops here.
constexpr std::size_t kMaxPageTreeVisits = 4 * kMaxPages;
constexpr std::size_t kMaxTextBytes = 64ull << 20;
// Decoded page content handed to the page-text reader, counted once per page that shows it:
// a small compressed stream may expand a thousandfold, and a shared one may be drawn on
// every page.
constexpr std::size_t kMaxContentBytes = 256ull << 20;
constexpr std::size_t kMaxAnnotations = 100'000;
constexpr std::size_t kMaxFields = 100'000;
constexpr std::size_t kMaxOutlineItems = 100'000;
constexpr std::size_t kMaxMessageBytes = 300;

constexpr std::string_view kTooManyPages = "PDF has too many pages";
constexpr std::string_view kTooMuchText = "PDF text exceeds 64 MiB";

using Object = QPDFObjectHandle;
using Status = std::expected<void, std::string>;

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
class BoundedSink : public Pipeline {
 public:
  BoundedSink(std::size_t limit, bool keep) : Pipeline("bounded", nullptr), limit_(limit), keep_(keep) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > limit_ - size_) {
      overflow_ = true;
      throw std::length_error("stream exceeds its limit");
    }
    size_ += len;
    if (keep_) bytes_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  std::size_t size() const { return size_; }
  bool overflow() const { return overflow_; }
  std::string& bytes() { return bytes_; }

 private:
  std::size_t limit_;
  bool keep_;
  std::size_t size_ = 0;
  bool overflow_ = false;
  std::string bytes_;
};

// False when the stream cannot be decoded; the sink says whether it grew past its limit.
bool decode_stream(Object stream, BoundedSink& sink) {
  try {
    return stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_generalized, true) && !sink.overflow();
  } catch (const std::exception&) {
    return false;
  }
}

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

Status check_content_size(const std::vector<Object>& pages) {
  std::map<QPDFObjGen, std::size_t> decoded;  // a stream shared by pages is decoded once
  std::size_t total = 0;
  for (const Object& page : pages) {
    for (Object stream : content_streams(page)) {
      auto [at, fresh] = decoded.try_emplace(stream.getObjGen(), 0);
      if (fresh) {
        BoundedSink sink(kMaxContentBytes - total, false);
        decode_stream(stream, sink);
        if (sink.overflow()) return refuse("PDF page content is too large");
        at->second = sink.size();
      }
      if (at->second > kMaxContentBytes - total) return refuse("PDF page content is too large");
      total += at->second;
    }
  }
  return {};
}

// ---- page text -----------------------------------------------------------------------

Status page_text_items(std::string_view bytes, std::size_t pages, Items& items) {
  if (bytes.size() > INT_MAX) return refuse("PDF file is too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return refuse("the pages cannot be read");
  for (std::size_t i = 0; i < pages; ++i) {
    std::string text;
    try {
      std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
      if (!page) continue;
      const poppler::byte_array utf8 = page->text().to_utf8();
      text.assign(utf8.begin(), utf8.end());
    } catch (const std::exception&) {
      continue;  // a page whose text cannot be read has none
    }
    if (auto added = items.add(kZeravPdfPageText, id_of("page_", i + 1), std::move(text)); !added) return added;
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

Status annotation_items(const std::vector<Object>& pages, Items& items) {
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
      const std::string id = "annot_" + std::to_string(p + 1) + "_" + std::to_string(i + 1);
      if (auto added = items.add_string(id, annotation.getKey("/Contents")); !added) return added;
      if (!is_markup_annotation(annotation)) continue;
      if (auto added = items.add_string(id + "_title", annotation.getKey("/T")); !added) return added;
    }
  }
  return {};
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

// Fields depth first in /Fields order; a field reached twice is read once.
Status field_items(Object root, Items& items) {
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
    if (auto added = field_value_items(node, id_of("field_", count), items); !added) return added;
    if (Object kids = node.getKey("/Kids"); kids.isArray()) stack.push_back(kids);
  }
  return {};
}

// Outline items depth first, as a reader lists them; an item reached twice is read once.
Status outline_items(Object root, Items& items) {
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
    if (auto added = items.add_string(id_of("outline_", count), item.getKey("/Title")); !added) return added;
    stack.push_back(item.getKey("/Next"));
    stack.push_back(item.getKey("/First"));
  }
  return {};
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
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  });
}

Outcome read_document(std::string_view bytes) {
  QPDF pdf;
  pdf.setLogger(silent(QPDFLogger::create()));
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("document", bytes.data(), bytes.size());
  if (pdf.isEncrypted()) return failed(kZeravPdfEncrypted, "PDF is encrypted");

  Object root = pdf.getRoot();
  auto pages = page_leaves(root);
  if (!pages) return parse_failure(pages.error());
  Items items;
  Status status = check_content_size(*pages);
  if (status) status = page_text_items(bytes, pages->size(), items);
  if (status) status = annotation_items(*pages, items);
  if (status) status = field_items(root, items);
  if (status) status = outline_items(root, items);
  if (status) status = info_items(pdf, items);
  if (status) status = xmp_item(root, items);
  if (!status) return parse_failure(status.error());
  return {kZeravPdfOk, {}, items.take()};
}

Outcome read_guarded(std::string_view bytes) {
  try {
    silence_libraries();
    return read_document(bytes);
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

// ---- crossing the boundary -----------------------------------------------------------

struct OwnedResult : ZeravPdfResult {
  Outcome outcome;
  std::vector<ZeravPdfItem> views;
};

ZeravPdfResult* extract(const char* bytes, std::size_t size) {
  try {
    auto result = std::make_unique<OwnedResult>();
    result->outcome = read_guarded(std::string_view(bytes, size));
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

void release(ZeravPdfResult* result) { delete static_cast<OwnedResult*>(result); }

constexpr ZeravPdfModule kModule{kZeravPdfModuleVersion, sizeof(ZeravPdfModule), extract, release};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZeravPdfModule* zerav_pdf_module(void) { return &kModule; }
