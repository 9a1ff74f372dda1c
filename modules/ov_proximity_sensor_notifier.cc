/*
 * Connects the shared proximity sensor to the script. A promise method switches monitoring on or
 * off. An observer of the sensor's state-change notification, added when the bridge is set, either
 * sends the near/far event or completes a switch-off that was deferred while something was near.
 * The request block and the notification both run on the main queue, and that is how they share
 * waitingToDisableMonitoring_ without a lock.
 */
#include "modules/ov_proximity_sensor_notifier.h"

#include <string>
#include <utility>

#include "platform/application/proximity.h"
#include "platform/bridge/bridge.h"
#include "platform/dispatch/dispatch_queue.h"

using platform::application::ProximitySensor;
using platform::bridge::Json;
using platform::dispatch::DispatchQueue;
using platform::dispatch::NotificationCenter;

OVProximitySensorNotifier::~OVProximitySensorNotifier() {
  if (observer_) NotificationCenter::Default().RemoveObserver(*observer_);
}

void OVProximitySensorNotifier::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("setProximitySensorMonitoringEnabled:resolver:rejecter:", this,
                 &OVProximitySensorNotifier::setProximitySensorMonitoringEnabled);
}

void OVProximitySensorNotifier::SetBridge(std::weak_ptr<platform::bridge::Bridge> bridge) {
  Module::SetBridge(std::move(bridge));
  // Without this guard, a second SetBridge would add another observer, so every state change would
  // be handled twice, and the first token would be overwritten.
  if (observer_) return;
  observer_ = NotificationCenter::Default().AddObserver(
      std::string(platform::application::kProximityStateDidChangeNotification),
      DispatchQueue::Main(), [weak = weak_from_this()](const platform::dispatch::Notification&) {
        // Only a weak reference is captured, so the observer does not keep the module alive; once
        // the module is gone, lock fails and the notification is ignored.
        if (auto self = weak.lock()) self->handleProximitySensorStateChangedNotification();
      });
}

void OVProximitySensorNotifier::setProximitySensorMonitoringEnabled(bool shouldEnable,
                                                                    Resolver resolve,
                                                                    Rejecter /*reject*/) {
  // The strong reference keeps the module alive until the queued block runs. Every outcome
  // resolves, so the rejecter is never called.
  DispatchQueue::Main()->Async([self = shared_from_this(), shouldEnable, resolve] {
    std::shared_ptr<ProximitySensor> sensor = ProximitySensor::Shared();
    // Example: something is near and shouldEnable is false. The flag is set, monitoring stays on
    // and the call resolves true; the next state change then switches monitoring off in the
    // handler.
    if (!shouldEnable && sensor->proximity_state()) {
      self->waitingToDisableMonitoring_ = true;
      resolve(Json{{"result", true}});
      return;
    }
    // A later request decides: switching on cancels a switch-off still waiting.
    self->waitingToDisableMonitoring_ = false;
    sensor->SetProximityMonitoringEnabled(shouldEnable);
    // The sensor is read back rather than the request trusted. On a device without the sensor,
    // enabling leaves monitoring off and gives false, while disabling matches and gives true.
    resolve(Json{{"result", sensor->proximity_monitoring_enabled() == shouldEnable}});
  });
}

void OVProximitySensorNotifier::handleProximitySensorStateChangedNotification() {
  std::shared_ptr<ProximitySensor> sensor = ProximitySensor::Shared();
  // A pending switch-off consumes this change: monitoring goes off and no event is sent for it.
  if (waitingToDisableMonitoring_) {
    sensor->SetProximityMonitoringEnabled(false);
  } else if (std::shared_ptr<platform::bridge::Bridge> bridge = this->bridge()) {
    bridge->SendDeviceEvent(kStateChangedEvent, Json{{"near", sensor->proximity_state()}});
  }
  // Cleared after either branch, so one state change completes at most one deferred switch-off.
  waitingToDisableMonitoring_ = false;
}
