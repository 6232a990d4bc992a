#include "doc/pdf_module.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "doc/pdf_encodings.h"
#include "doc/pdf_text_process.h"
#include "doc/xml_events.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleFile = "zerav-pdf.so";

DocError not_installed() { return DocError::parse("PDF parse error: PDF support is not installed"); }

// The running program's file with links resolved; empty when the system will not say.
fs::path executable_path() {
  std::error_code ec;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  fs::path resolved = fs::canonical(path, ec);
#else
  fs::path resolved = fs::canonical("/proc/self/exe", ec);
#endif
  return ec ? fs::path() : resolved;
}

// ---- text ----------------------------------------------------------------------------

// `text` with every byte that does not start a well-formed character replaced by U+FFFD.
std::string valid_utf8(std::string text) {
  if (is_valid_utf8(text)) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(static_cast<unsigned char>(text[i]));
    if (i + len <= text.size() && is_valid_utf8(std::string_view(text).substr(i, len))) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The values of an XMP packet, one per line: element text, and the properties written
// as attributes of rdf:Description.
class XmpValues : public XmlVisitor {
 public:
  void on_start(const XmlStart& start) override {
    if (start.local != "Description") return;
    for (const XmlAttribute& attribute : start.attributes) {
      const std::string_view name = attribute.name;
      if (name.starts_with("xmlns") || name.starts_with("rdf:") || name.starts_with("xml:")) continue;
      add(attribute.value);
    }
  }
  void on_text(const XmlText& text) override { add(text.text); }
  std::string take() { return std::move(values_); }

 private:
  void add(std::string_view value) {
    value = trim_white_space(value);
    if (value.empty()) return;
    if (!values_.empty()) values_ += '\n';
    values_ += value;
  }
  std::string values_;
};

std::expected<std::string, DocError> item_text(const ZeravPdfItem& item) {
  const std::string_view bytes(item.bytes, item.size);
  switch (item.kind) {
    case kZeravPdfPageText: return valid_utf8(std::string(bytes));
    case kZeravPdfTextString: return pdf_text_string_to_utf8(bytes);
    case kZeravPdfXmp: {
      XmpValues values;
      if (auto walked = walk_xml(bytes, values); !walked) {
        return std::unexpected(DocError::parse("PDF parse error: XMP metadata: " + walked.error()));
      }
      return values.take();
    }
  }
  return std::string();
}

std::expected<std::vector<TextUnit>, DocError> units_of(const ZeravPdfResult& result) {
  const std::string message(result.message, result.message_size);
  if (result.status == kZeravPdfEncrypted) return std::unexpected(DocError::encrypted(message));
  if (result.status != kZeravPdfOk) return std::unexpected(DocError::parse(message));
  std::vector<TextUnit> units;
  for (std::size_t i = 0; i < result.item_count; ++i) {
    const ZeravPdfItem& item = result.items[i];
    auto text = item_text(item);
    if (!text) return std::unexpected(std::move(text).error());
    // Trimmed where it lies: a page's text is not copied once more.
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) continue;
    const auto from = static_cast<std::size_t>(trimmed.data() - text->data());
    text->resize(from + trimmed.size());
    text->erase(0, from);
    units.push_back({std::string(item.id, item.id_size), std::move(*text)});
  }
  return units;
}

std::vector<ZeravPdfPair> pairs_of(const ReplacementMap& map) {
  std::vector<ZeravPdfPair> pairs;
  for (const auto& [original, replacement] : map) {
    pairs.push_back({original.data(), original.size(), replacement.data(), replacement.size()});
  }
  return pairs;
}

struct LoadedModule {
  const ZeravPdfModule* module = nullptr;
  std::string reader;  // the page-text reader beside the file it was loaded from
};

std::mutex module_mutex;
LoadedModule loaded_module;  // guarded by module_mutex

// Opened once per process; a failed attempt is tried again on the next PDF.
std::expected<LoadedModule, DocError> pdf_module() {
  std::lock_guard lock(module_mutex);
  if (loaded_module.module == nullptr) {
    auto module = open_pdf_module(pdf_module_paths());
    if (!module) return std::unexpected(std::move(module).error());
    Dl_info info{};
    const bool named = ::dladdr(reinterpret_cast<const void*>((*module)->extract), &info) != 0 && info.dli_fname != nullptr;
    loaded_module = {*module, named ? page_text_reader_beside(info.dli_fname) : std::string()};
  }
  return loaded_module;
}

