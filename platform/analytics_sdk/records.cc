#include "platform/analytics_sdk/records.h"

#include <filesystem>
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
  // The file and its folder are made when missing.
  foundation::Result<void> written = foundation::AppendLineToFile(
      foundation::LibraryDirectory("Logs") / std::string(file_name), line, kMaxRecordFileBytes);
  if (!written.ok()) {
    foundation::SystemLogf("analytics_sdk: record lost: %s", written.error().message.c_str());
  }
}

}  // namespace platform::analytics_sdk
