#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crashkit {

// The crash kit: breadcrumb lines and recorded (non-fatal) errors, written as JSON lines to
// Library/Logs/crashkit.jsonl under the home directory (mode 0600) once Start() has run
// (foundation::LineFile: what stands in the log's place is moved to "crashkit.jsonl.aside"). A
// record the log cannot take is lost; the system log hears when such losses start and when they
// end. Thread-safe.

// A record that would take the log past this size first moves the log to "crashkit.jsonl.1"
// (replacing the one there) and starts a new one: the two keep the latest megabyte or two, the
// kit's own upload would take no more. A record longer than this is not written.
inline constexpr uint64_t kMaxLogFileBytes = uint64_t{1} << 20;
// A breadcrumb is cut to this many bytes (before a character it would split): a page of text,
// far more than any line the native side logs.
inline constexpr size_t kMaxBreadcrumbBytes = 4096;

// Library/Logs/crashkit.jsonl under the current home directory.
std::filesystem::path LogFilePath();

void Start();
void SetUserName(std::string_view name);

// A breadcrumb in the form "%s line %d $ %@": method name, source line, message; at most
// kMaxBreadcrumbBytes.
void Log(std::string_view method, int line, std::string_view message);
std::string FormatBreadcrumb(std::string_view method, int line, std::string_view message);

void RecordError(std::string_view domain, int64_t code, const nlohmann::json& user_info = nullptr);

struct RecordedError {
  std::string domain;
  int64_t code = 0;
  nlohmann::json user_info;
};

// While alive, records breadcrumbs and errors in memory (for tests). Captures nest.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Breadcrumbs() const;
  std::vector<RecordedError> Errors() const;
  bool HasBreadcrumbContaining(std::string_view text) const;
  std::string user_name() const;

  void AddBreadcrumb(std::string line);
  void AddError(RecordedError error);
  void SetUserName(std::string name);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> breadcrumbs_;
  std::vector<RecordedError> errors_;
  std::string user_name_;
};

}  // namespace platform::crashkit

// Breadcrumb from the calling function: CRASHKIT_LOG("Connected")
#define CRASHKIT_LOG(message) ::platform::crashkit::Log(__func__, __LINE__, (message))
