/*
 * Exposes performCalendarSync to scripts. The method checks calendar permission, then the selected
 * vehicle, then the two flags, and resolves {"result": code} at the first check that fails.
 * Otherwise it hands the upload to the owner-service client, and the client's success or failure
 * callback resolves the promise. The rejecter is never called.
 */
#include "modules/ov_calendar_sync.h"

#include <cstdint>
#include <utility>

#include "client/calendar_helper.h"
#include "client/ov_client_native.h"
#include "client/vehicle_id.h"
#include "platform/bridge/values.h"

namespace {

using platform::bridge::Json;

void ResolveCalendarResult(const platform::bridge::Resolver& resolve, const char* code) {
  resolve(Json{{"result", code}});
}

}  // namespace

OVCalendarSync::OVCalendarSync() : OVCalendarSync(OVClientNative::sharedInstance()) {}

OVCalendarSync::OVCalendarSync(OVClientNative& client) : client_(client) {}

void OVCalendarSync::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("performCalendarSync:forceSync:reason:resolver:rejecter:", this,
                 &OVCalendarSync::performCalendarSync);
}

void OVCalendarSync::performCalendarSync(bool syncEnabled, bool forceSync,
                                         std::optional<std::string> reason, Resolver resolve,
                                         Rejecter /*reject*/) {
  if (CalendarHelper::sharedInstance().calendarPermissionStatus() !=
      platform::calendar::kAuthorized) {
    ResolveCalendarResult(resolve, "CALENDAR_SYNC_PERMISSION_ERROR");
    return;
  }
  std::optional<uint64_t> vehicle_id = VehicleID::Selected();
  if (!vehicle_id) {
    ResolveCalendarResult(resolve, "CALENDAR_SYNC_NO_SELECTED_VEHICLE");
    return;
  }
  // Either flag is enough: syncEnabled false with forceSync true still uploads.
  if (!syncEnabled && !forceSync) {
    ResolveCalendarResult(resolve, "CALENDAR_SYNC_NOT_REQUIRED");
    return;
  }
  // The callbacks drop the repeat count and the client's error code, so the script sees only the
  // two codes.
  client_.sendCalendarSyncRequest(
      reason, *vehicle_id, kAllowableRetries,
      [resolve](int64_t /*repeats*/) { ResolveCalendarResult(resolve, "CALENDAR_SYNC_NO_ERROR"); },
      [resolve](const std::string& /*code*/) {
        ResolveCalendarResult(resolve, "CALENDAR_SYNC_FAILED_TO_SEND");
      });
}
