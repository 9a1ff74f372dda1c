#include "platform/analytics_sdk/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/foundation/clock.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/paths.h"

namespace platform::analytics_sdk {

void AppendRecordLine(std::string_view file_name, foundation::Json record) {
  record["time"] = foundation::WallMillisNow();
  const std::string line = foundation::ToJsonText(record) + "\n";
  std::filesystem::path dir = foundation::LibraryDirectory("Logs");
  if (!foundation::EnsureDirectory(dir)) return;
  std::filesystem::path path = dir / std::string(file_name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written <= 0) break;
    rest.remove_prefix(static_cast<size_t>(written));
  }
  ::close(fd);
}

}  // namespace platform::analytics_sdk
