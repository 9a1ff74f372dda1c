#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/completion.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/authorization_status.h"
#include "platform/foundation/json.h"

namespace platform::notifications {

// Authorization and presentation options: bits.
inline constexpr int64_t kOptionBadge = 1;
inline constexpr int64_t kOptionSound = 2;
inline constexpr int64_t kOptionAlert = 4;
inline constexpr int64_t kAllOptions = kOptionBadge | kOptionSound | kOptionAlert;

// One setting's value.
inline constexpr int64_t kSettingNotSupported = 0;
inline constexpr int64_t kSettingDisabled = 1;
inline constexpr int64_t kSettingEnabled = 2;

using AuthorizationStatus = foundation::AuthorizationStatus;
inline constexpr AuthorizationStatus kAuthorizationNotDetermined = 0;
inline constexpr AuthorizationStatus kAuthorizationDenied = 1;
inline constexpr AuthorizationStatus kAuthorizationAuthorized = 2;

struct NotificationSettings {
  AuthorizationStatus authorization_status = kAuthorizationNotDetermined;
  int64_t alert_setting = kSettingDisabled;
  int64_t badge_setting = kSettingDisabled;
  int64_t sound_setting = kSettingDisabled;
};

// A delivered notification: its request's identifier and its content's user info (for a remote
// notification, the payload).
struct Notification {
  std::string identifier;
  foundation::Json user_info = foundation::Json::object();
};

struct NotificationResponse {
  static constexpr const char* kDefaultActionIdentifier = "default";
  Notification notification;
  std::string action_identifier = kDefaultActionIdentifier;
};

// The presentation options for a notification arriving while the application is open.
using PresentationCompletion = dispatch::Completion<void(int64_t options)>;
// The end of the handling of a response.
using ResponseCompletion = dispatch::Completion<void()>;

// The centre's delegate: asked how to present a notification while the application is open, and
// told of the owner's responses. Each completion is to be called exactly once.
class UserNotificationCenterDelegate {
 public:
  virtual ~UserNotificationCenterDelegate() = default;
  virtual void userNotificationCenterWillPresentNotification(const Notification& notification,
                                                             PresentationCompletion completion) = 0;
  virtual void userNotificationCenterDidReceiveNotificationResponse(
      const NotificationResponse& response, ResponseCompletion completion) = 0;
};

// The user-notification centre. On Linux the owner's choice lives in the device profile
// (platform/application/device_profile.h): "notification_types" holds the allowed options (0..7;
// absent: not yet determined), and "permission_answers"/"notifications" what the owner answers
// when asked (0..7; absent: nothing allowed, a refusal). The legacy notification types of the
// application read the same entry. Thread-safe: the settings and the requests are read and
// answered on the centre's serial queue, which keeps one request's read and write of the owner's
// choice from interleaving with another's; the delegate slot, read on the system's side, is the
// mutex's.
class UserNotificationCenter {
 public:
  using SettingsCompletion = dispatch::Completion<void(NotificationSettings settings)>;
  using AuthorizationCompletion =
      dispatch::Completion<void(bool granted, std::optional<std::string> error)>;

  static std::shared_ptr<UserNotificationCenter> Current();

  // Answers once, on the centre's own serial queue ("user_notification_center").
  void GetNotificationSettings(SettingsCompletion completion);
  // Asks the owner for `options` when not yet determined (the answer is kept, as a device keeps
  // it); granted when any option is allowed. Answers once, on the centre's queue.
  void RequestAuthorization(int64_t options, AuthorizationCompletion completion);

  // The delegate is held weakly.
  void SetDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate);
  std::shared_ptr<UserNotificationCenterDelegate> delegate() const;

  // The system side, on the calling thread (the main queue). A notification arriving while the
  // application is open goes to the delegate's will-present; without a delegate it is not shown
  // (`done` gets 0). A response goes to the delegate; without one it is dropped (`done` runs).
  void PresentNotification(const Notification& notification, PresentationCompletion done);
  void DeliverResponse(const NotificationResponse& response, ResponseCompletion done);

  const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return queue_; }

 private:
  UserNotificationCenter();

  const std::shared_ptr<dispatch::DispatchQueue> queue_;
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<UserNotificationCenterDelegate> delegate_;  // guarded by delegate_mutex_
};

// The settings that the allowed options `types` give.
NotificationSettings SettingsForTypes(std::optional<int64_t> types);

}  // namespace platform::notifications
