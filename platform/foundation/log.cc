/*
 * Formats printf-style text into strings and writes each log line to standard error, with a UTC
 * stamp in milliseconds and the process id. Live LogCapture objects sit in a process-wide list
 * guarded by one mutex. SystemLog copies each message, without the stamp, into every registered
 * capture before printing, so captures nest and each one sees every line.
 */
#include "platform/foundation/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/foundation/clock.h"

namespace platform::foundation {
namespace {

std::mutex& CaptureMutex() {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  return mutex;
}

std::vector<LogCapture*>& Captures() {
  static auto& captures = *new std::vector<LogCapture*>();  // never destroyed: used until exit
  return captures;
}

}  // namespace

std::string StringVPrintf(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf consumes its argument list, so it reads a copy and args stays usable for
  // the second call.
  va_copy(copy, args);
  char small[256];
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, needed);
  // A longer result is formatted again. For 300 characters, 301 bytes hold the text and its
  // terminating NUL, which the resize then drops.
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(needed));
  return out;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = StringVPrintf(format, args);
  va_end(args);
  return out;
}

void SystemLog(std::string_view message) {
  {
    // The list lock stays held while each capture takes its own mutex in Append, so no capture can
    // be destroyed mid-append.
    std::lock_guard<std::mutex> lock(CaptureMutex());
    for (LogCapture* capture : Captures()) capture->Append(std::string(message));
  }
  int64_t millis = WallMillisNow();
  // For 1234 milliseconds the stamp names second 1 and prints .234 after it.
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  std::fprintf(stderr, "%s.%03d orvane[%d] %.*s\n", stamp, static_cast<int>(millis % 1000),
               static_cast<int>(getpid()), static_cast<int>(message.size()), message.data());
}

void SystemLogf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = StringVPrintf(format, args);
  va_end(args);
  SystemLog(line);
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  Captures().push_back(this);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  auto& captures = Captures();
  captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

// A line counts once however often it holds `text`, and an empty text matches every line.
size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void LogCapture::Append(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

}  // namespace platform::foundation
