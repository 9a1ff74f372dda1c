#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The whole file, or nullopt when it cannot be read. `stamp`, when given, receives the stamp of
// the file that was read.
std::optional<std::string> ReadFile(const std::filesystem::path& path, FileStamp* stamp = nullptr);

}  // namespace platform::foundation
