#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// Creates `dir` and its missing parents; the directories it creates get `mode`. True when the
// directory exists afterwards.
bool EnsureDirectory(const std::filesystem::path& dir, mode_t mode = 0700);

// Writes `data` to `path` so that a crash leaves either the old file or the new one: a temporary
// file beside it, fsync, rename, fsync of the directory. The file gets `mode`.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = 0600);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace platform::foundation
