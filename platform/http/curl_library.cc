#include "platform/http/curl_library.h"

#include <dlfcn.h>

#include <memory>

#include "platform/foundation/log.h"

namespace platform::http::internal {
namespace {

// The address of `name` in `library`, as the type of `*slot`; false when the library lacks it.
template <typename Function>
bool ResolveCurlFunction(void* library, const char* name, Function* slot) {
  void* address = dlsym(library, name);
  if (address == nullptr) return false;
  *slot = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

const CurlLibrary* LoadCurlLibrary(const char* library_name, std::string* error) {
  // Never closed: libcurl's threads and handles may outlive any owner here.
  void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    *error = std::string("cannot load ") + library_name + ": " + (reason ? reason : "unknown");
    return nullptr;
  }
  auto functions = std::make_unique<CurlLibrary>();
  const char* missing = nullptr;
  const auto resolve = [&](const char* name, auto* slot) {
    if (missing == nullptr && !ResolveCurlFunction(library, name, slot)) missing = name;
  };
  resolve("curl_global_init", &functions->global_init);
  resolve("curl_free", &functions->free);
  resolve("curl_easy_init", &functions->easy_init);
  resolve("curl_easy_cleanup", &functions->easy_cleanup);
  resolve("curl_easy_setopt", &functions->easy_setopt);
  resolve("curl_easy_getinfo", &functions->easy_getinfo);
  resolve("curl_easy_strerror", &functions->easy_strerror);
  resolve("curl_multi_init", &functions->multi_init);
  resolve("curl_multi_cleanup", &functions->multi_cleanup);
  resolve("curl_multi_setopt", &functions->multi_setopt);
  resolve("curl_multi_add_handle", &functions->multi_add_handle);
  resolve("curl_multi_remove_handle", &functions->multi_remove_handle);
  resolve("curl_multi_perform", &functions->multi_perform);
  resolve("curl_multi_poll", &functions->multi_poll);
  resolve("curl_multi_wakeup", &functions->multi_wakeup);
  resolve("curl_multi_info_read", &functions->multi_info_read);
  resolve("curl_slist_append", &functions->slist_append);
  resolve("curl_slist_free_all", &functions->slist_free_all);
  resolve("curl_url", &functions->url);
  resolve("curl_url_cleanup", &functions->url_cleanup);
  resolve("curl_url_get", &functions->url_get);
  resolve("curl_url_set", &functions->url_set);
  if (missing != nullptr) {
    *error = std::string(library_name) + " has no " + missing;
    dlclose(library);
    return nullptr;
  }
  return functions.release();
}

const CurlLibrary* Curl(std::string* error) {
  struct Loaded {
    const CurlLibrary* library = nullptr;
    std::string error;
  };
  // Made once, never destroyed: the session's worker may still call libcurl at exit.
  static const Loaded* const loaded = [] {
    auto* result = new Loaded();
    result->library = LoadCurlLibrary(kCurlLibraryName, &result->error);
    if (result->library == nullptr) {
      foundation::SystemLogf("[http] %s: requests fail", result->error.c_str());
    } else {
      result->library->global_init(CURL_GLOBAL_DEFAULT);
    }
    return result;
  }();
  if (loaded->library == nullptr && error != nullptr) *error = loaded->error;
  return loaded->library;
}

}  // namespace platform::http::internal
