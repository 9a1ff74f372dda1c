#pragma once

#include <filesystem>

namespace platform::foundation {

// A fresh directory under the system temporary folder, removed with everything in it when the
// object is dropped. For tests.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the home directory at a fresh temporary directory while alive, and back after.
class ScopedTempHome {
 public:
  ScopedTempHome();
  ~ScopedTempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDirectory dir_;
  std::filesystem::path previous_;
};

}  // namespace platform::foundation