// The page-text reader the module will run, known before the module is loaded: beside the
// module loaded before, else beside the first module file there is. Empty when there is none.
std::string expected_reader() {
  {
    std::lock_guard lock(module_mutex);
    if (loaded_module.module != nullptr) return loaded_module.reader;
  }
  for (const std::string& path : pdf_module_paths()) {
    std::error_code ec;
    if (fs::exists(path, ec)) return page_text_reader_beside(path);
  }
  return {};
}

using ModuleResult = std::unique_ptr<ZeravPdfResult, void (*)(ZeravPdfResult*)>;

// The answer of one call into the module, released when it goes; Parse when the module
// cannot be loaded or its memory ran out.
template <typename Call>
std::expected<ModuleResult, DocError> call_module(Call call) {
  auto module = pdf_module();
  if (!module) return std::unexpected(std::move(module).error());
  ModuleResult result(call(*module), module->module->release);
  if (!result) return std::unexpected(DocError::parse("PDF parse error: out of memory"));
  return result;
}

}  // namespace

std::vector<std::string> pdf_module_paths() {
  std::vector<std::string> paths;
  if (const fs::path program = executable_path(); !program.empty()) {
    paths.push_back((program.parent_path() / kModuleFile).string());
  }
  paths.emplace_back(ZERAV_PDF_MODULE_BUILD_PATH);
  return paths;
}

std::expected<const ZeravPdfModule*, DocError> open_pdf_module(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    using Entry = const ZeravPdfModule* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kZeravPdfModuleSymbol));
    const ZeravPdfModule* module = entry != nullptr ? entry() : nullptr;
    if (module != nullptr && module->version == kZeravPdfModuleVersion && module->size == sizeof(ZeravPdfModule)) {
      return module;  // the handle stays open for the life of the process
    }
    ::dlclose(handle);
  }
  return std::unexpected(not_installed());
}

std::expected<std::vector<TextUnit>, DocError> pdf_text_units(std::string_view bytes) {
  // Started first, so that it loads its libraries while the module is loaded (on the first
  // PDF) and reads the file's structure; killed should the module not take it.
  const std::string reader_path = expected_reader();
  PageTextReader reader(std::vector<std::string>{reader_path});
  auto result = call_module([&](const LoadedModule& m) {
    ZeravPdfReader handed{-1, -1, -1};
    if (m.reader == reader_path) {  // a module from elsewhere runs the reader beside it
      const PageTextReaderHandles handles = reader.release();
      handed = {handles.input, handles.output, handles.pid};
    }
    return m.module->extract(bytes.data(), bytes.size(), handed);
  });
  if (!result) return std::unexpected(std::move(result).error());
  return units_of(**result);
}

std::expected<std::string, DocError> pdf_redacted_copy(std::string_view bytes, const ReplacementMap& map) {
  const std::vector<ZeravPdfPair> pairs = pairs_of(map);
  auto result = call_module([&](const LoadedModule& m) {
    return m.module->rebuild(bytes.data(), bytes.size(), pairs.data(), pairs.size());
  });
  if (!result) return std::unexpected(std::move(result).error());
  const ZeravPdfResult& answer = **result;
  const std::string message(answer.message, answer.message_size);
  if (answer.status == kZeravPdfEncrypted) return std::unexpected(DocError::encrypted(message));
  if (answer.status == kZeravPdfIncomplete) return std::unexpected(DocError::incomplete(message));
  if (answer.status != kZeravPdfOk || answer.item_count != 1 || answer.items[0].kind != kZeravPdfFile) {
    return std::unexpected(DocError::parse(message));
  }
  return std::string(answer.items[0].bytes, answer.items[0].size);
}

std::expected<std::set<std::string>, DocError> pdf_originals(std::string_view bytes, const ReplacementMap& map,
                                                             int nesting) {
  const std::vector<ZeravPdfPair> pairs = pairs_of(map);
  auto result = call_module([&](const LoadedModule& m) {
    return m.module->search(bytes.data(), bytes.size(), pairs.data(), pairs.size(), nesting);
  });
  if (!result) return std::unexpected(std::move(result).error());
  const ZeravPdfResult& answer = **result;
  const std::string message(answer.message, answer.message_size);
  if (answer.status == kZeravPdfIncomplete) return std::unexpected(DocError::incomplete(message));
  if (answer.status != kZeravPdfOk) return std::unexpected(DocError::parse(message));
  std::set<std::string> found;
  for (std::size_t i = 0; i < answer.item_count; ++i) {
    if (answer.items[i].kind == kZeravPdfOriginal) found.emplace(answer.items[i].bytes, answer.items[i].size);
  }
  return found;
}

}  // namespace zerav
