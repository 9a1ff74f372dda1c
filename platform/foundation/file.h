#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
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
// before each line one lstat checks that `path` still names the open file, under that one name,
// and gives its real size; when it names another file or none, that one is opened (or created)
// instead. The cut line a file is found ending in (a writer killed mid-line) is kept, and the next
// line starts with a newline, in the same write. Before a line would take the file past
// `max_file_bytes`, the file moves to "<path>.1", replacing the one there.
//
// The log writes nowhere but into a regular file of one name, its own to write, and never through
// a link. Whatever else stands at `path` (a symbolic link, a folder, a FIFO or socket, a file with
// a second name, a file it cannot open for writing) is moved out of the way, not followed, to
// "<path>.aside", and a new file is started at the path: what a link points at stays as it was,
// a folder moves whole, the other names of a file keep what it held. What stands at "<path>.1"
// that rotation cannot replace (a folder) is moved there too. "<path>.aside" keeps only the last
// thing moved aside (a folder there before is removed with its contents), so repeated moves do not
// pile up. Such a move is told to the system log.
//
// Refused, with nothing written: a line longer than `max_file_bytes`; a line when nothing can be
// moved out of the way or created (the folder not writable, the disk full). The error's code is
// the errno value of the cause. Not thread-safe: its owner guards it, and no one else in the
// process writes the file.
class LineFile {
 public:
  LineFile(std::filesystem::path path, uint64_t max_file_bytes);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  Result<void> Append(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<void> Open();
  void Close();
  // Whether the path still names the open file, of one name (one lstat); its size and whether it
  // ends in a cut line are then brought up to date.
  bool StillAtPath();
  // Moves what stands at `what` (the log's path, or the one before it) to the aside path,
  // unfollowed. False, with errno set, when it cannot.
  bool MoveAside(const std::filesystem::path& what);

  const std::filesystem::path path_;
  const uint64_t max_file_bytes_;
  int fd_ = -1;
  dev_t device_ = 0;  // of the file fd_ writes
  ino_t inode_ = 0;
  uint64_t size_ = 0;
  bool cut_line_ = false;  // its last byte is not a newline
};

// Tells the system log when a log starts losing records and when it keeps them again: one line
// each, naming the log, however many records are lost in between (a log that cannot be written,
// its folder not writable or its disk full, would otherwise add a line for every record). Not
// thread-safe: its owner guards it, with the log's appends, so that the lines come in their order.
class RecordLossReport {
 public:
  // `source` starts each line ("crashkit").
  explicit RecordLossReport(std::string source);

  // What became of one record appended to the log at `log`.
  void Note(const std::filesystem::path& log, const Result<void>& appended);

 private:
  const std::string source_;
  std::map<std::filesystem::path, uint64_t> losing_;  // the logs losing records: how many so far
};

// One append to the file at `path` as LineFile makes it (its folder made, what stands in its
// place moved aside, a cut line ended), opening and closing the file. Appends through this function
// go one at a time in the process.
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
