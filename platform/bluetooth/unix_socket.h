#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::bluetooth {

// Small blocking helpers over Unix-domain stream sockets, for the socket radio and the
// peripheral server. File descriptors are plain ints; -1 means none. Failures are logged.

// Replaces a stale socket file at `path`.
int ListenOnUnixSocket(const std::filesystem::path& path);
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
