/*
 * Implements the OVClient script module. Each exported method asks a platform helper, the
 * notification centre or the native client, turns the answer into a code through the static
 * tables, and resolves {"result": ...}; no method calls its rejecter. The notification methods
 * first branch on the extension option and the system version. The request methods resolve later,
 * from the helper's callback. syncSharedSelectedVehicleData hands the comparison and the write to
 * the native client as one call: StoredIsAhead decides, and VehicleIdText makes both ids
 * comparable.
 */
#include "modules/ov_client.h"

#include <cmath>
#include <utility>

#include "client/background_operations_helper.h"
#include "client/calendar_helper.h"
#include "client/contacts_helper.h"
#include "client/json_coder.h"
#include "client/location_services_helper.h"
#include "client/shared_vehicle_data.h"
#include "platform/application/application.h"
#include "platform/foundation/log.h"
#include "platform/location/location.h"
#include "platform/notifications/user_notification_center.h"

using platform::bridge::MethodTable;
using Json = OVClient::Json;

namespace {

// The three answers of syncSharedSelectedVehicleData.
constexpr const char* kSharedDataEmpty = "SHARED_DATA_EMPTY";
constexpr const char* kSharedDataBehind = "SHARED_DATA_BEHIND";
constexpr const char* kSharedDataAhead = "SHARED_DATA_AHEAD";

constexpr const char* kUnableToRequestPermissions = "E_UNABLE_TO_REQUEST_PERMISSIONS";
// The first system version with the user-notification centre.
constexpr const char* kNotificationCenterVersion = "10";

// Keys read from a snapshot's data.
constexpr const char* kId = "id";
constexpr const char* kLastUpdateAttempt = "last_update_attempt";

Json Result(Json value) { return Json{{"result", std::move(value)}}; }

using platform::notifications::NotificationSettings;
using platform::notifications::UserNotificationCenter;

// The values are passed through as given: NoFlags gives booleans, while the settings paths give 0
// or 1.
Json Flags(Json alert, Json badge, Json sound) {
  return Json{
      {"alert", std::move(alert)}, {"badge", std::move(badge)}, {"sound", std::move(sound)}};
}

// Three false booleans: nothing allowed, or nothing can be known.
Json NoFlags() { return Flags(false, false, false); }

// 1 for a setting that is enabled, else 0.
int EnabledFlag(int64_t setting) {
  // Only exactly the enabled setting counts; any other setting value gives 0.
  return setting == platform::notifications::kSettingEnabled ? 1 : 0;
}

void ResolveWithCenterSettings(const std::shared_ptr<UserNotificationCenter>& center,
                               const platform::bridge::Resolver& resolve) {
  // The resolver is copied into the callback, so the promise stays answerable until the centre
  // replies.
  center->GetNotificationSettings([resolve](NotificationSettings settings) {
    resolve(Result(Flags(EnabledFlag(settings.alert_setting), EnabledFlag(settings.badge_setting),
                         EnabledFlag(settings.sound_setting))));
  });
}

// A member of the script's permission dictionary, read as a boolean; false when absent.
bool Permission(const OVClient::Dictionary& permissions, const char* name) {
  // A missing member, or one that does not read as a boolean, counts as not asked for; {"alert":
  // true} alone asks for alerts only.
  auto member = permissions.find(name);
  return member != permissions.end() &&
         platform::bridge::FromScript<bool>(member->second).value_or(false);
}

// The script's "last_update_attempt" in milliseconds; 0 when it is not a number.
double LastUpdateAttempt(const Json& data) {
  auto attempt = data.find(kLastUpdateAttempt);
  // A missing or non-numeric value reads as 0, which is earlier than any stored attempt that is
  // not 0.
  return attempt != data.end() && attempt->is_number() ? attempt->get<double>() : 0;
}

// True when the stored snapshot is of the same vehicle and was attempted later than the
// script's. The times are compared as the doubles they are: a float would lose milliseconds.
bool StoredIsAhead(const SharedVehicleData& stored, const Json& script) {
  // Ids are compared as decimal text, so a stored id 42 and a script id "42" match.
  const std::optional<std::string> stored_id = OVClient::VehicleIdText(*stored.data());
  const std::optional<std::string> script_id = OVClient::VehicleIdText(script);
  // When either id is nullopt or the ids differ, the stored snapshot is never ahead, and the
  // script's snapshot is stored.
  if (!stored_id || !script_id || *stored_id != *script_id) return false;
  const double stored_attempt = stored.lastUpdateAttemptMS();
  // For example, a stored attempt of 1000 beats a script attempt of 900 or a missing one (read as
  // 0). A stored attempt of 0 never wins.
  return stored_attempt != 0 && LastUpdateAttempt(script) < stored_attempt;
}

}  // namespace

