#include "platform/foundation/paths.h"

#include <cstdlib>
#include <mutex>

namespace platform::foundation {
namespace {

std::mutex& PathMutex() {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  return mutex;
}

std::filesystem::path& Home() {
  // Never destroyed: used until exit.
  static std::filesystem::path& home = *new std::filesystem::path([] {
    if (const char* env = std::getenv("ORVANE_HOME"); env && *env)
      return std::filesystem::path(env);
    const char* user_home = std::getenv("HOME");
    return std::filesystem::path(user_home && *user_home ? user_home : "/tmp") / ".orvane";
  }());
  return home;
}

}  // namespace

void SetHomeDirectory(const std::filesystem::path& home) {
  std::lock_guard<std::mutex> lock(PathMutex());
  Home() = home;
}

std::filesystem::path HomeDirectory() {
  std::lock_guard<std::mutex> lock(PathMutex());
  return Home();
}

std::filesystem::path LibraryDirectory(const std::string& sub) {
  std::filesystem::path library = HomeDirectory() / "Library";
  return sub.empty() ? library : library / sub;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::filesystem::path AppGroupDirectory(std::string_view group_identifier) {
  if (!IsPlainFileName(group_identifier)) return {};
  return HomeDirectory() / "AppGroup" / group_identifier;
}

}  // namespace platform::foundation
