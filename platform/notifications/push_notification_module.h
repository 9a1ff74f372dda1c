#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/module.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/json.h"

namespace platform::notifications {

// The script framework's push-notification module, "PushNotifications". The application hands it
// what the system reports through its class operations (any thread); each is posted on the default
// notification centre (platform/dispatch) and every live module turns it into a script event:
//
//   class operation                                  notification / script event and body
//   didRegisterUserNotificationSettings(settings)    kSettingsRegistered /
//   "notificationSettingsRegistered", settings didRegisterForRemoteNotificationsWithDeviceToken
//   kRegistered / "remoteNotificationsRegistered",
//                                                    {"deviceToken": lower-case hex}
//   didReceiveRemoteNotification(payload)            kRemoteReceived /
//   "remoteNotificationReceived", payload didReceiveLocalNotification(notification) kLocalReceived
//   / "localNotificationReceived", notification
//
// Before the bridge runs (no module yet) a report reaches nobody, as on the phone.
class PushNotificationModule : public bridge::Module {
 public:
  static constexpr std::string_view kModuleName = "PushNotifications";

  static constexpr std::string_view kSettingsRegistered =
      "platform.notifications.SettingsRegistered";
  static constexpr std::string_view kRegistered = "platform.notifications.RemoteRegistered";
  static constexpr std::string_view kRemoteReceived = "platform.notifications.RemoteReceived";
  static constexpr std::string_view kLocalReceived = "platform.notifications.LocalReceived";

  static constexpr std::string_view kSettingsRegisteredEvent = "notificationSettingsRegistered";
  static constexpr std::string_view kRegisteredEvent = "remoteNotificationsRegistered";
  static constexpr std::string_view kRemoteReceivedEvent = "remoteNotificationReceived";
  static constexpr std::string_view kLocalReceivedEvent = "localNotificationReceived";

  static void didRegisterUserNotificationSettings(const foundation::Json& settings);
  static void didRegisterForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& token);
  static void didReceiveRemoteNotification(const foundation::Json& payload);
  static void didReceiveLocalNotification(const foundation::Json& notification);

  PushNotificationModule() = default;
  ~PushNotificationModule() override;

  std::string ModuleName() const override { return std::string(kModuleName); }
  void SetBridge(std::weak_ptr<bridge::Bridge> bridge) override;

 private:
  std::vector<dispatch::NotificationCenter::Token> observers_;
};

}  // namespace platform::notifications