OVClient::OVClient(Options options) : options_(options) {}

OVClientNative& OVClient::native() const {
  // A null native option falls back to the process's shared client.
  return options_.native ? *options_.native : OVClientNative::sharedInstance();
}

void OVClient::ExportMethods(MethodTable& methods) {
  methods.Export("getCurrentCountryCode:rejecter:", this, &OVClient::getCurrentCountryCode);
  methods.Export("forceUpdateWidgetExtension", this, &OVClient::forceUpdateWidgetExtension);
  methods.Export("openNativePermissionSettings", this, &OVClient::openNativePermissionSettings);
  methods.Export("checkNotificationPermission:rejecter:", this,
                 &OVClient::checkNotificationPermission);
  methods.Export("requestNotificationPermission:resolver:rejecter:", this,
                 &OVClient::requestNotificationPermission);
  methods.Export("checkCalendarPermissionStatus:rejecter:", this,
                 &OVClient::checkCalendarPermissionStatus);
  methods.Export("requestCalendarPermission:rejecter:", this, &OVClient::requestCalendarPermission);
  methods.Export("checkBackgroundAppRefreshPermission:rejecter:", this,
                 &OVClient::checkBackgroundAppRefreshPermission);
  methods.Export("checkLocationServicesPermission:rejecter:", this,
                 &OVClient::checkLocationServicesPermission);
  methods.Export("requestLocationServicesPermission:resolver:rejecter:", this,
                 &OVClient::requestLocationServicesPermission);
  methods.Export("checkLocationServicesEnabled:rejecter:", this,
                 &OVClient::checkLocationServicesEnabled);
  methods.Export("checkContactsPermission:rejecter:", this, &OVClient::checkContactsPermission);
  methods.Export("requestContactsPermission:rejecter:", this, &OVClient::requestContactsPermission);
  methods.Export("syncSharedSelectedVehicleData:resolver:rejecter:", this,
                 &OVClient::syncSharedSelectedVehicleData);
}

// ---- Code tables ----

std::string OVClient::errorStringForCLAuthorizationStatus(int64_t status) {
  // 0 and any value outside 1 to 4 map to not determined; 7, for example, gives
  // LOCATION_SERVICES_PERMISSION_NOT_DETERMINED.
  switch (status) {
    case 1:
      return "LOCATION_SERVICES_PERMISSION_RESTRICTED";
    case 2:
      return "LOCATION_SERVICES_PERMISSION_DENIED";
    case 3:
      return "LOCATION_SERVICES_PERMISSION_AUTHORIZED_ALWAYS";
    case 4:
      return "LOCATION_SERVICES_PERMISSION_AUTHORIZED_WHEN_IN_USE";
    default:
      return "LOCATION_SERVICES_PERMISSION_NOT_DETERMINED";
  }
}

std::string OVClient::errorStringForCNAuthorizationStatus(int64_t status) {
  // 0 and any value outside 1 to 3 map to not determined.
  switch (status) {
    case 1:
      return "CONTACTS_PERMISSION_RESTRICTED";
    case 2:
      return "CONTACTS_PERMISSION_DENIED";
    case 3:
      return "CONTACTS_PERMISSION_AUTHORIZED";
    default:
      return "CONTACTS_PERMISSION_NOT_DETERMINED";
  }
}

std::string OVClient::calendarStatusString(int64_t status) {
  // Only 0 and 3 are told apart; 1, 2 and any other value read as denied.
  if (status == 0) return "CALENDAR_PERMISSION_NOT_DETERMINED";
  if (status == 3) return "CALENDAR_PERMISSION_GRANTED";
  return "CALENDAR_PERMISSION_DENIED";
}

std::string OVClient::backgroundRefreshStatusString(int64_t status) {
  // 0 is restricted, 1 is denied, and every other value reads as available.
  if (status == 0) return "BACKGROUND_APP_REFRESH_PERMISSION_RESTRICTED";
  if (status == 1) return "BACKGROUND_APP_REFRESH_PERMISSION_DENIED";
  return "BACKGROUND_APP_REFRESH_PERMISSION_AVAILABLE";
}

