#pragma once

// libcurl, loaded when the first request needs it. libcurl brings some twenty-six libraries of its
// own (TLS, Kerberos, LDAP, SSH, ...) whose loading would otherwise be paid at every start of every
// program that can send a request, before anything is sent. Programs link only libcurl's headers:
// the session calls libcurl through the table of function pointers below, resolved once from
// libcurl's shared library. Internal to platform/http.

#include <curl/curl.h>

#include <string>

namespace platform::http::internal {

// libcurl's functions that the session calls, by their names less the "curl_" prefix. The
// variadic option functions take each option's value as libcurl reads it: a long, an object or
// function pointer, or a curl_off_t.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_free) free;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
};

// libcurl's run-time name (the OpenSSL flavour, whose headers the build uses).
inline constexpr const char kCurlLibraryName[] = "libcurl.so.4";

// Loads the shared library `library_name` and resolves every function of the table from it, for
// the life of the process; nullptr when the library cannot be loaded or lacks one of them, with
// the reason in *error. Each call loads afresh: Curl() is the one to use.
const CurlLibrary* LoadCurlLibrary(const char* library_name, std::string* error);

// libcurl (kCurlLibraryName), loaded on the first call and initialised once (curl_global_init);
// nullptr when it cannot be loaded, with the reason in *error (also logged, once).
const CurlLibrary* Curl(std::string* error);

}  // namespace platform::http::internal
