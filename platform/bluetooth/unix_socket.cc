#include "platform/bluetooth/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/foundation/log.h"

namespace platform::bluetooth {
namespace {

std::optional<sockaddr_un> Address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    foundation::SystemLogf("[bluetooth] socket path too long or empty: %s", text.c_str());
    return std::nullopt;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Binds or connects a new socket to `path`; -1 on failure.
template <typename Operation>
int OpenSocket(const std::filesystem::path& path, const char* what, Operation operation) {
  std::optional<sockaddr_un> address = Address(path);
  if (!address) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !operation(fd, reinterpret_cast<const sockaddr*>(&*address))) {
    foundation::SystemLogf("[bluetooth] cannot %s %s: %s", what, path.c_str(),
                           std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int ListenOnUnixSocket(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return OpenSocket(path, "listen on", [](int fd, const sockaddr* address) {
    return bind(fd, address, sizeof(sockaddr_un)) == 0 && listen(fd, 4) == 0;
  });
}

int ConnectToUnixSocket(const std::filesystem::path& path) {
  return OpenSocket(path, "connect to", [](int fd, const sockaddr* address) {
    return connect(fd, address, sizeof(sockaddr_un)) == 0;
  });
}

bool WriteLine(int fd, std::string_view line) {
  if (fd < 0) return false;
  std::string data(line);
  data.push_back('\n');
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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
    size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      if (!std::exchange(skipping_, false)) return line;
      continue;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLineLength) {
      if (!skipping_) foundation::SystemLog("[bluetooth] over-long socket line skipped");
      skipping_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace platform::bluetooth
