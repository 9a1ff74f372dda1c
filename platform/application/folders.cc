/*
 * Computes the application's standard folder paths from the foundation helpers; each call reads
 * the current home directory and nothing is created on disk.
 */
#include "platform/application/folders.h"

#include "platform/application/bundle.h"
#include "platform/foundation/paths.h"

namespace platform::application {

std::filesystem::path CachesDirectory() { return foundation::LibraryDirectory("Caches"); }

std::filesystem::path DocumentsDirectory() { return foundation::HomeDirectory() / "Documents"; }

std::filesystem::path AppGroupContainer(std::string_view group_identifier) {
  return foundation::AppGroupDirectory(group_identifier);
}

}  // namespace platform::application
