/*
 * Answers the background-refresh status from a status installed in a process-wide slot or, when
 * none is installed, from the device profile's "background_refresh" entry. Installing returns the
 * previous status so scoped installs can put it back.
 */
#include "platform/application/background_refresh.h"

#include <utility>

#include "platform/application/device_profile.h"
#include "platform/foundation/json.h"

namespace platform::application {
namespace {

// Holds an installed status only; the device's is read from the profile at each call.
foundation::ServiceSlot<const BackgroundRefreshStatus>& RefreshStatusSlot() {
  // Allocated once and never deleted, so the slot stays usable during static destruction.
  static auto* const slot = new foundation::ServiceSlot<const BackgroundRefreshStatus>();
  return *slot;
}

}  // namespace

BackgroundRefreshStatus CurrentBackgroundRefreshStatus() {
  if (std::shared_ptr<const BackgroundRefreshStatus> installed = RefreshStatusSlot().Get())
    return *installed;
  foundation::Json profile = ReadDeviceProfile();
  auto entry = profile.find("background_refresh");
  // A missing entry or one that is not an integer, such as the string "0" or null, gives available
  // (2).
  if (entry == profile.end() || !entry->is_number_integer()) return kBackgroundRefreshAvailable;
  const auto value = entry->get<BackgroundRefreshStatus>();
  // Only 0, 1 and 2 pass through; 3 or -1 also give available.
  if (value < kBackgroundRefreshRestricted || value > kBackgroundRefreshAvailable) {
    return kBackgroundRefreshAvailable;
  }
  return value;
}

std::shared_ptr<const BackgroundRefreshStatus> InstallBackgroundRefreshStatus(
    std::shared_ptr<const BackgroundRefreshStatus> status) {
  return RefreshStatusSlot().Install(std::move(status));
}

}  // namespace platform::application
