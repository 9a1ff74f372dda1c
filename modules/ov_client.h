#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/ov_client_native.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"

// The script module "OVClient": the phone's permissions (location, notifications, calendar,
// contacts, background refresh), the country code, the application's settings page, the widget
// refresh, and the reconciling of the selected vehicle's snapshot with the native copy. It holds
// no state and no business logic: it asks the device-service helpers, the native client and the
// notification centre, and turns their answers into result codes. Every promise is resolved,
// never rejected.
//
// Threading: the exported methods run on the module's queue. A promise is resolved where its
// answer arrives: the module's queue for direct answers, the notification centre's queue, the
// main queue for a location permission answer, the platform's queue for calendar and contacts
// answers, the keychain layer's handler thread for the snapshot write.
class OVClient final : public platform::bridge::Module {
 public:
  using Json = platform::bridge::Json;
  using Dictionary = platform::bridge::Dictionary;
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  struct Options {
    // The native client whose widget channel is refreshed; nullptr: the process's.
    OVClientNative* native = nullptr;
    // Whether the application runs as an application extension (the script framework's test;
    // this host never does).
    bool in_app_extension = false;
  };

  OVClient() : OVClient(Options()) {}
  explicit OVClient(Options options);

  // ---- Module ----
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // ---- Code tables ----
  static std::string errorStringForCLAuthorizationStatus(int64_t status);
  static std::string errorStringForCNAuthorizationStatus(int64_t status);
  static std::string calendarStatusString(int64_t status);
  static std::string backgroundRefreshStatusString(int64_t status);
  // The answer to a calendar / contacts access request.
  static std::string calendarAnswerString(bool granted, bool failed);
  static std::string contactsAnswerString(bool granted, bool failed);

  // ---- Exported: no answer ----
  // Passes the stored snapshot (none: clears it) to the widget.
  void forceUpdateWidgetExtension();
  void openNativePermissionSettings();

  // ---- Exported: promises ----
  // The country-code text itself (null when the locale has none).
  void getCurrentCountryCode(Resolver resolve, Rejecter reject);
  // {"result": {"alert", "badge", "sound"}}: 0 or 1 each from the notification centre's settings
  // (from the application's notification types before system version 10); false each inside an
  // application extension.
  void checkNotificationPermission(Resolver resolve, Rejecter reject);
  // Asks for the options of `permissions` ("alert", "badge", "sound" read as booleans; null: all
  // three). Granted: registers for remote notifications and resolves as
  // checkNotificationPermission; otherwise {"result": {false, false, false}}.
  // {"result": "E_UNABLE_TO_REQUEST_PERMISSIONS"} inside an extension or before version 10.
  void requestNotificationPermission(std::optional<Dictionary> permissions, Resolver resolve,
                                     Rejecter reject);
  void checkCalendarPermissionStatus(Resolver resolve, Rejecter reject);
  void requestCalendarPermission(Resolver resolve, Rejecter reject);
  void checkBackgroundAppRefreshPermission(Resolver resolve, Rejecter reject);
  void checkLocationServicesPermission(Resolver resolve, Rejecter reject);
  // Resolves with the status the request ends with (at once when already determined).
  void requestLocationServicesPermission(bool requestAlwaysAuthorization, Resolver resolve,
                                         Rejecter reject);
  // {"result": whether location services are switched on for the device}.
  void checkLocationServicesEnabled(Resolver resolve, Rejecter reject);
  void checkContactsPermission(Resolver resolve, Rejecter reject);
  void requestContactsPermission(Resolver resolve, Rejecter reject);
  // Reconciles the script's snapshot with the stored one:
  //   nothing stored                        -> stores the script's, "SHARED_DATA_EMPTY"
  //   the stored one is ahead (same "id" as decimal text, a stored attempt time that is not 0
  //   and later than the script's, both compared as the doubles they are)
  //                                         -> "SHARED_DATA_AHEAD" with "data", the stored
  //                                            snapshot's JSON text; nothing is stored
  //   otherwise                             -> stores the script's, "SHARED_DATA_BEHIND"
  // A store resolves only once the snapshot is written, so a widget refresh called next passes
  // the new data.
  void syncSharedSelectedVehicleData(Dictionary data, Resolver resolve, Rejecter reject);

  // The "id" of a snapshot's data as decimal text: text as it is, a number in decimal, null or
  // absent as "0" (as the snapshot reads it); nullopt for anything else.
  static std::optional<std::string> VehicleIdText(const Json& data);

 private:
  OVClientNative& native() const;

  const Options options_;
};
