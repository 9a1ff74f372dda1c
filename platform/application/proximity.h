#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace platform::application {

// Posted on the default notification centre (platform/dispatch/notification_center.h), without
// user info, each time the proximity state changes while monitoring is on.
inline constexpr std::string_view kProximityStateDidChangeNotification =
    "UIDeviceProximityStateDidChangeNotification";

// The device's proximity sensor (the one that darkens the screen at the ear). Monitoring is off
// at first; it turns on only on a device that has the sensor. While it is off the state reads far
// (false) and changes are neither kept nor notified. One sensor is installed for the process (the
// device's unless a test installed a fake). Thread-safe.
class ProximitySensor {
 public:
  virtual ~ProximitySensor() = default;

  static std::shared_ptr<ProximitySensor> Shared();
  // Installs `sensor` (nullptr: the device's). Returns the one installed before.
  static std::shared_ptr<ProximitySensor> Install(std::shared_ptr<ProximitySensor> sensor);

  // Turns monitoring on or off; on a device without the sensor it stays off.
  void SetProximityMonitoringEnabled(bool enabled);
  bool proximity_monitoring_enabled() const;
  // True while something is near the sensor.
  bool proximity_state() const;

  // The sensor reports `near`: while monitoring is on and the state changes, the state is kept
  // and kProximityStateDidChangeNotification is posted (on the calling thread; observers name
  // their queue). Otherwise nothing happens. Driven by the host's "os" line and by tests.
  void ReportProximityState(bool near);

  virtual bool HasSensor() const = 0;

 private:
  mutable std::mutex mutex_;
  bool monitoring_ = false;
  bool near_ = false;
};

// The Linux device: it has the sensor unless the device profile (device_profile.h) says
// "proximity_sensor": false. Its readings come from ReportProximityState.
class DeviceProximitySensor : public ProximitySensor {
 public:
  bool HasSensor() const override;
};

}  // namespace platform::application
