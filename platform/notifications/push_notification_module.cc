/*
 * Carries system reports from static entry points, which need no module, to script events of each
 * module attached to a bridge. Each static operation posts a named notification on the process's
 * default dispatch notification centre. SetBridge adds one observer per notification, which
 * forwards the user info as a device event through a weak bridge pointer; the destructor removes
 * those observers by their tokens. A report posted before any module's SetBridge reaches no
 * observer.
 */
#include "platform/notifications/push_notification_module.h"

#include <utility>

#include "platform/bridge/bridge.h"
#include "platform/foundation/hex.h"

namespace platform::notifications {

void PushNotificationModule::didRegisterUserNotificationSettings(const foundation::Json& settings) {
  dispatch::NotificationCenter::Default().Post(std::string(kSettingsRegistered), settings);
}

void PushNotificationModule::didRegisterForRemoteNotificationsWithDeviceToken(
    const std::vector<uint8_t>& token) {
  // HexEncode turns the raw token bytes into text for the JSON body, e.g. {0x0a, 0xff, 0x10}
  // becomes "0aff10".
  dispatch::NotificationCenter::Default().Post(std::string(kRegistered),
                                               {{"deviceToken", foundation::HexEncode(token)}});
}

void PushNotificationModule::didReceiveRemoteNotification(const foundation::Json& payload) {
  dispatch::NotificationCenter::Default().Post(std::string(kRemoteReceived), payload);
}

void PushNotificationModule::didReceiveLocalNotification(const foundation::Json& notification) {
  dispatch::NotificationCenter::Default().Post(std::string(kLocalReceived), notification);
}

PushNotificationModule::~PushNotificationModule() {
  // Removing by token ends forwarding for this module once it is destroyed.
  for (dispatch::NotificationCenter::Token token : observers_) {
    dispatch::NotificationCenter::Default().RemoveObserver(token);
  }
}

void PushNotificationModule::SetBridge(std::weak_ptr<bridge::Bridge> bridge) {
  Module::SetBridge(bridge);
  const std::pair<std::string_view, std::string_view> routes[] = {
      {kSettingsRegistered, kSettingsRegisteredEvent},
      {kRegistered, kRegisteredEvent},
      {kRemoteReceived, kRemoteReceivedEvent},
      {kLocalReceived, kLocalReceivedEvent},
  };
  for (const auto& [notification, event] : routes) {
    observers_.push_back(dispatch::NotificationCenter::Default().AddObserver(
        std::string(notification), nullptr,
        [bridge, event = std::string(event)](const dispatch::Notification& posted) {
          // The weak pointer does not keep the bridge alive; once the bridge is gone the report is
          // dropped.
          if (std::shared_ptr<bridge::Bridge> live = bridge.lock()) {
            live->SendDeviceEvent(event, posted.user_info);
          }
        }));
  }
}

}  // namespace platform::notifications
