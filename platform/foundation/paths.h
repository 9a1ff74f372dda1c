#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::foundation {

// The application's home directory (its sandbox). Set once at start-up, before other threads
// read it; tests point it at a temporary directory. Default: $ORVANE_HOME, else ~/.orvane.
void SetHomeDirectory(const std::filesystem::path& home);
std::filesystem::path HomeDirectory();

// HomeDirectory() / "Library" / sub.
std::filesystem::path LibraryDirectory(const std::string& sub = std::string());

// A name that stays one entry inside its folder: not empty, not "." or "..", no '/' or NUL.
bool IsPlainFileName(std::string_view name);

// HomeDirectory() / "AppGroup" / <group identifier>: the container the application shares with
// its widget. Empty for an identifier that is not a plain file name.
std::filesystem::path AppGroupDirectory(std::string_view group_identifier);

}  // namespace platform::foundation
