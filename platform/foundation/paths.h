#pragma once

#include <filesystem>
#include <string>

namespace platform::foundation {

// The application's home directory (its sandbox). Set once at start-up, before other threads
// read it; tests point it at a temporary directory. Default: $ORVANE_HOME, else ~/.orvane.
void SetHomeDirectory(const std::filesystem::path& home);
std::filesystem::path HomeDirectory();

// HomeDirectory() / "Library" / sub.
std::filesystem::path LibraryDirectory(const std::string& sub = std::string());

}  // namespace platform::foundation