std::string OVClient::calendarAnswerString(bool granted, bool failed) {
  // A failed request reports not determined even when granted is true.
  if (failed) return "CALENDAR_PERMISSION_NOT_DETERMINED";
  return granted ? "CALENDAR_PERMISSION_GRANTED" : "CALENDAR_PERMISSION_DENIED";
}

std::string OVClient::contactsAnswerString(bool granted, bool failed) {
  if (failed) return "CONTACTS_PERMISSION_NOT_DETERMINED";
  return granted ? "CONTACTS_PERMISSION_AUTHORIZED" : "CONTACTS_PERMISSION_DENIED";
}

// ---- No answer ----

void OVClient::forceUpdateWidgetExtension() {
  std::optional<SharedVehicleData> stored = OVClientNative::sharedSelectedVehicleData();
  // With nothing stored, nullptr is passed.
  native().forceUpdateTodayExtensionWithVehicleData(stored ? &*stored : nullptr);
}

void OVClient::openNativePermissionSettings() { OVClientNative::openPermissionSettings(); }

// ---- Promises ----

void OVClient::getCurrentCountryCode(Resolver resolve, Rejecter) {
  std::optional<std::string> code = OVClientNative::currentCountryCode();
  // Without a code the resolved value is JSON null, not wrapped in "result".
  resolve(code ? Json(*code) : Json());
}

void OVClient::checkNotificationPermission(Resolver resolve, Rejecter) {
  // An extension answers three false flags without asking the system.
  if (options_.in_app_extension) {
    resolve(Result(NoFlags()));
    return;
  }
  if (platform::application::SystemVersionIsAtLeast(kNotificationCenterVersion)) {
    ResolveWithCenterSettings(UserNotificationCenter::Current(), resolve);
    return;
  }
  // Older systems answer from the application's notification type mask.
  const int64_t types =
      platform::application::Application::Shared()->CurrentUserNotificationTypes();
  // Each flag tests one bit of the mask; a mask of alert and sound gives {1, 0, 1}.
  const auto bit = [types](int64_t type) { return (types & type) != 0 ? 1 : 0; };
  resolve(Result(Flags(bit(platform::application::kUserNotificationTypeAlert),
                       bit(platform::application::kUserNotificationTypeBadge),
                       bit(platform::application::kUserNotificationTypeSound))));
}

void OVClient::requestNotificationPermission(std::optional<Dictionary> permissions,
                                             Resolver resolve, Rejecter) {
  if (options_.in_app_extension) {
    resolve(Result(kUnableToRequestPermissions));
    return;
  }
  // Older systems are only logged and answered; nothing is requested.
  if (!platform::application::SystemVersionIsAtLeast(kNotificationCenterVersion)) {
    platform::bridge::LogError(
        "OVClient.requestNotificationPermission: iOS 9 and earlier must request notification "
        "permissions through PushNotifications.requestPermissions");
    resolve(Result(kUnableToRequestPermissions));
    return;
  }
  int64_t options = platform::notifications::kAllOptions;
  // A null dictionary asks for all options. A dictionary with none set true asks for 0 options,
  // which is not the same as all.
  if (permissions) {
    options = 0;
    if (Permission(*permissions, "alert")) options |= platform::notifications::kOptionAlert;
    if (Permission(*permissions, "badge")) options |= platform::notifications::kOptionBadge;
    if (Permission(*permissions, "sound")) options |= platform::notifications::kOptionSound;
  }
  std::shared_ptr<UserNotificationCenter> center = UserNotificationCenter::Current();
  // The same centre is captured so the settings are read from the centre that answered.
  center->RequestAuthorization(
      options, [center, resolve](bool granted, std::optional<std::string> error) {
        // An error or a denial gives three false flags without reading the settings.
        if (error || !granted) {
          resolve(Result(NoFlags()));
          return;
        }
        // Registering before reading the settings means the flags reflect what the system kept,
        // not what was asked for.
        platform::application::Application::Shared()->RegisterForRemoteNotifications();
        ResolveWithCenterSettings(center, resolve);
      });
}

void OVClient::checkCalendarPermissionStatus(Resolver resolve, Rejecter) {
  resolve(
      Result(calendarStatusString(CalendarHelper::sharedInstance().calendarPermissionStatus())));
}

