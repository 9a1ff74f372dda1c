#pragma once

#include <memory>
#include <optional>

#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/dispatch/notification_center.h"

// The proximity script module "OVProximitySensorNotifier": switches the device's proximity
// monitoring and sends "proximitySensorStateChanged" with {"near": bool} when the sensor's state
// changes.
//
// A request to switch monitoring off while something is near the sensor waits: monitoring stays
// on, and the next change of the sensor's state switches it off and is not reported.
//
// Threading: the sensor is a main-thread device, so each request runs whole on the main queue
// and resolves from there, and the notification is handled there; waitingToDisableMonitoring is
// touched nowhere else.
class OVProximitySensorNotifier final
    : public platform::bridge::Module,
      public std::enable_shared_from_this<OVProximitySensorNotifier> {
 public:
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  static constexpr const char* kStateChangedEvent = "proximitySensorStateChanged";

  ~OVProximitySensorNotifier() override;

  void ExportMethods(platform::bridge::MethodTable& methods) override;
  // Keeps the bridge and starts observing the sensor's change notification.
  void SetBridge(std::weak_ptr<platform::bridge::Bridge> bridge) override;

  // {"result": true} when monitoring now is as asked (or the switch-off waits for the sensor to
  // clear), {"result": false} when it is not (a device without the sensor cannot turn it on).
  void setProximitySensorMonitoringEnabled(bool shouldEnable, Resolver resolve, Rejecter reject);

  // On the main queue.
  void handleProximitySensorStateChangedNotification();

  // Main queue only.
  bool waitingToDisableMonitoring() const { return waitingToDisableMonitoring_; }

 private:
  std::optional<platform::dispatch::NotificationCenter::Token> observer_;
  bool waitingToDisableMonitoring_ = false;
};
