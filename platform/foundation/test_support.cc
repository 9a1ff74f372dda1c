#include "platform/foundation/test_support.h"

#include <grp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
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

namespace {

// Waits for the child process `child`; its exit status, or -1 when it did not exit.
int WaitForChild(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool RunWithFileSizeLimit(uint64_t max_file_bytes, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const struct rlimit limit = {max_file_bytes, max_file_bytes};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    body();
    ::_exit(0);
  }
  return WaitForChild(child) == 0;
}

int RunWithAddressSpaceHeadroom(uint64_t headroom_bytes, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::malloc_trim(0);  // so that free memory kept at the heap's top does not count as headroom
    // The first field of statm: the pages of address space mapped now.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    const bool read = statm != nullptr && std::fscanf(statm, "%llu", &pages) == 1;
    if (statm != nullptr) std::fclose(statm);
    const long page_bytes = ::sysconf(_SC_PAGESIZE);
    if (!read || page_bytes <= 0) ::_exit(2);
    const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page_bytes) +
                         static_cast<rlim_t>(headroom_bytes);
    const struct rlimit limit = {bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    body();
    ::_exit(0);
  }
  return WaitForChild(child);
}

int RunWithoutPrivileges(const std::filesystem::path& owned, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      std::error_code error;
      bool given = ::lchown(owned.c_str(), kNobody, kNobody) == 0;
      for (auto entry = std::filesystem::recursive_directory_iterator(owned, error);
           given && !error && entry != std::filesystem::recursive_directory_iterator();
           entry.increment(error)) {
        given = ::lchown(entry->path().c_str(), kNobody, kNobody) == 0;
      }
      if (!given || error || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0) {
        ::_exit(2);
      }
    }
    body();
    ::_exit(0);
  }
  return WaitForChild(child);
}

}  // namespace platform::foundation
