#include "platform/foundation/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "platform/foundation/log.h"
#include "platform/foundation/uuid.h"

namespace platform::foundation {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr int kTemporaryNameAttempts = 3;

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

FileStamp StampFromStat(const struct stat& info) {
  return FileStamp{info.st_dev, info.st_ino, info.st_size,
                   static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates a new temporary file for `path` and locks it. A cleaner that took the file before the
// lock was held has removed it (no links left): then another name is tried.
int CreateLockedTemporary(const std::filesystem::path& path, mode_t mode,
                          std::filesystem::path* temp) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    *temp = path.string() + "." + NewUuidString() + std::string(kTemporarySuffix);
    int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat info {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Removes the temporary files "<target>.<UUID>.tmp" in `directory` whose target name `is_target`
// accepts and that no writer holds (a writer keeps its lock until the file is renamed). How many
// it removed.
size_t RemoveAbandonedTemporariesWhere(const std::filesystem::path& directory,
                                       const std::function<bool(std::string_view)>& is_target) {
  // ".<UUID>.tmp" after the target's name.
  constexpr size_t kUuidLength = 36;
  constexpr size_t kTail = 1 + kUuidLength + kTemporarySuffix.size();
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return 0;
  size_t removed = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string_view view(name);
    if (name.size() <= kTail || !view.ends_with(kTemporarySuffix) ||
        view[name.size() - kTail] != '.' ||
        !IsUuidString(view.substr(name.size() - kTail + 1, kUuidLength)) ||
        !is_target(view.substr(0, name.size() - kTail))) {
      continue;
    }
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A lock taken here is one nobody holds.
    struct stat held {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(entry.path().c_str(), &named) == 0 && SameFile(held, named) &&
        ::unlink(entry.path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

Error ErrnoError(int code, const std::filesystem::path& path, std::string_view what) {
  return Error{code, StringPrintf("%s: %.*s: %s", path.c_str(), static_cast<int>(what.size()),
                                  what.data(), std::strerror(code))};
}

// Opens the log file at `path` for appending (creating it) and for reading its last byte,
// private to its owner. A link, or anything but a regular file of one name, is refused; opening a
// FIFO neither waits for a reader nor writes to one. `info` receives the file's status as opened.
// `in_the_way` tells whether a refusal is for what stands at the path (a link, a folder, a FIFO or
// socket, a file of more names, one not open to the log's writing, another user's) rather than for
// want of room, descriptors or memory.
Result<int> OpenLogFile(const std::filesystem::path& path, struct stat* info, bool* in_the_way) {
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    *in_the_way = error == ELOOP || error == EISDIR || error == ENXIO || error == EACCES ||
                  error == EPERM || error == ETXTBSY;
    return ErrnoError(error, path, "cannot open");
  }
  int error = 0;
  if (::fstat(fd, info) != 0) {
    error = errno;
    *in_the_way = false;
  } else if (!S_ISREG(info->st_mode) || info->st_nlink != 1) {
    error = EPERM;
    *in_the_way = true;
  } else if (::fchmod(fd, 0600) != 0) {
    error = errno;
    // Only its owner may change a file's mode.
    *in_the_way = error == EPERM && info->st_uid != ::geteuid();
  }
  if (error != 0) {
    ::close(fd);
    return ErrnoError(error, path, "not a private regular file");
  }
  return fd;
}

// Whether a rename failed with `code` because what stands at its target cannot be replaced by
// what is renamed: a folder (one with contents, or under a file), or a file under a folder.
bool TargetCannotBeReplaced(int code) {
  return code == EISDIR || code == ENOTDIR || code == ENOTEMPTY || code == EEXIST;
}

// Renames `from` to `to`, neither followed, replacing what stands at `to`; what a rename cannot
// replace (a folder, or a file where a folder goes) is first cleared away by `clear(to)`. False,
// with errno set, when it cannot (`clear` too).
bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                     const std::function<bool(const std::filesystem::path&)>& clear) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  return TargetCannotBeReplaced(errno) && clear(to) && ::rename(from.c_str(), to.c_str()) == 0;
}

// Removes what stands at `path`, a folder with its contents, the links in it unfollowed. False,
// with errno set, when it cannot.
bool RemoveAll(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) errno = error.value();
  return !error;
}

// Whether the file `fd` reads, of `size` bytes, ends in a line cut short (by a writer killed
// mid-write, or by someone cutting the file): its last byte is not a newline.
bool EndsInCutLine(int fd, off_t size) {
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

}  // namespace

bool EnsureDirectory(const std::filesystem::path& dir, mode_t mode) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir &&
      !EnsureDirectory(dir.parent_path(), mode)) {
    return false;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(dir, error);
}

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return StampFromStat(info);
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         FileStamp* written) {
  std::filesystem::path temp;
  int fd = CreateLockedTemporary(path, mode, &temp);
  if (fd < 0) return false;
  // The lock is held until the file has its final name, so no cleaner takes it meanwhile.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0 &&
            ::rename(temp.c_str(), path.c_str()) == 0;
  struct stat info {};
  if (ok && written != nullptr) {
    ok = ::fstat(fd, &info) == 0;
    *written = StampFromStat(info);
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncDirectory(path.parent_path());
  return true;
}

size_t RemoveAbandonedTemporaryFiles(const std::filesystem::path& path) {
  const std::string target = path.filename().string();
  return RemoveAbandonedTemporariesWhere(
      path.has_parent_path() ? path.parent_path() : std::filesystem::path("."),
      [&target](std::string_view name) { return name == target; });
}

size_t RemoveAbandonedTemporaryFilesIn(const std::filesystem::path& directory,
                                       std::string_view suffix) {
  return RemoveAbandonedTemporariesWhere(directory, [suffix](std::string_view name) {
    return name.size() > suffix.size() && name.ends_with(suffix);
  });
}

LineFile::LineFile(std::filesystem::path path, uint64_t max_file_bytes)
    : path_(std::move(path)), max_file_bytes_(max_file_bytes) {}

LineFile::~LineFile() { Close(); }

Result<void> LineFile::Open() {
  struct stat info {};
  bool in_the_way = false;
  Result<int> fd = OpenLogFile(path_, &info, &in_the_way);
  if (!fd.ok() && fd.error().code == ENOENT && EnsureDirectory(path_.parent_path(), 0700)) {
    // the log's folder was gone (someone cleared the logs)
    fd = OpenLogFile(path_, &info, &in_the_way);
  }
  // Something that is not the log's own file stands at the path: it goes aside, and a new log
  // starts there.
  if (!fd.ok() && in_the_way) {
    if (MoveAside(path_)) {
      fd = OpenLogFile(path_, &info, &in_the_way);
    } else if (errno != ENOENT) {  // (gone meanwhile: nothing stood in the way)
      fd = Error{fd.error().code,
                 fd.error().message + "; cannot move it aside: " + std::strerror(errno)};
    }
  }
  if (!fd.ok()) return fd.error();
  fd_ = *fd;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  size_ = static_cast<uint64_t>(info.st_size);
  cut_line_ = EndsInCutLine(fd_, info.st_size);
  return Ok();
}

bool LineFile::MoveAside(const std::filesystem::path& what) {
  const std::filesystem::path aside = path_.string() + ".aside";
  if (!RenameReplacing(what, aside, RemoveAll)) return false;
  SystemLogf("%s: moved to %s, as it is not the log's own file", what.c_str(), aside.c_str());
  return true;
}

void LineFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineFile::StillAtPath() {
  if (fd_ < 0) return false;
  struct stat info {};
  // A second name (a hard-linked copy of the folder) makes the file another's too: it is no longer
  // written, and goes aside with the next open.
  if (::lstat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_ ||
      info.st_nlink != 1) {
    return false;
  }
  // Someone else wrote to the file or cut it: its size is the real one, and what it ends in is
  // looked at again.
  if (static_cast<uint64_t>(info.st_size) != size_) {
    size_ = static_cast<uint64_t>(info.st_size);
    cut_line_ = EndsInCutLine(fd_, info.st_size);
  }
  return true;
}

Result<void> LineFile::Append(std::string_view line) {
  if (line.size() > max_file_bytes_) {
    return Error{EFBIG, StringPrintf("%s: a line of %zu bytes is longer than the file may be",
                                     path_.c_str(), line.size())};
  }
  // The file at the path may have been deleted, moved or replaced since the last line: a new one
  // is opened there.
  if (!StillAtPath()) {
    Close();
    if (Result<void> opened = Open(); !opened.ok()) return opened;
  }
  if (size_ > 0 && size_ + (cut_line_ ? 1 : 0) + line.size() > max_file_bytes_) {
    // The older lines move to ".1", replacing the ones there before. A link there is replaced,
    // not followed; what a rename cannot replace (a folder) is moved aside first. A log moved
    // away since the check has nothing to move: a new one starts.
    Close();
    const std::filesystem::path older = path_.string() + ".1";
    if (!RenameReplacing(path_, older, [this](const auto& what) { return MoveAside(what); }) &&
        errno != ENOENT) {
      return ErrnoError(errno, path_, "cannot move to \".1\"");
    }
    if (Result<void> opened = Open(); !opened.ok()) return opened;
  }
  // After a cut line this one starts a line of its own; the newline goes in the same write, so
  // that taking back a write cut short takes it back too and the cut line stays as it was.
  std::string after_cut;
  if (cut_line_) after_cut.append("\n").append(line);
  const std::string_view data = cut_line_ ? std::string_view(after_cut) : line;
  if (WriteAll(fd_, data)) {
    size_ += data.size();
    cut_line_ = false;
    return Ok();
  }
  Error error = ErrnoError(errno, path_, "cannot write");
  // What part of the line was written is taken back, so the next line starts a line.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    error = ErrnoError(errno, path_, "cannot take back a line written in part");
    Close();  // its size is unknown: the next append opens it again
  }
  return error;
}

RecordLossReport::RecordLossReport(std::string source) : source_(std::move(source)) {}

void RecordLossReport::Note(const std::filesystem::path& log, const Result<void>& appended) {
  auto losing = losing_.find(log);
  if (appended.ok()) {
    if (losing == losing_.end()) return;
    SystemLogf("%s: %s keeps records again, after %llu lost", source_.c_str(), log.c_str(),
               static_cast<unsigned long long>(losing->second));
    losing_.erase(losing);
    return;
  }
  if (losing != losing_.end()) {
    ++losing->second;
    return;
  }
  losing_.emplace(log, 1);
  SystemLogf(
      "%s: record lost: %s (until the log keeps one again, the records it loses are counted, "
      "not logged)",
      source_.c_str(), appended.error().message.c_str());
}

Result<void> AppendLineToFile(const std::filesystem::path& path, std::string_view line,
                              uint64_t max_file_bytes) {
  static std::mutex* const appending = new std::mutex();  // used until exit
  std::lock_guard<std::mutex> lock(*appending);
  return LineFile(path, max_file_bytes).Append(line);
}

std::optional<std::string> ReadFile(const std::filesystem::path& path, FileStamp* stamp,
                                    size_t max_bytes) {
  // Not blocking: opening a FIFO would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
            static_cast<uint64_t>(info.st_size) <= max_bytes;
  std::string contents;
  if (ok) contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  while (ok) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // A file that grows while it is read stops at the limit, refused.
    ok = contents.size() + static_cast<size_t>(got) <= max_bytes;
    if (ok) contents.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  if (stamp != nullptr) *stamp = StampFromStat(info);
  return contents;
}

}  // namespace platform::foundation