void OVClient::requestCalendarPermission(Resolver resolve, Rejecter) {
  CalendarHelper::sharedInstance().requestCalendarPermission(
      [resolve](bool granted, std::optional<platform::calendar::Error> error) {
        // Any error makes the answer not determined, whatever granted says.
        resolve(Result(calendarAnswerString(granted, error.has_value())));
      });
}

void OVClient::checkBackgroundAppRefreshPermission(Resolver resolve, Rejecter) {
  resolve(Result(backgroundRefreshStatusString(
      BackgroundOperationsHelper::backgroundRefreshPermissionStatus())));
}

void OVClient::checkLocationServicesPermission(Resolver resolve, Rejecter) {
  resolve(Result(errorStringForCLAuthorizationStatus(
      LocationServicesHelper::locationServicesPermissionStatus())));
}

void OVClient::requestLocationServicesPermission(bool requestAlwaysAuthorization, Resolver resolve,
                                                 Rejecter) {
  LocationServicesHelper::sharedInstance().requestLocationServicesPermission(
      requestAlwaysAuthorization, [resolve](LocationServicesHelper::AuthorizationStatus status) {
        // The callback's status goes through the same table as the check method.
        resolve(Result(errorStringForCLAuthorizationStatus(status)));
      });
}

void OVClient::checkLocationServicesEnabled(Resolver resolve, Rejecter) {
  // Resolves a boolean rather than a code.
  resolve(Result(platform::location::LocationServices::Shared()->LocationServicesEnabled()));
}

void OVClient::checkContactsPermission(Resolver resolve, Rejecter) {
  resolve(Result(errorStringForCNAuthorizationStatus(ContactsHelper::contactsPermissionStatus())));
}

void OVClient::requestContactsPermission(Resolver resolve, Rejecter) {
  ContactsHelper::requestContactsPermission(
      [resolve](bool granted, std::optional<platform::contacts::Error> error) {
        // As for the calendar, an error overrides granted.
        resolve(Result(contactsAnswerString(granted, error.has_value())));
      });
}

void OVClient::syncSharedSelectedVehicleData(Dictionary data, Resolver resolve, Rejecter) {
  // A copy is taken for the comparison because data is moved into the snapshot on the next call.
  Json script(data);
  // Compared and stored in one step, so that a snapshot a background fetch stores meanwhile is
  // either seen here (and kept when ahead) or stored after the script's.
  OVClientNative::storeSharedSelectedVehicleDataUnless(
      SharedVehicleData::initWithSharedDataObject(std::move(data)),
      [script = std::move(script)](const SharedVehicleData& stored) {
        // True keeps the stored snapshot and skips the write.
        return StoredIsAhead(stored, script);
      },
      [resolve](std::optional<SharedVehicleData> stored, std::optional<bool> written) {
        // A written value of nullopt means the predicate held and nothing was written; stored then
        // holds the snapshot that won, sent as JSON text, or null when it cannot be encoded.
        if (!written) {
          std::optional<std::string> text = JSONEncoder::JSONValueOfObject(*stored);
          resolve(Json{{"result", kSharedDataAhead}, {"data", text ? Json(*text) : Json()}});
          return;
        }
        // A failed write is only logged; the promise still resolves as below.
        if (!*written) {
          platform::foundation::SystemLog(
              "[OVClient] The script's vehicle snapshot was not stored");
        }
        // Whether anything was stored before this write chooses between behind and empty.
        resolve(Result(stored ? kSharedDataBehind : kSharedDataEmpty));
      });
}

std::optional<std::string> OVClient::VehicleIdText(const Json& data) {
  // A non-object, or a missing or null id, reads as "0", so two snapshots without ids compare
  // equal.
  if (!data.is_object()) return "0";
  auto id = data.find(kId);
  if (id == data.end() || id->is_null()) return "0";
  // Text is kept as it is: "0042" and "42" are different ids.
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_unsigned()) return std::to_string(id->get<uint64_t>());
  if (id->is_number_integer()) return std::to_string(id->get<int64_t>());
  if (id->is_number_float()) {
    const double number = id->get<double>();
    // Below 2^53 (about 9.007e15) every integer is exact in a double, so the cast keeps the value;
    // 42.0 gives "42". Other floats keep their JSON text.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
    return id->dump();
  }
  // Booleans, arrays and objects give nullopt, which StoredIsAhead treats as a mismatch.
  return std::nullopt;
}
