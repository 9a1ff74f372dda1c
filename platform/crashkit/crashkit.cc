/*
 * Sends each breadcrumb, error and user name to every live Capture and to a JSON-lines log, all
 * through one process-wide sink whose mutex orders them. Start opens the log, and until it runs
 * records reach only captures. A Capture registers itself when built and leaves when destroyed, so
 * it sees just the records made while it lived. The sink's mutex is held while a capture's own
 * mutex is taken, never the other way round.
 */
#include "platform/crashkit/crashkit.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/foundation/clock.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/paths.h"

namespace platform::crashkit {
namespace {

struct Sink {
  std::mutex mutex;
  std::optional<foundation::LineFile> log;  // from Start()
  foundation::RecordLossReport losses{"crashkit"};
  std::vector<Capture*> captures;
};

Sink& TheSink() {
  static Sink& sink = *new Sink();  // never destroyed: used until exit
  return sink;
}

void Write(Sink& sink, const nlohmann::json& record) {
  // Callers hold sink.mutex. Before Start the record is dropped without being noted as a loss.
  if (!sink.log) return;
  nlohmann::json line = record;
  line["time"] = foundation::WallMillisNow();
  // Best effort: a record the log cannot take (its folder not writable, its disk full) is lost,
  // and the system log hears when the losses start and when they end.
  sink.losses.Note(sink.log->path(), sink.log->Append(foundation::ToJsonText(line) + "\n"));
}

}  // namespace

std::filesystem::path LogFilePath() {
  return foundation::LibraryDirectory("Logs") / "crashkit.jsonl";
}

void Start() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  // The previous log is destroyed before the new one is built, so calling Start again reopens at
  // the path for the current home.
  sink.log.reset();
  sink.log.emplace(LogFilePath(), kMaxLogFileBytes);  // which makes the log's folder
}

std::string FormatBreadcrumb(std::string_view method, int line, std::string_view message) {
  std::string out;
  // Each part is cut to the limit first, so a huge input is never copied whole. The joined text is
  // cut again below.
  method = method.substr(0, kMaxBreadcrumbBytes);
  message = message.substr(0, kMaxBreadcrumbBytes);
  out.reserve(method.size() + message.size() + 16);
  out.append(method).append(" line ").append(std::to_string(line)).append(" $ ").append(message);
  // Only a joined text over the limit is cut. For example, if byte 4096 continues a character that
  // began at byte 4095, end backs up to 4095 and the result is 4095 bytes long.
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
  // Captures get the text before the file does, both under the sink's lock, so concurrent calls
  // land in the same order in each.
  for (Capture* capture : sink.captures) capture->AddBreadcrumb(text);
  Write(sink, {{"type", "log"}, {"line", text}});
}

// user_info defaults to null, which is recorded and written as JSON null.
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
  // Nested captures each receive every record made while they are alive.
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
  // An empty text matches whenever at least one breadcrumb exists.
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
