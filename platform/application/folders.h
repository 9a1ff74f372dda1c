#pragma once

#include <filesystem>
#include <string_view>

namespace platform::application {

// The standard folders of the application's home directory (platform/foundation/paths.h). Each
// is computed from the current home directory; nothing is created.

// HomeDirectory()/Library/Caches
std::filesystem::path CachesDirectory();
// HomeDirectory()/Documents
std::filesystem::path DocumentsDirectory();
// HomeDirectory()/AppGroup/<group identifier>: the container the application shares with its
// widget. An empty path for an identifier that is not a plain file name.
std::filesystem::path AppGroupContainer(std::string_view group_identifier);

}  // namespace platform::application
