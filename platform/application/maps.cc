/*
 * Holds the process's maps application in a lazily filled service slot, and gives the Linux device
 * a version that only logs a launch request and reports success.
 */
#include "platform/application/maps.h"

#include <utility>

#include "platform/foundation/log.h"
#include "platform/foundation/service_slot.h"

namespace platform::application {
namespace {

foundation::ServiceSlot<MapsApplication>& MapsSlot() {
  // Allocated once and never freed, so it outlives static destruction; the device version is made
  // on the first Get.
  static auto* const slot = new foundation::ServiceSlot<MapsApplication>(
      [] { return std::shared_ptr<MapsApplication>(std::make_shared<LinuxMapsApplication>()); });
  return *slot;
}

}  // namespace

std::shared_ptr<MapsApplication> MapsApplication::Shared() { return MapsSlot().Get(); }

std::shared_ptr<MapsApplication> MapsApplication::Install(std::shared_ptr<MapsApplication> maps) {
  return MapsSlot().Install(std::move(maps));
}

bool LinuxMapsApplication::OpenMapsWithItems(const std::vector<MapItem>& items,
                                             const MapsLaunchOptions& options) {
  foundation::SystemLogf("[Maps] open requested: %zu item(s), mode %s, map type %lld", items.size(),
                         options.directions_mode.c_str(), static_cast<long long>(options.map_type));
  return true;
}

}  // namespace platform::application
