#include "platform/foundation/test_support.h"

#include <cstdlib>
#include <string>

#include "platform/foundation/paths.h"

namespace platform::foundation {

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedTempHome::ScopedTempHome() : previous_(HomeDirectory()) { SetHomeDirectory(dir_.path()); }

ScopedTempHome::~ScopedTempHome() { SetHomeDirectory(previous_); }

}  // namespace platform::foundation
