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
#define ORVANE_CURL_RESOLVE(name) resolve("curl_" #name, &functions->name);
  ORVANE_CURL_FUNCTIONS(ORVANE_CURL_RESOLVE)
#undef ORVANE_CURL_RESOLVE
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
