#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/json_fwd.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/service_slot.h"

namespace platform::application {

// The application's bundle: an app directory with its resources (env.json,
// ownerapi_endpoints.json, main.jsbundle, images) and its information values, which live in the
// JSON object of "Info.json" in the same directory. Immutable after construction, so one object
// may be read from any thread.
class Bundle {
 public:
  // Information keys the application reads.
  static constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
  static constexpr std::string_view kVersionKey = "CFBundleVersion";
  static constexpr std::string_view kIdentifierKey = "CFBundleIdentifier";
  static constexpr std::string_view kAppIdentifierPrefixKey = "AppIdentifierPrefix";
  static constexpr std::string_view kGitHashKey = "GITHash";

  // Reads `directory`/Info.json at once; a missing or malformed file gives no information values.
  explicit Bundle(std::filesystem::path directory);

  // The bundle installed for the process (see Install). Until one is installed: the app
  // directory named by $ORVANE_APP_DIR, or a bundle with no resources and no information values.
  static std::shared_ptr<const Bundle> Main();
  // Installs `bundle` as the main bundle (nullptr: back to the default); returns the one installed
  // before. Called at start-up, and by tests through ScopedMainBundle.
  static std::shared_ptr<const Bundle> Install(std::shared_ptr<const Bundle> bundle);

  const std::filesystem::path& directory() const { return directory_; }

  // The file "<name>.<type>" in the app directory (type empty: "<name>"), or nullopt when it is
  // not a regular file there. A name that is not a plain file name finds nothing.
  std::optional<std::filesystem::path> PathForResource(std::string_view name,
                                                       std::string_view type) const;
  // The contents of that file, or nullopt.
  std::optional<std::string> ReadResource(std::string_view name, std::string_view type) const;

  // The information value under `key`; JSON null when absent.
  const foundation::Json& InfoValue(std::string_view key) const;
  // The information value under `key` when it is text.
  std::optional<std::string> InfoString(std::string_view key) const;

  std::optional<std::string> ShortVersion() const { return InfoString(kShortVersionKey); }
  std::optional<std::string> Version() const { return InfoString(kVersionKey); }
  std::optional<std::string> Identifier() const { return InfoString(kIdentifierKey); }
  std::optional<std::string> AppIdentifierPrefix() const {
    return InfoString(kAppIdentifierPrefixKey);
  }

 private:
  std::filesystem::path directory_;
  std::shared_ptr<const foundation::Json> info_;  // an object, possibly empty; never null
};

using foundation::IsPlainFileName;

// Installs a bundle over `directory` as the main bundle while alive, and restores the previous
// one after. For tests.
class ScopedMainBundle : public foundation::ScopedInstall<const Bundle, &Bundle::Install> {
 public:
  explicit ScopedMainBundle(const std::filesystem::path& directory)
      : ScopedInstall(std::make_shared<const Bundle>(directory)) {}
};

}  // namespace platform::application
