/*
 * Test helpers: a self-removing temporary directory, and a scope that points the home at one.
 * Runners fork a child, set a file-size, address-space, time or privilege limit in it, run a body
 * and wait for it. WaitForChild turns the child's end into a status, with -1 for a signal.
 * WriteToPeer writes to a peer without letting SIGPIPE end the process.
 */
#include "platform/foundation/test_support.h"

#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/foundation/paths.h"

namespace platform::foundation {

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. Without the directory no test can go on.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

// dir_ is built first, so the new home exists. On destruction the home is restored before dir_
// removes the folder.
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
    // SIGXFSZ is ignored before the limit is set. Failing either step exits with 2, which the
    // parent reads as false.
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    body();
    ::_exit(0);
  }
  return WaitForChild(child) == 0;
}

int RunInChild(std::chrono::seconds limit, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // A forked child keeps the parent's signal mask and dispositions. SIGALRM is reset and
    // unblocked so that the alarm kills the child, giving -1. Only the low eight bits of body's
    // value reach the parent.
    if (::signal(SIGALRM, SIG_DFL) == SIG_ERR ||
        ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr) != 0) {
      ::_exit(2);
    }
    ::alarm(static_cast<unsigned>(limit.count()));
    ::_exit(body());
  }
  return WaitForChild(child);
}

bool LimitAddressSpaceToCurrentPlus(uint64_t more_bytes) {
  ::malloc_trim(0);  // so that free memory kept at the heap's top does not count as room
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;  // its first number: the whole address space, in pages
  if (!(statm >> pages)) return false;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  // Only the soft limit changes, and a value above the hard limit makes setrlimit fail. With 50000
  // pages of 4096 bytes, the limit is 204800000 bytes plus more_bytes.
  limit.rlim_cur = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + more_bytes;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

int RunWithAddressSpaceHeadroom(uint64_t headroom_bytes, const std::function<void()>& body) {
  return RunInChild(kChildTimeLimit, [&] {
    if (!LimitAddressSpaceToCurrentPlus(headroom_bytes)) return 2;
    body();
    return 0;
  });
}

int RunWithoutPrivileges(const std::filesystem::path& owned, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      std::error_code error;
      // lchown changes links themselves, not their targets. The walk stops at the first failure.
      bool given = ::lchown(owned.c_str(), kNobody, kNobody) == 0;
      for (auto entry = std::filesystem::recursive_directory_iterator(owned, error);
           given && !error && entry != std::filesystem::recursive_directory_iterator();
           entry.increment(error)) {
        given = ::lchown(entry->path().c_str(), kNobody, kNobody) == 0;
      }
      // The supplementary groups and the group are changed before the user, since once the user is
      // nobody it may no longer change them.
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

bool WriteToPeer(int fd, std::string_view data) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) != 0) return false;
  size_t written = 0;
  bool broken = false;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or any other error also stops the loop, leaving written short and the
    // result false.
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (broken) {
    // The failed write raised SIGPIPE on this thread, where it is pending while held back: taken
    // here, it is not delivered when the mask is put back.
    const timespec now = {0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written == data.size();
}

}  // namespace platform::foundation
