/*
 * Loads libcurl with dlopen, fills a table of its entry points by symbol name and runs its global
 * initialisation, with one mutex around the whole sequence. The table is stored only after all
 * three steps succeed, so a caller gets either a complete table or an error text. A failed attempt
 * stores nothing, and the next call starts again from the first library name.
 */
#include "daemon/curl_library.h"

#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <fmt/format.h>

namespace zerav {
namespace {

#if defined(__APPLE__)
constexpr const char* kLibraryNames[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl.so"};
#endif

// F is deduced from the table field, so the cast follows the declared signature. `missing` keeps
// only the first name not found, which lets the caller run all lookups and test once.
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

std::expected<CurlLibrary, std::string> open_library() {
  void* handle = nullptr;
  std::string why;
  for (const char* name : kLibraryNames) {
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a request;
    // RTLD_LOCAL keeps the library's symbols out of global lookup.
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    // The first error is kept, so if both names fail the message is about the versioned one.
    if (const char* e = ::dlerror(); e != nullptr && why.empty()) why = e;
  }
  if (handle == nullptr) return std::unexpected(fmt::format("cannot load the HTTP library: {}", why));

  CurlLibrary lib{};
  std::string missing;
  resolve(handle, "curl_global_init", lib.global_init, missing);
  resolve(handle, "curl_easy_init", lib.easy_init, missing);
  resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  resolve(handle, "curl_easy_perform", lib.easy_perform, missing);
  resolve(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  resolve(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  resolve(handle, "curl_free", lib.free, missing);
  resolve(handle, "curl_slist_append", lib.slist_append, missing);
  resolve(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  resolve(handle, "curl_url", lib.url, missing);
  resolve(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  resolve(handle, "curl_url_get", lib.url_get, missing);
  resolve(handle, "curl_url_set", lib.url_set, missing);
  resolve(handle, "curl_url_strerror", lib.url_strerror, missing);
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("cannot load the HTTP library: {} is missing", missing));
  }
  if (const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(fmt::format("cannot initialise the HTTP library: {}", lib.easy_strerror(rc)));
  }
  // The handle stays open for the life of the process.
  return lib;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::mutex mutex;
  static std::optional<CurlLibrary> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto lib = open_library();
    if (!lib) return std::unexpected(std::move(lib).error());
    loaded = *lib;
  }
  // The pointer stays valid after the lock is released because `loaded` is static and is not
  // assigned again once set.
  return &*loaded;
}

}  // namespace zerav
