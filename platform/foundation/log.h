#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

// The account e-mail and the VIN never reach a log line; they are written as this text.
inline constexpr std::string_view kRedacted = "REDACTED";
inline std::string Redact(std::string_view /*sensitive*/) { return std::string(kRedacted); }

// printf-style formatting into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The system log: one line per call, to standard error, with a time stamp. Thread-safe.
void SystemLog(std::string_view message);
void SystemLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While alive, records every system-log line in memory (for tests). Captures nest.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some line contains `text`.
  bool Contains(std::string_view text) const;
  // Lines that contain `text`.
  size_t Count(std::string_view text) const;
  void Clear();

  void Append(std::string line);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform::foundation
