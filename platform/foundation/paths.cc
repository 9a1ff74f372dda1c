/*
 * Keeps the process's home directory behind a mutex, derives folders under it, checks single-entry
 * names and holds an exclusive flock on a home. The default home is worked out once, on first use.
 * SetHomeDirectory replaces it for every later reader.
 */
#include "platform/foundation/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace platform::foundation {
namespace {

std::mutex& PathMutex() {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  return mutex;
}

std::filesystem::path& Home() {
  // Never destroyed: used until exit.
  static std::filesystem::path& home = *new std::filesystem::path([] {
    // The environment setting is used only when non-empty. Otherwise the hidden folder goes under
    // $HOME, or under /tmp when $HOME is unset or empty.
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
  // Returns a copy taken under the lock, so a later SetHomeDirectory does not change a path a
  // caller already holds.
  return Home();
}

std::filesystem::path LibraryDirectory(const std::string& sub) {
  std::filesystem::path library = HomeDirectory() / "Library";
  // An empty sub returns Library itself, since appending an empty path would add a trailing
  // separator.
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

Result<HomeLock> HomeLock::Acquire(const std::filesystem::path& home) {
  // O_CLOEXEC keeps programs started by exec from inheriting the descriptor, and with it the lock.
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    ::close(fd);
  }
  // An open failure keeps its errno, and a flock failure closes the descriptor first. Only
  // EWOULDBLOCK means another holder.
  if (error == EWOULDBLOCK) {
    return Error{kInUse, "the home directory " + home.string() +
                             " is in use by another process: one process at a time may run on a "
                             "home"};
  }
  if (error != 0) {
    return Error{error,
                 "cannot lock the home directory " + home.string() + ": " + std::strerror(error)};
  }
  return HomeLock(fd);
}

HomeLock::HomeLock(HomeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HomeLock& HomeLock::operator=(HomeLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The old descriptor is closed first, which releases its lock. `other` is left at -1 so its
    // destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace platform::foundation
