#include "platform/crashkit/crashkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/foundation/clock.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/paths.h"

namespace platform::crashkit {
namespace {

struct Sink {
  std::mutex mutex;
  int fd = -1;
  std::filesystem::path path;
  uint64_t size = 0;  // of the file fd writes
  std::vector<Capture*> captures;
};

Sink& TheSink() {
  static Sink& sink = *new Sink();  // never destroyed: used until exit
  return sink;
}

// Opens (creating) the log for appending, private to the owner even when an older file was not.
void OpenLog(Sink& sink) {
  if (sink.fd >= 0) ::close(sink.fd);
  sink.fd = ::open(sink.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat info {};
  if (sink.fd >= 0 && (::fchmod(sink.fd, 0600) != 0 || ::fstat(sink.fd, &info) != 0)) {
    ::close(sink.fd);
    sink.fd = -1;
  }
  sink.size = sink.fd >= 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

void Write(Sink& sink, const nlohmann::json& record) {
  if (sink.fd < 0) return;
  nlohmann::json line = record;
  line["time"] = foundation::WallMillisNow();
  const std::string text = foundation::ToJsonText(line) + "\n";
  if (sink.size > 0 && sink.size + text.size() > kMaxLogFileBytes) {
    // The older records move aside, replacing the ones there before.
    std::error_code ignored;
    std::filesystem::rename(sink.path, sink.path.string() + ".1", ignored);
    OpenLog(sink);
    if (sink.fd < 0) return;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t written = ::write(sink.fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<size_t>(written));
    sink.size += static_cast<uint64_t>(written);
  }
}

}  // namespace

std::filesystem::path LogFilePath() {
  return foundation::LibraryDirectory("Logs") / "crashkit.jsonl";
}

void Start() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  std::filesystem::path path = LogFilePath();
  if (!foundation::EnsureDirectory(path.parent_path())) return;
  sink.path = path;
  OpenLog(sink);
}

std::string FormatBreadcrumb(std::string_view method, int line, std::string_view message) {
  std::string out;
  method = method.substr(0, kMaxBreadcrumbBytes);
  message = message.substr(0, kMaxBreadcrumbBytes);
  out.reserve(method.size() + message.size() + 16);
  out.append(method).append(" line ").append(std::to_string(line)).append(" $ ").append(message);
  if (out.size() > kMaxBreadcrumbBytes) {
    // Cut before the first byte dropped, and before the start of a character it would split.
    size_t end = kMaxBreadcrumbBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

void Log(std::string_view method, int line, std::string_view message) {
  std::string text = FormatBreadcrumb(method, line, message);
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  for (Capture* capture : sink.captures) capture->AddBreadcrumb(text);
  Write(sink, {{"type", "log"}, {"line", text}});
}

void RecordError(std::string_view domain, int64_t code, const nlohmann::json& user_info) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  for (Capture* capture : sink.captures) {
    capture->AddError({std::string(domain), code, user_info});
  }
  Write(sink, {{"type", "error"}, {"domain", domain}, {"code", code}, {"user_info", user_info}});
}

void SetUserName(std::string_view name) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  for (Capture* capture : sink.captures) capture->SetUserName(std::string(name));
  Write(sink, {{"type", "user"}, {"name", name}});
}

Capture::Capture() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.captures.push_back(this);
}

Capture::~Capture() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  sink.captures.erase(std::remove(sink.captures.begin(), sink.captures.end(), this),
                      sink.captures.end());
}

std::vector<std::string> Capture::Breadcrumbs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return breadcrumbs_;
}

std::vector<RecordedError> Capture::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

bool Capture::HasBreadcrumbContaining(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(breadcrumbs_.begin(), breadcrumbs_.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string Capture::user_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_name_;
}

void Capture::AddBreadcrumb(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  breadcrumbs_.push_back(std::move(line));
}

void Capture::AddError(RecordedError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(std::move(error));
}

void Capture::SetUserName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_name_ = std::move(name);
}

}  // namespace platform::crashkit
