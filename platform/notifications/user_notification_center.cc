/*
 * Keeps the owner's notification choice in the device profile and answers for it. Settings reads
 * and authorization requests run on the centre's serial queue, while presentations and responses
 * go to a weakly held delegate on the calling thread. A request that finds no kept choice combines
 * the profile's permission answer with the requested options, keeps the result, and grants when
 * any bit remains. Each completion is named before it is moved on, so the dispatch layer can name
 * one dropped uncalled.
 */
#include "platform/notifications/user_notification_center.h"

#include <utility>

#include "platform/application/application.h"
#include "platform/application/device_profile.h"
#include "platform/foundation/log.h"

namespace platform::notifications {
namespace {

// Maps one option bit to a setting: with types 6 and kOptionAlert (4) the bit is set, so enabled;
// with kOptionBadge (1) it is disabled.
int64_t SettingOf(int64_t types, int64_t option) {
  return (types & option) != 0 ? kSettingEnabled : kSettingDisabled;
}

// What the owner answers when asked: the profile's answer, a refusal when it names none.
int64_t OwnerAnswer() {
  foundation::Json profile = application::ReadDeviceProfile();
  const foundation::Json* answers = nullptr;
  // A missing entry, or one that is not an object, counts as no answer.
  if (auto it = profile.find("permission_answers"); it != profile.end() && it->is_object()) {
    answers = &*it;
  }
  if (answers == nullptr) return 0;
  auto answer = answers->find("notifications");
  if (answer == answers->end() || !answer->is_number_integer()) return 0;
  const int64_t value = answer->get<int64_t>();
  // Values outside 0..kAllOptions, such as -1 or 9, are read as a refusal rather than masked.
  return value >= 0 && value <= kAllOptions ? value : 0;
}

}  // namespace

NotificationSettings SettingsForTypes(std::optional<int64_t> types) {
  NotificationSettings settings;
  // No kept choice: the defaults, not determined with every setting disabled.
  if (!types) return settings;
  // Zero kept types means the owner refused; any set bit means authorized, even when only one
  // option is allowed.
  settings.authorization_status = *types == 0 ? kAuthorizationDenied : kAuthorizationAuthorized;
  settings.alert_setting = SettingOf(*types, kOptionAlert);
  settings.badge_setting = SettingOf(*types, kOptionBadge);
  settings.sound_setting = SettingOf(*types, kOptionSound);
  return settings;
}

UserNotificationCenter::UserNotificationCenter()
    : queue_(dispatch::DispatchQueue::Create("user_notification_center")) {}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::Current() {
  // A heap pointer that is never deleted keeps the centre alive through static destruction; the
  // function-local static is initialised once, even under concurrent first calls.
  static const std::shared_ptr<UserNotificationCenter>* const center =
      new std::shared_ptr<UserNotificationCenter>(new UserNotificationCenter());  // process-wide
  return *center;
}

void UserNotificationCenter::GetNotificationSettings(SettingsCompletion completion) {
  // Naming before the move lets the dispatch layer say which completion was lost.
  completion.set_name("UserNotificationCenter.GetNotificationSettings");
  queue_->Async([completion = std::move(completion)]() mutable {
    completion(SettingsForTypes(application::DeviceNotificationTypes()));
  });
}

void UserNotificationCenter::RequestAuthorization(int64_t options,
                                                  AuthorizationCompletion completion) {
  completion.set_name("UserNotificationCenter.RequestAuthorization");
  // On the serial queue: no other request reads or writes the owner's choice meanwhile.
  queue_->Async([options, completion = std::move(completion)]() mutable {
    int64_t types = 0;
    std::optional<int64_t> determined = application::DeviceNotificationTypes();
    // An already kept choice is returned as it is, whatever is asked now: kept 1 with all options
    // requested still gives 1 and grants.
    if (determined) {
      types = *determined;
    } else {
      // Masking keeps only bits both allowed and asked for: answer 7 with options 6 gives 6;
      // answer 1 with options 4 gives 0, a refusal that is kept too.
      types = OwnerAnswer() & options & kAllOptions;
      // A failed write is only logged; the caller still gets this answer.
      if (!application::SetDeviceNotificationTypes(types)) {
        foundation::SystemLog("[NOTIFICATIONS] could not keep the owner's answer");
      }
    }
    // The error is always empty here; the grant is only whether any bit survived.
    completion(types != 0, std::nullopt);
  });
}

void UserNotificationCenter::SetDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // lock gives null once the delegate is destroyed; the returned shared_ptr keeps it alive while
  // the caller uses it.
  return delegate_.lock();
}

void UserNotificationCenter::PresentNotification(const Notification& notification,
                                                 PresentationCompletion done) {
  done.set_name("UserNotificationCenter.PresentNotification");
  // delegate() releases the mutex before returning, so the delegate runs without it held and may
  // call SetDelegate itself.
  if (std::shared_ptr<UserNotificationCenterDelegate> d = delegate()) {
    d->userNotificationCenterWillPresentNotification(notification, std::move(done));
  } else if (done) {
    done(0);
  }
}

void UserNotificationCenter::DeliverResponse(const NotificationResponse& response,
                                             ResponseCompletion done) {
  done.set_name("UserNotificationCenter.DeliverResponse");
  if (std::shared_ptr<UserNotificationCenterDelegate> d = delegate()) {
    d->userNotificationCenterDidReceiveNotificationResponse(response, std::move(done));
  } else if (done) {
    done();
  }
}

}  // namespace platform::notifications
