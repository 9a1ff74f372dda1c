// Notifications of the application's delegate: push registration, remote and local
// notifications, the owner's responses and presentation while the application is open.

#include <cmath>
#include <memory>
#include <utility>

#include "app/app_delegate.h"
#include "client/vehicle_id.h"
#include "platform/crashkit/crashkit.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/json.h"
#include "platform/notifications/push_notification_module.h"

namespace {

using platform::application::Application;
using platform::application::kBackgroundFetchResultNoData;
using platform::foundation::Json;
using platform::notifications::PushNotificationModule;

// Name under which every early settling of processReceivedNotificationPayload is logged, together
// with the line of the log call.
constexpr const char* kProcessPayload = "processReceivedNotificationPayload:withCompletionHandler:";
// An alert_id that starts with this text marks a referral, which is handled even when the payload
// has no vehicle_id.
constexpr std::string_view kReferralPrefix = "REFERRAL_";

// Presentation options while the application is open.
constexpr int64_t kPresentBadge = platform::notifications::kOptionBadge;
// Used for every tracked state except exactly "active", including when no state has been tracked
// yet; the tests see 1 for the badge and 7 for all options.
constexpr int64_t kPresentAll = platform::notifications::kAllOptions;

// Logs the handler's description before calling it with the no-data result. Every path of
// processReceivedNotificationPayload that does not hand the handler on ends here, so each delivery
// settles its handler.
void SettleWithNoData(const AppDelegate::FetchHandler& handler) {
  platform::crashkit::Log(
      kProcessPayload, __LINE__,
      "completionHandler called in processReceivedNotificationPayload: " + handler->Description());
  (*handler)(kBackgroundFetchResultNoData);
}

// Only the presence of "content-available" inside an object "aps" counts; its value, even 0 or
// false, is not looked at. A non-object "aps" means no content.
bool HasContentAvailable(const Json& payload) {
  auto aps = payload.find("aps");
  return aps != payload.end() && aps->is_object() && aps->contains("content-available");
}

// The "%@" text of a value: text as it is, a whole number as its integer digits.
std::string ValueText(const Json& value) {
  // Integers are dumped as their digits, so 42 gives "42".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // A whole float is printed as integer digits, so 42.0 gives "42". The bound of 1e18 keeps the
    // cast inside int64_t. NaN, infinities and fractions such as 4.5 fall through to JSON text.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e18) {
      return std::to_string(static_cast<int64_t>(number));
    }
    return platform::foundation::ToJsonText(value);
  }
  // Booleans become "1" and "0", and null becomes "<null>"; objects and arrays end as JSON text.
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_null()) return "<null>";
  return platform::foundation::ToJsonText(value);
}

}  // namespace

std::string AppDelegate::DeviceTokenText(const std::vector<uint8_t>& device_token) {
  // Two lowercase hex digits per byte with no separators, so 16 bytes of 0xab give 32 characters
  // "abab…ab".
  return platform::foundation::HexEncode(device_token);
}

void AppDelegate::didRegisterUserNotificationSettings(const Json& settings) {
  PushNotificationModule::didRegisterUserNotificationSettings(settings);
}

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(
    const std::vector<uint8_t>& device_token) {
  if (platform::application::SystemVersionIsAtLeast("10")) {
    // weak_from_this only yields a live pointer when the delegate is owned by a std::shared_ptr;
    // below version 10 the delegate is not set.
    platform::notifications::UserNotificationCenter::Current()->SetDelegate(weak_from_this());
  }
  // The token is stored and passed to the module only when some notification type is allowed. With
  // types 0, any earlier stored token is cleared and the module is not told.
  if (Application::Shared()->CurrentUserNotificationTypes() != 0) {
    OVClientNative::setRemoteNotificationToken(DeviceTokenText(device_token));
    PushNotificationModule::didRegisterForRemoteNotificationsWithDeviceToken(device_token);
  } else {
    OVClientNative::setRemoteNotificationToken(std::nullopt);
  }
}

void AppDelegate::didFailToRegisterForRemoteNotificationsWithError(const std::string& /*error*/) {
  // A failed registration also clears any token stored before, whatever the error says.
  OVClientNative::setRemoteNotificationToken(std::nullopt);
}

void AppDelegate::didReceiveRemoteNotification(const Json& payload, FetchHandler handler) {
  platform::crashkit::Log(
      "application:didReceiveRemoteNotification:fetchCompletionHandler:", __LINE__,
      "didReceiveRemoteNotification with completionHandler: " + handler->Description());
  // The handler is moved on, so from here processReceivedNotificationPayload alone decides how it
  // is settled.
  processReceivedNotificationPayload(JSPreparedNotificationPayload(payload), std::move(handler));
}

void AppDelegate::didReceiveLocalNotification(const Json& notification) {
  PushNotificationModule::didReceiveLocalNotification(notification);
}

void AppDelegate::userNotificationCenterWillPresentNotification(
    const platform::notifications::Notification& /*notification*/,
    platform::notifications::PresentationCompletion completion) {
  // Comparing with an optional holding "active" is false both for a missing state and for any
  // other text.
  completion(trackedAppState() == std::optional<std::string>("active") ? kPresentBadge
                                                                       : kPresentAll);
}

