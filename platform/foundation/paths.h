#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/foundation/result.h"

namespace platform::foundation {

// The application's home directory (its sandbox). Set once at start-up, before other threads
// read it; tests point it at a temporary directory. Default: $ORVANE_HOME, else ~/.orvane.
void SetHomeDirectory(const std::filesystem::path& home);
std::filesystem::path HomeDirectory();

// HomeDirectory() / "Library" / sub.
std::filesystem::path LibraryDirectory(const std::string& sub = std::string());

// A name that stays one entry inside its folder: not empty, not "." or "..", no '/' or NUL.
bool IsPlainFileName(std::string_view name);

// HomeDirectory() / "AppGroup" / <group identifier>: the container the application shares with
// its widget. Empty for an identifier that is not a plain file name.
std::filesystem::path AppGroupDirectory(std::string_view group_identifier);

// A home directory held by one process, as the phone runs one application process per container:
// an exclusive lock on the directory itself (flock), so nothing is written in the home to take
// it. The lock goes with the object, or with the process however it ends (a crash or a kill
// leaves no home locked).
class HomeLock {
 public:
  // The code of Acquire's error when another process holds the home.
  static constexpr int kInUse = EWOULDBLOCK;
  // Takes the lock on `home`, an existing directory, without waiting: an error (kInUse) whose
  // message says the home is in use when another process holds it, or (the errno value) why it
  // cannot be locked.
  static Result<HomeLock> Acquire(const std::filesystem::path& home);

  HomeLock(HomeLock&& other) noexcept;
  HomeLock& operator=(HomeLock&& other) noexcept;
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  ~HomeLock();

 private:
  explicit HomeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::foundation
