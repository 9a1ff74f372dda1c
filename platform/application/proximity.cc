/*
 * Keeps the proximity monitoring flag and near state, and posts a change notification on each real
 * change. The device sensor, which reads the device profile, is installed in a lazily filled slot.
 */
#include "platform/application/proximity.h"

#include "platform/application/device_profile.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/service_slot.h"

namespace platform::application {
namespace {

foundation::ServiceSlot<ProximitySensor>& ProximitySlot() {
  static auto* const slot = new foundation::ServiceSlot<ProximitySensor>(
      [] { return std::shared_ptr<ProximitySensor>(std::make_shared<DeviceProximitySensor>()); });
  return *slot;
}

}  // namespace

std::shared_ptr<ProximitySensor> ProximitySensor::Shared() { return ProximitySlot().Get(); }

std::shared_ptr<ProximitySensor> ProximitySensor::Install(std::shared_ptr<ProximitySensor> sensor) {
  return ProximitySlot().Install(std::move(sensor));
}

void ProximitySensor::SetProximityMonitoringEnabled(bool enabled) {
  // HasSensor may read the profile file, so it runs before the lock is taken.
  const bool on = enabled && HasSensor();
  std::lock_guard<std::mutex> lock(mutex_);
  monitoring_ = on;
  if (!on) near_ = false;
}

bool ProximitySensor::proximity_monitoring_enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monitoring_;
}

bool ProximitySensor::proximity_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return near_;
}

void ProximitySensor::ReportProximityState(bool near) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!monitoring_ || near_ == near) return;
    near_ = near;
  }
  // Posted after the lock is released, so observers running on this thread may read the state.
  dispatch::NotificationCenter::Default().Post(std::string(kProximityStateDidChangeNotification));
}

bool DeviceProximitySensor::HasSensor() const {
  const foundation::Json profile = ReadDeviceProfile();
  auto entry = profile.find("proximity_sensor");
  // Only an explicit boolean false removes the sensor; a missing entry or a non-boolean value such
  // as a string keeps it.
  return entry == profile.end() || !entry->is_boolean() || entry->get<bool>();
}

}  // namespace platform::application
