#include "platform/application/background_refresh.h"

#include <mutex>
#include <utility>

#include "platform/application/device_profile.h"

namespace platform::application {
namespace {

std::mutex& OverrideMutex() {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  return mutex;
}

std::optional<BackgroundRefreshStatus>& Override() {
  // Never destroyed: used until exit.
  static auto& status = *new std::optional<BackgroundRefreshStatus>();
  return status;
}

}  // namespace

BackgroundRefreshStatus CurrentBackgroundRefreshStatus() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (Override()) return *Override();
  }
  foundation::Json profile = ReadDeviceProfile();
  auto entry = profile.find("background_refresh");
  if (entry == profile.end() || !entry->is_number_integer()) return kBackgroundRefreshAvailable;
  int64_t value = entry->get<int64_t>();
  if (value < kBackgroundRefreshRestricted || value > kBackgroundRefreshAvailable) {
    return kBackgroundRefreshAvailable;
  }
  return static_cast<BackgroundRefreshStatus>(value);
}

ScopedBackgroundRefreshStatus::ScopedBackgroundRefreshStatus(BackgroundRefreshStatus status) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  previous_ = std::exchange(Override(), status);
}

ScopedBackgroundRefreshStatus::~ScopedBackgroundRefreshStatus() {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Override() = previous_;
}

}  // namespace platform::application
