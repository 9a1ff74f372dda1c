#include "platform/analytics_sdk/records.h"

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/foundation/clock.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"

namespace platform::analytics_sdk {

void AppendRecordLine(std::string_view file_name, foundation::Json record) {
  record["time"] = foundation::WallMillisNow();
  const std::string line = foundation::ToJsonText(record) + "\n";
  if (line.size() > kMaxRecordBytes) {
    foundation::SystemLogf(
        "analytics_sdk: a record of %zu bytes is longer than %zu; not written to %.*s", line.size(),
        kMaxRecordBytes, static_cast<int>(file_name.size()), file_name.data());
    return;
  }
  // The file and its folder are made when missing. A record the file cannot take is lost, and the
  // system log hears when the losses start and when they end.
  static std::mutex& appending = *new std::mutex();  // used until exit
  static foundation::RecordLossReport& losses = *new foundation::RecordLossReport("analytics_sdk");
  const std::filesystem::path path = foundation::LibraryDirectory("Logs") / std::string(file_name);
  std::lock_guard<std::mutex> lock(appending);
  losses.Note(path, foundation::AppendLineToFile(path, line, kMaxRecordFileBytes));
}

}  // namespace platform::analytics_sdk
