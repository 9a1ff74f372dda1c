// libcurl, loaded when the program first calls it. libcurl brings some twenty-six libraries of
// its own (TLS, Kerberos, LDAP, SSH, ...) whose loading would otherwise be paid at every start of
// every program that can send a request, before anything is sent. Here the program links none of
// them: the libcurl functions that platform/http calls are defined below, and the first call
// loads libcurl's shared library and hands each call on to libcurl's own function.
//
// The definitions are not exported (nothing here links against libcurl), so libcurl's calls
// among its own functions stay inside libcurl. A program that links libcurl itself as well (a
// benchmark's bare client) resolves these names to libcurl at link time and never loads it twice.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>

#include "platform/foundation/log.h"

namespace {

// libcurl's run-time name (the OpenSSL flavour, whose headers the build uses).
constexpr const char kCurlLibraryName[] = "libcurl.so.4";

// libcurl's own function `name`. Without libcurl, or with a libcurl that lacks the function, the
// program cannot do what it was built for: that is logged and the program ends.
void* CurlFunctionAddress(const char* name) {
  static void* const library = [] {
    void* handle = dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      platform::foundation::SystemLogf("[http] cannot load %s: %s", kCurlLibraryName, dlerror());
      std::abort();
    }
    return handle;
  }();
  void* address = dlsym(library, name);
  if (address == nullptr) {
    platform::foundation::SystemLogf("[http] %s has no %s", kCurlLibraryName, name);
    std::abort();
  }
  return address;
}

template <typename Function>
Function* CurlFunction(const char* name) {
  return reinterpret_cast<Function*>(CurlFunctionAddress(name));
}

// The libcurl function of the same name as the one being defined, looked up once.
#define ORVANE_CURL_FUNCTION(name) \
  static auto* const curl_function = CurlFunction<decltype(name)>(#name)

// The one value argument of a variadic option call, passed on as its option's type demands
// (libcurl reads it by the same rule): a long, an object or function pointer, or a curl_off_t.
template <typename Handle, typename Option, typename Result>
Result PassOption(Result (*function)(Handle*, Option, ...), Handle* handle, Option option,
                  va_list args) {
  const int kind = static_cast<int>(option) / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) return function(handle, option, va_arg(args, long));
  if (kind == CURLOPTTYPE_OFF_T) return function(handle, option, va_arg(args, curl_off_t));
  return function(handle, option, va_arg(args, void*));
}

}  // namespace

// libcurl's variadic functions name an enumeration as their last fixed parameter. Its underlying
// type here is int-sized (the values reach 40000), which default argument promotion leaves as it
// is; clang warns about every enumeration all the same.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  ORVANE_CURL_FUNCTION(curl_global_init);
  return curl_function(flags);
}

void curl_global_cleanup(void) {
  ORVANE_CURL_FUNCTION(curl_global_cleanup);
  curl_function();
}

void curl_free(void* pointer) {
  ORVANE_CURL_FUNCTION(curl_free);
  curl_function(pointer);
}

CURL* curl_easy_init(void) {
  ORVANE_CURL_FUNCTION(curl_easy_init);
  return curl_function();
}

CURL* curl_easy_duphandle(CURL* curl) {
  ORVANE_CURL_FUNCTION(curl_easy_duphandle);
  return curl_function(curl);
}

void curl_easy_reset(CURL* curl) {
  ORVANE_CURL_FUNCTION(curl_easy_reset);
  curl_function(curl);
}

void curl_easy_cleanup(CURL* curl) {
  ORVANE_CURL_FUNCTION(curl_easy_cleanup);
  curl_function(curl);
}

CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  ORVANE_CURL_FUNCTION(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  const CURLcode result = PassOption(curl_function, curl, option, args);
  va_end(args);
  return result;
}

CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  ORVANE_CURL_FUNCTION(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  // Every piece of information is answered through a pointer.
  const CURLcode result = curl_function(curl, info, va_arg(args, void*));
  va_end(args);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  ORVANE_CURL_FUNCTION(curl_easy_strerror);
  return curl_function(code);
}

CURLM* curl_multi_init(void) {
  ORVANE_CURL_FUNCTION(curl_multi_init);
  return curl_function();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  ORVANE_CURL_FUNCTION(curl_multi_cleanup);
  return curl_function(multi);
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  ORVANE_CURL_FUNCTION(curl_multi_setopt);
  va_list args;
  va_start(args, option);
  const CURLMcode result = PassOption(curl_function, multi, option, args);
  va_end(args);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  ORVANE_CURL_FUNCTION(curl_multi_add_handle);
  return curl_function(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  ORVANE_CURL_FUNCTION(curl_multi_remove_handle);
  return curl_function(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  ORVANE_CURL_FUNCTION(curl_multi_perform);
  return curl_function(multi, running_handles);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  ORVANE_CURL_FUNCTION(curl_multi_poll);
  return curl_function(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  ORVANE_CURL_FUNCTION(curl_multi_wakeup);
  return curl_function(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  ORVANE_CURL_FUNCTION(curl_multi_info_read);
  return curl_function(multi, msgs_in_queue);
}

const char* curl_multi_strerror(CURLMcode code) {
  ORVANE_CURL_FUNCTION(curl_multi_strerror);
  return curl_function(code);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  ORVANE_CURL_FUNCTION(curl_slist_append);
  return curl_function(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  ORVANE_CURL_FUNCTION(curl_slist_free_all);
  curl_function(list);
}

CURLU* curl_url(void) {
  ORVANE_CURL_FUNCTION(curl_url);
  return curl_function();
}

CURLU* curl_url_dup(CURLU* url) {
  ORVANE_CURL_FUNCTION(curl_url_dup);
  return curl_function(url);
}

void curl_url_cleanup(CURLU* url) {
  ORVANE_CURL_FUNCTION(curl_url_cleanup);
  curl_function(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  ORVANE_CURL_FUNCTION(curl_url_get);
  return curl_function(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  ORVANE_CURL_FUNCTION(curl_url_set);
  return curl_function(url, what, part, flags);
}

}  // extern "C"
