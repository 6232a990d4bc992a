// libcurl, loaded when the first request needs it rather than when the process starts.
//
// Linking libcurl pulls some forty shared libraries (TLS, Kerberos, LDAP, SSH, ...) into
// every start of the daemon, and mapping and relocating them costs several times more
// than everything else the daemon does before its first answer. The browser starts a
// daemon for every connection, most of which never redact anything, so the library is
// opened on first use and its entry points are called through this table.
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>

namespace zerav {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

/// The library, opened and globally initialised once per process (thread-safe). The
/// error text says why it could not be opened; a later call tries again.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace zerav
