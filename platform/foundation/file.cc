#include "platform/foundation/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/foundation/uuid.h"

namespace platform::foundation {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void SyncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool EnsureDirectory(const std::filesystem::path& dir, mode_t mode) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !EnsureDirectory(dir.parent_path(), mode)) {
    return false;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(dir, error);
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::string temp_name = path.string();
  temp_name.append(".").append(NewUuidString()).append(".tmp");
  const std::filesystem::path temp(temp_name);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncDirectory(path.parent_path());
  return true;
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return contents.str();
}

}  // namespace platform::foundation