void AppDelegate::userNotificationCenterDidReceiveNotificationResponse(
    const platform::notifications::NotificationResponse& response,
    platform::notifications::ResponseCompletion completion) {
  // The fetch handler is copied where it waits; it calls the response's completion once.
  auto shared =
      std::make_shared<platform::notifications::ResponseCompletion>(std::move(completion));
  // The response's completion sits in a shared_ptr so the fetch handler can be copied while it
  // waits. The fetch result is ignored: whatever the routing decides, the completion runs.
  processReceivedNotificationPayload(JSPreparedNotificationPayload(response.notification.user_info),
                                     platform::application::FetchCompletionHandler::Create(
                                         [shared](platform::application::BackgroundFetchResult) {
                                           // An empty completion is skipped instead of being
                                           // called.
                                           if (*shared) (*shared)();
                                         }));
}

Json AppDelegate::JSPreparedNotificationPayload(const Json& payload) {
  // A non-object payload is replaced by an empty object, so later find and operator[] calls always
  // work on an object.
  Json prepared = payload.is_object() ? payload : Json::object();
  auto vehicle_id = prepared.find("vehicle_id");
  // The script always sees vehicle_id as text: 42 and 42.0 both become "42", and "7" stays "7".
  if (vehicle_id != prepared.end()) *vehicle_id = ValueText(*vehicle_id);
  return prepared;
}

std::optional<AppDelegate::LaunchNotification> AppDelegate::initialNotificationForLaunchOptions(
    const Json& launch_options) {
  if (!launch_options.is_object()) return std::nullopt;
  auto remote = launch_options.find(platform::application::kLaunchOptionsRemoteNotificationKey);
  // The remote notification is checked first, so it wins when both keys are present. A null value
  // counts as absent.
  if (remote != launch_options.end() && !remote->is_null()) {
    return LaunchNotification{JSPreparedNotificationPayload(*remote), true};
  }
  auto local = launch_options.find(platform::application::kLaunchOptionsLocalNotificationKey);
  if (local != launch_options.end() && !local->is_null()) {
    // A local notification is an object of its own, not a payload: it stays as it came.
    return LaunchNotification{*local, false};
  }
  return std::nullopt;
}

std::string AppDelegate::NotificationAppState(const Json& payload) const {
  const Text state = trackedAppState();
  // With no tracked state yet, or with a state not listed below, the answer is "unknown".
  if (!state) return "unknown";
  if (*state == "active") return "active";
  if (*state == "transitioning_to_foreground") return "inactive";
  // A silent push that arrives in the background keeps "background" on every system version.
  if (*state == "background" && HasContentAvailable(payload)) return "background";
  if (*state == "inactive" || *state == "background") {
    // Otherwise "inactive" and "background" map to "inactive" on version 10 or later and to
    // "background" before it. For example, "inactive" on 9.3 gives "background".
    return platform::application::SystemVersionIsAtLeast("10") ? "inactive" : "background";
  }
  return "unknown";
}

void AppDelegate::processReceivedNotificationPayload(Json payload, FetchHandler handler) {
  const Text token = OVClientNative::ownerAPIAuthToken();
  auto vehicle_id = payload.find("vehicle_id");
  const bool has_vehicle_id = vehicle_id != payload.end();
  auto alert_id = payload.find("alert_id");
  const bool referral = alert_id != payload.end() && alert_id->is_string() &&
                        alert_id->get_ref<const std::string&>().rfind(kReferralPrefix, 0) == 0;
  // Without an owner token nothing is routed, not even a referral or a silent push.
  if (!token) return SettleWithNoData(handler);
  if (!has_vehicle_id && !referral) return SettleWithNoData(handler);

  const std::string app_state = NotificationAppState(payload);
  // A referral is tested before content-available, so a silent referral still marks the program
  // unread and reaches the script.
  if (referral) {
    OVClientNative::forceUnreadReferralProgram();
  } else if (HasContentAvailable(payload)) {
    std::optional<uint64_t> selected = VehicleID::Selected();
    // A silent push needs both a selected vehicle and a pushed id that VehicleID::FromValue
    // accepts. Otherwise it settles with no data and nothing reaches the script.
    if (!selected) return SettleWithNoData(handler);
    std::optional<uint64_t> pushed =
        has_vehicle_id ? VehicleID::FromValue(*vehicle_id) : std::nullopt;
    if (!pushed) return SettleWithNoData(handler);
    // The timer starts before the background actions, which take over the handler and settle it
    // themselves.
    startBackgroundTaskTimer();
    // Both name their vehicle in one form, so equal numbers are equal texts.
    const bool for_selected = *pushed == *selected;
    performBackgroundActionsWithVehicleID(pushed, "silent-push-notification", true, for_selected,
                                          std::move(handler));
    return;
  }
  // app_state is added only to payloads handed to the script; silent vehicle pushes never carry
  // it.
  payload["app_state"] = app_state;
  PushNotificationModule::didReceiveRemoteNotification(payload);
  SettleWithNoData(handler);
}
