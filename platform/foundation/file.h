#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/result.h"

namespace platform::foundation {

// Creates `dir` and its missing parents; the directories it creates get `mode`. True when the
// directory exists afterwards.
bool EnsureDirectory(const std::filesystem::path& dir, mode_t mode = 0700);

// What tells one version of a file from another without reading it: the file itself (device and
// inode; an atomic replace makes a new one), its size and its modification time to the
// nanosecond.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` now, or nullopt when there is none.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

// Writes `data` to `path` so that a crash leaves either the old file or the new one: a temporary
// file beside it ("<path>.<UUID>.tmp", locked while it is written), fsync, rename, fsync of the
// directory. The file gets `mode`. `written`, when given, receives the stamp of the new file.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = 0600, FileStamp* written = nullptr);

// Removes the temporary files of WriteFileAtomically(path, ...) that a process killed while
// writing left beside `path`; one that a live writer holds is left alone. How many it removed.
size_t RemoveAbandonedTemporaryFiles(const std::filesystem::path& path);
// The same for every file in `directory` whose name ends with `suffix` (".archive": the
// temporary files "<name>.archive.<UUID>.tmp" of all such files).
size_t RemoveAbandonedTemporaryFilesIn(const std::filesystem::path& directory,
                                       std::string_view suffix);

// A log file of whole lines at `path`, created with mode 0600 (an older file is made 0600 again;
// a missing folder is made with mode 0700) and kept open from one append to the next. Each line
// (one whole record, ending in its newline) is written whole or not at all: a write cut short (a
// full disk; a file-size limit, in a process that ignores SIGXFSZ) is cut back off, so the file
// keeps whole lines only. Others may delete, move, rotate, append to or cut the file meanwhile:
// before each line one lstat checks that `path` still names the open file and gives its real
// size; when it names another file or none, that one is opened (or created) instead. The cut
// line a file is found ending in (a writer killed mid-line) is kept, and the next line starts
// with a newline, in the same write. Before a line would take the file past `max_file_bytes`, the
// file moves to "<path>.1", replacing the one there. Refused, with nothing written: a line longer
// than `max_file_bytes`; a symbolic link at `path` (what it points at stays as it was); anything
// but a regular file of one name. The error's code is the errno value of the cause. Not
// thread-safe: its owner guards it, and no one else in the process writes the file.
class LineFile {
 public:
  LineFile(std::filesystem::path path, uint64_t max_file_bytes);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  Result<void> Append(std::string_view line);

 private:
  Result<void> Open();
  void Close();
  // Whether the path still names the open file (one lstat); its size and whether it ends in a
  // cut line are then brought up to date.
  bool StillAtPath();

  const std::filesystem::path path_;
  const uint64_t max_file_bytes_;
  int fd_ = -1;
  dev_t device_ = 0;  // of the file fd_ writes
  ino_t inode_ = 0;
  uint64_t size_ = 0;
  bool cut_line_ = false;  // its last byte is not a newline
};

// One append to the file at `path` as LineFile makes it (its folder made, a cut line ended),
// opening and closing the file. Appends through this function go one at a time in the process.
Result<void> AppendLineToFile(const std::filesystem::path& path, std::string_view line,
                              uint64_t max_file_bytes);

// The most ReadFile reads: the largest picture the system shows (16 megapixels, image.h) as an
// uncompressed RGBA bitmap is 64 MiB; the rest is room for its file format. Every other file it
// reads (settings, resources, keys) is far smaller.
inline constexpr size_t kMaxReadFileBytes = size_t{72} << 20;

// The whole file, or nullopt when it cannot be read: it is not a regular file (a device, a FIFO,
// a directory: nothing whose reading might not end) or it holds more than `max_bytes`. `stamp`,
// when given, receives the stamp of the file that was read.
std::optional<std::string> ReadFile(const std::filesystem::path& path, FileStamp* stamp = nullptr,
                                    size_t max_bytes = kMaxReadFileBytes);

}  // namespace platform::foundation
