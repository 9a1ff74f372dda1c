#include "modules/ov_calendar_sync.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "client/calendar_helper.h"
#include "client/ov_client_native.h"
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

std::optional<uint64_t> OVCalendarSync::SelectedVehicleID() {
  std::optional<Json> product = OVClientNative::selectedProductIdentity();
  if (!product) return std::nullopt;
  auto type = product->find("type");
  if (type == product->end() || *type != "VEHICLE") return std::nullopt;
  auto id = product->find("id");
  if (id == product->end()) return std::nullopt;
  // The identifier's signed 64-bit value, carried as its bits.
  if (id->is_number_integer()) return id->get<uint64_t>();
  if (id->is_string()) {
    const std::string text = id->get<std::string>();
    int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) {
      return static_cast<uint64_t>(number);
    }
  }
  return std::nullopt;
}

void OVCalendarSync::performCalendarSync(bool syncEnabled, bool forceSync,
                                         std::optional<std::string> reason, Resolver resolve,
                                         Rejecter /*reject*/) {
  if (CalendarHelper::sharedInstance().calendarPermissionStatus() !=
      platform::calendar::kAuthorized) {
    ResolveCalendarResult(resolve, "CALENDAR_SYNC_PERMISSION_ERROR");
    return;
  }
  std::optional<uint64_t> vehicle_id = SelectedVehicleID();
  if (!vehicle_id) {
    ResolveCalendarResult(resolve, "CALENDAR_SYNC_NO_SELECTED_VEHICLE");
    return;
  }
  if (!syncEnabled && !forceSync) {
    ResolveCalendarResult(resolve, "CALENDAR_SYNC_NOT_REQUIRED");
    return;
  }
  client_.sendCalendarSyncRequest(
      reason, *vehicle_id, kAllowableRetries,
      [resolve](int64_t /*repeats*/) { ResolveCalendarResult(resolve, "CALENDAR_SYNC_NO_ERROR"); },
      [resolve](const std::string& /*code*/) {
        ResolveCalendarResult(resolve, "CALENDAR_SYNC_FAILED_TO_SEND");
      });
}
