#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/result.h"

namespace platform::bluetooth {

// Small blocking helpers over Unix-domain stream sockets, for the socket radio and the
// peripheral server. File descriptors are plain ints; -1 means none.

// A new listening socket at `path`, or why there is none (the code is errno's: EADDRINUSE for a
// live listener there, EEXIST for something else in the way). Whatever is at `path` stays,
// unless it is a stale socket: a socket file on which a connect is refused, left by a server that
// ended without removing it. A live listener's socket, a regular file, a folder, a symbolic link
// (wherever it points) or any other file is refused.
foundation::Result<int> ListenOnUnixSocket(const std::filesystem::path& path);
// -1 when it fails (logged).
int ConnectToUnixSocket(const std::filesystem::path& path);
// Writes `line` and a newline, all of it; false when the peer is gone.
bool WriteLine(int fd, std::string_view line);
// Wakes a thread blocked reading or accepting on `fd` (it sees the end of the stream).
void ShutdownSocket(int fd);
void CloseSocket(int fd);

// Splits what arrives on a socket into lines. Lines longer than kMaxLineLength are skipped.
class LineReader {
 public:
  static constexpr size_t kMaxLineLength = 256 * 1024;

  explicit LineReader(int fd) : fd_(fd) {}
  // Blocks for the next line (without its newline); nullopt at the end of the stream.
  std::optional<std::string> Next();

 private:
  const int fd_;
  std::string buffer_;
  size_t scanned_ = 0;     // bytes of buffer_ known to hold no newline
  bool skipping_ = false;  // inside an over-long line
};

}  // namespace platform::bluetooth
