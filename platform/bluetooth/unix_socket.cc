/*
 * Blocking helpers over Unix-domain stream sockets. OpenSocket turns a path into an address and a
 * new close-on-exec socket, then runs a bind-and-listen or connect step, closing the socket and
 * keeping errno's code when that fails. ListenOnUnixSocket inspects the path with lstat and
 * CheckStale first, and removes only a socket file nobody accepts on before binding. WriteLine and
 * LineReader move newline-ended text over a connected descriptor, retrying interrupted calls.
 */
#include "platform/bluetooth/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/foundation/log.h"

namespace platform::bluetooth {
namespace {

using foundation::Error;
using foundation::Result;

Error SocketError(int code, const std::filesystem::path& path, const std::string& why) {
  return Error{code, "cannot listen on " + path.string() + ": " + why};
}

Result<sockaddr_un> Address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must also hold the terminating NUL, so with a 108-byte sun_path the longest accepted
  // path has 107 characters.
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return Error{ENAMETOOLONG, "socket path too long or empty: " + text};
  }
  // Copies size + 1 bytes to include the terminating NUL.
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Binds or connects a new socket (with the extra `flags`) to `path`; the error's code is errno.
template <typename Operation>
Result<int> OpenSocket(const std::filesystem::path& path, const char* what, int flags,
                       Operation operation) {
  Result<sockaddr_un> address = Address(path);
  if (!address) return address.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0 || !operation(fd, reinterpret_cast<const sockaddr*>(&*address))) {
    // errno is saved before close, which could overwrite it.
    const int code = errno;
    if (fd >= 0) close(fd);
    return Error{code,
                 std::string("cannot ") + what + " " + path.string() + ": " + std::strerror(code)};
  }
  return fd;
}

// What is at a path that is not a socket, for the message that refuses it.
const char* KindOfFile(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file that is not a socket";
}

// Whether the socket file at `path` is stale: nobody accepts on it (a connect is refused). A
// non-blocking connect, so that a live listener with a full backlog counts as live at once.
Result<void> CheckStale(const std::filesystem::path& path) {
  Result<int> probe = OpenSocket(path, "connect to", SOCK_NONBLOCK, [](int fd, const sockaddr* a) {
    return connect(fd, a, sizeof(sockaddr_un)) == 0;
  });
  // A connect that succeeds means a live listener, so the path is refused and the probe socket
  // closed.
  if (probe) {
    close(*probe);
    return SocketError(EADDRINUSE, path, "a server is listening on it");
  }
  switch (probe.error().code) {
    case ECONNREFUSED:  // stale
    case ENOENT:        // gone meanwhile
      return {};
    case EAGAIN:  // live, its backlog full
      return SocketError(EADDRINUSE, path, "a server is listening on it");
    // Any other failure leaves the file alone and refuses, since staleness cannot be decided.
    default:
      return SocketError(probe.error().code, path,
                         std::string("cannot tell whether a server listens on it: ") +
                             std::strerror(probe.error().code));
  }
}

}  // namespace

Result<int> ListenOnUnixSocket(const std::filesystem::path& path) {
  struct stat status {};
  // lstat, not stat, so a symbolic link is judged as itself and never followed to its target.
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      return SocketError(
          EEXIST, path,
          std::string(KindOfFile(status.st_mode)) + " is there (only a stale socket is replaced)");
    }
    if (Result<void> stale = CheckStale(path); !stale) return stale.error();
    // ENOENT is tolerated because the file may have vanished since the check.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return SocketError(errno, path,
                         std::string("cannot remove the stale socket: ") + std::strerror(errno));
    }
    foundation::SystemLogf("[bluetooth] replacing the stale socket %s", path.c_str());
  } else if (errno != ENOENT) {
    return SocketError(errno, path, std::strerror(errno));
  }
  return OpenSocket(path, "listen on", 0, [](int fd, const sockaddr* address) {
    // Both bind and listen must succeed; on either failure OpenSocket closes the socket.
    return bind(fd, address, sizeof(sockaddr_un)) == 0 && listen(fd, 4) == 0;
  });
}

int ConnectToUnixSocket(const std::filesystem::path& path) {
  Result<int> connected = OpenSocket(path, "connect to", 0, [](int fd, const sockaddr* address) {
    return connect(fd, address, sizeof(sockaddr_un)) == 0;
  });
  if (!connected) {
    foundation::SystemLogf("[bluetooth] %s", connected.error().message.c_str());
    return -1;
  }
  return *connected;
}

bool WriteLine(int fd, std::string_view line) {
  if (fd < 0) return false;
  std::string data(line);
  data.push_back('\n');
  size_t written = 0;
  while (written < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; the loop resends
    // the rest after a partial send.
    ssize_t n = send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any error other than EINTR counts as the peer being gone.
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

void ShutdownSocket(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

std::optional<std::string> LineReader::Next() {
  while (true) {
    // Scanning resumes at scanned_, so bytes already searched are not searched again.
    size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      // While skipping, the first newline ends the tail of the over-long line, which is dropped,
      // and reading goes on for the next line.
      if (!std::exchange(skipping_, false)) return line;
      continue;
    }
    scanned_ = buffer_.size();
    // Once more than kMaxLineLength bytes pile up with no newline, they are dropped; the log line
    // is written once per over-long line.
    if (buffer_.size() > kMaxLineLength) {
      if (!skipping_) foundation::SystemLog("[bluetooth] over-long socket line skipped");
      skipping_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a read error; an unfinished line left in the buffer is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace platform::bluetooth
