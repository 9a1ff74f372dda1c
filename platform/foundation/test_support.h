#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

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
// 2: the limit could not be set), or -1 when it did not exit (as when it aborted, or hung past
// kChildTimeLimit). The child leaves with _exit: `body` tells a failure by its own exit status. A
// sanitizer's own mappings do not fit such a limit: tests that use it are skipped under sanitizers.
inline constexpr std::chrono::seconds kChildTimeLimit{60};
int RunWithAddressSpaceHeadroom(uint64_t headroom_bytes, const std::function<void()>& body);

// Runs `body` in a forked child process without the superuser's rights, so that a folder or file
// the child may not write is refused to it, and waits for the child. When the test runs as root,
// `owned` (a folder, and all it holds) is first given to the user and group "nobody" (65534), which
// the child then takes. The child's exit status (0: it ran `body` to its end, 2: it could not give
// up its rights), or -1 when it did not exit. The child leaves with _exit: `body` tells a failure
// by its own exit status.
int RunWithoutPrivileges(const std::filesystem::path& owned, const std::function<void()>& body);

// Writes all of `data` to `fd`, the input of another process (a pipe or a socket), going on after
// EINTR. True when everything was written. A reader gone fails the write with EPIPE: the SIGPIPE
// it raises is held back on this thread and taken away again, so that it never ends the test
// program, whatever the disposition; the thread's signal mask is left as it was found.
bool WriteToPeer(int fd, std::string_view data);

// Runs `body` in a forked child process and waits for it; the child is ended by SIGALRM once
// `limit` has passed, so a body that hangs fails instead of holding the test. The child's exit
// status (what `body` returned), or -1 when it did not exit in time or normally. The child leaves
// with _exit: `body` tells a failure by its exit status, and what it found through files.
int RunInChild(std::chrono::seconds limit, const std::function<int()>& body);

// Limits this process's address space (RLIMIT_AS, a shell's `ulimit -v`) to what it maps now
// plus `more_bytes`: an allocation that would map more fails. For a child of RunInChild, once it
// has made the threads it needs (each maps its stack). Whether the limit was set.
bool LimitAddressSpaceToCurrentPlus(uint64_t more_bytes);

}  // namespace platform::foundation
