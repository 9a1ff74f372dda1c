#pragma once

#include <optional>
#include <string>

#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"

class OVClientNative;

// The calendar-sync script module "JSOVCalendarSync" (class OVCalendarSync): uploads the calendar
// data of today and tomorrow for the selected vehicle through the owner-service client.
class OVCalendarSync final : public platform::bridge::Module {
 public:
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  // The owner-service requests may be repeated this many times.
  static constexpr int64_t kAllowableRetries = 4;

  // Over OVClientNative::sharedInstance().
  OVCalendarSync();
  // Over `client` (tests), which must outlive the module.
  explicit OVCalendarSync(OVClientNative& client);

  std::string ModuleName() const override { return "JSOVCalendarSync"; }
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // {"result": code}, checked in this order: "CALENDAR_SYNC_PERMISSION_ERROR" without calendar
  // permission, "CALENDAR_SYNC_NO_SELECTED_VEHICLE" without a selected vehicle (VehicleID),
  // "CALENDAR_SYNC_NOT_REQUIRED" when neither flag is set; otherwise the upload's outcome,
  // "CALENDAR_SYNC_NO_ERROR" or "CALENDAR_SYNC_FAILED_TO_SEND" (after the allowed repeats).
  void performCalendarSync(bool syncEnabled, bool forceSync, std::optional<std::string> reason,
                           Resolver resolve, Rejecter reject);

 private:
  OVClientNative& client_;
};
