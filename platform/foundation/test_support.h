#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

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

// Runs `body` in a forked child process in which no file may grow past `max_file_bytes`
// (RLIMIT_FSIZE, with SIGXFSZ ignored: a write that reaches the limit is cut short and the next
// one fails with EFBIG, as on a full disk), and waits for the child. True when the child ran
// `body` to its end. The child leaves with _exit: only what `body` wrote to files is seen.
bool RunWithFileSizeLimit(uint64_t max_file_bytes, const std::function<void()>& body);

// Runs `body` in a forked child process whose address space may grow by at most `headroom_bytes`
// past what it has mapped when it starts (RLIMIT_AS), so that an allocation beyond that fails
// (std::bad_alloc), and waits for the child. The child's exit status (0: it ran `body` to its end,
// 2: the limit could not be set), or -1 when it did not exit (as when it aborted). The child
// leaves with _exit: `body` tells a failure by its own exit status. A sanitizer's own mappings do
// not fit such a limit: tests that use it are skipped under sanitizers.
int RunWithAddressSpaceHeadroom(uint64_t headroom_bytes, const std::function<void()>& body);

// Runs `body` in a forked child process without the superuser's rights, so that a folder or file
// the child may not write is refused to it, and waits for the child. When the test runs as root,
// `owned` (a folder, and all it holds) is first given to the user and group "nobody" (65534), which
// the child then takes. The child's exit status (0: it ran `body` to its end, 2: it could not give
// up its rights), or -1 when it did not exit. The child leaves with _exit: `body` tells a failure
// by its own exit status.
int RunWithoutPrivileges(const std::filesystem::path& owned, const std::function<void()>& body);

}  // namespace platform::foundation
