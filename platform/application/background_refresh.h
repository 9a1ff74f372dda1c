#pragma once

#include <cstdint>
#include <optional>

namespace platform::application {

// Whether the system lets the application refresh in the background.
using BackgroundRefreshStatus = int32_t;
inline constexpr BackgroundRefreshStatus kBackgroundRefreshRestricted = 0;
inline constexpr BackgroundRefreshStatus kBackgroundRefreshDenied = 1;
inline constexpr BackgroundRefreshStatus kBackgroundRefreshAvailable = 2;

// The application's background-refresh status. On Linux: the device profile's
// "background_refresh" entry (device_profile.h), a whole number 0..2; available (2), a phone's
// default, when absent or out of range. A ScopedBackgroundRefreshStatus overrides it.
BackgroundRefreshStatus CurrentBackgroundRefreshStatus();

// Makes CurrentBackgroundRefreshStatus() answer `status` while alive (for tests); scopes nest.
class ScopedBackgroundRefreshStatus {
 public:
  explicit ScopedBackgroundRefreshStatus(BackgroundRefreshStatus status);
  ~ScopedBackgroundRefreshStatus();
  ScopedBackgroundRefreshStatus(const ScopedBackgroundRefreshStatus&) = delete;
  ScopedBackgroundRefreshStatus& operator=(const ScopedBackgroundRefreshStatus&) = delete;

 private:
  std::optional<BackgroundRefreshStatus> previous_;
};

}  // namespace platform::application
