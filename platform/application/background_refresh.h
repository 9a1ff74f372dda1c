#pragma once

#include <cstdint>
#include <memory>

#include "platform/foundation/authorization_status.h"
#include "platform/foundation/service_slot.h"

namespace platform::application {

// Whether the system lets the application refresh in the background.
using BackgroundRefreshStatus = foundation::AuthorizationStatus;
inline constexpr BackgroundRefreshStatus kBackgroundRefreshRestricted = 0;
inline constexpr BackgroundRefreshStatus kBackgroundRefreshDenied = 1;
inline constexpr BackgroundRefreshStatus kBackgroundRefreshAvailable = 2;

// The application's background-refresh status. On Linux: the device profile's
// "background_refresh" entry (device_profile.h), a whole number 0..2; available (2), a phone's
// default, when absent or out of range. An installed status overrides it.
BackgroundRefreshStatus CurrentBackgroundRefreshStatus();
// Installs the status that CurrentBackgroundRefreshStatus() answers (nullptr: the device's).
// Returns the one installed before.
std::shared_ptr<const BackgroundRefreshStatus> InstallBackgroundRefreshStatus(
    std::shared_ptr<const BackgroundRefreshStatus> status);

// Makes CurrentBackgroundRefreshStatus() answer `status` while alive (for tests); scopes nest.
class ScopedBackgroundRefreshStatus
    : public foundation::ScopedInstall<const BackgroundRefreshStatus,
                                       &InstallBackgroundRefreshStatus> {
 public:
  explicit ScopedBackgroundRefreshStatus(BackgroundRefreshStatus status)
      : ScopedInstall(std::make_shared<const BackgroundRefreshStatus>(status)) {}
};

}  // namespace platform::application
