#pragma once

// libcurl, loaded when the first request needs it. libcurl brings some twenty-six libraries of its
// own (TLS, Kerberos, LDAP, SSH, ...) whose loading would otherwise be paid at every start of every
// program that can send a request, before anything is sent. Programs link only libcurl's headers:
// the session calls libcurl through the table of function pointers below, resolved once from
// libcurl's shared library. Internal to platform/http.

#include <curl/curl.h>

#include <string>

namespace platform::http::internal {

// libcurl's functions that the session calls, by their names less the "curl_" prefix: one list
// that both declares the table and resolves it.
#define ORVANE_CURL_FUNCTIONS(X) \
  X(global_init)                 \
  X(free)                        \
  X(easy_init)                   \
  X(easy_cleanup)                \
  X(easy_setopt)                 \
  X(easy_getinfo)                \
  X(easy_strerror)               \
  X(multi_init)                  \
  X(multi_cleanup)               \
  X(multi_setopt)                \
  X(multi_add_handle)            \
  X(multi_remove_handle)         \
  X(multi_perform)               \
  X(multi_poll)                  \
  X(multi_wakeup)                \
  X(multi_info_read)             \
  X(slist_append)                \
  X(slist_free_all)              \
  X(url)                         \
  X(url_cleanup)                 \
  X(url_get)                     \
  X(url_set)

// The table of those functions. The variadic option functions take each option's value as
// libcurl reads it: a long, an object or function pointer, or a curl_off_t.
struct CurlLibrary {
#define ORVANE_CURL_DECLARE(name) decltype(&curl_##name) name;
  ORVANE_CURL_FUNCTIONS(ORVANE_CURL_DECLARE)
#undef ORVANE_CURL_DECLARE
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
