/*
 * Holds one vehicle's record as a JSON document behind a shared pointer to const, with typed
 * readers and copy-on-write setters. The record is built from a JSON value, from JSON text that
 * must be an object, from a full vehicle-data answer stamped with one receive time, or from a
 * keyed decoder. Every reader goes through ValueAt, which walks a key path and yields nothing when
 * a step is missing, is not an object, or has the wrong type. The readers then map that to nullopt
 * or a default. Every change copies the document, edits the copy and installs a new pointer, so
 * another SharedVehicleData copied earlier keeps the old state.
 */
#include "client/shared_vehicle_data.h"

#include <array>
#include <utility>

#include "client/nsdate_milliseconds.h"
#include "client/null_checker.h"

namespace {

using Json = SharedVehicleData::Json;

constexpr std::string_view kId = "id";
constexpr std::string_view kLastUpdateAttempt = "last_update_attempt";
constexpr std::string_view kDataUpdateError = "data_update_error";
constexpr std::string_view kMobileAccessEnabled = "mobile_access_enabled";
constexpr std::string_view kRemoteStartAttemptTime = "remote_start_attempt_time";
constexpr std::string_view kVehicleData = "vehicle_data";
constexpr std::string_view kTimestamp = "timestamp";
constexpr std::string_view kReceiptTimestamp = "receipt_timestamp";
constexpr std::string_view kChargeState = "charge_state";
constexpr std::string_view kClimateState = "climate_state";
constexpr std::string_view kDriveState = "drive_state";
constexpr std::string_view kGuiSettings = "gui_settings";
constexpr std::string_view kVehicleConfig = "vehicle_config";
constexpr std::string_view kVehicleState = "vehicle_state";
// The six sections that get a receipt time when built from a full answer and that
// removeSensitiveData sets to null.
constexpr std::array<std::string_view, 6> kSections = {kChargeState, kClimateState,  kDriveState,
                                                       kGuiSettings, kVehicleConfig, kVehicleState};

// Fallbacks for the climate min and max readers when the answer has no number at those keys.
constexpr double kDefaultMinAvailableTemperature = 17;
constexpr double kDefaultMaxAvailableTemperature = 32;

// The object under `key` of `object`, or nullptr when absent, null or not an object.
const Json* ObjectAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

// The document is held as const and is never edited in place; every setter replaces data_.
SharedVehicleData::SharedVehicleData(Json data)
    : data_(std::make_shared<const Json>(std::move(data))) {}

SharedVehicleData SharedVehicleData::initWithSharedDataObject(Json data) {
  return SharedVehicleData(std::move(data));
}

std::optional<SharedVehicleData> SharedVehicleData::initWithDataString(std::string_view text) {
  auto parsed = platform::foundation::ParseJson(text);
  // Text that parses to a non-object, such as "[1]" or "42", gives nullopt, so a record built from
  // text always starts as an object.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return SharedVehicleData(std::move(*parsed));
}

SharedVehicleData SharedVehicleData::initWithFullVehicleDataResponse(const Json& response,
                                                                     std::string_view vehicle_id) {
  // One reading of the clock is used for every stamp below, so the top-level, section and
  // last-attempt times are all equal.
  const double now = NSDateMilliseconds::millisecondsSince1970();
  // A non-object answer becomes an empty object, so the result still has vehicle_data carrying
  // both time stamps.
  Json vehicle_data = response.is_object() ? response : Json::object();
  // The answer's own time stamp is replaced by the time it was received.
  vehicle_data[std::string(kTimestamp)] = now;
  // Sections that are absent or are not objects are left as they are and get no receipt time.
  vehicle_data[std::string(kReceiptTimestamp)] = now;
  for (std::string_view section : kSections) {
    auto it = vehicle_data.find(section);
    if (it != vehicle_data.end() && it->is_object()) (*it)[std::string(kReceiptTimestamp)] = now;
  }
  Json data = Json::object();
  data[std::string(kId)] = std::string(vehicle_id);
  data[std::string(kVehicleData)] = std::move(vehicle_data);
  data[std::string(kMobileAccessEnabled)] = true;
  // Because vehicle_data.timestamp is now set to a number, hasFullVehicleData depends only on that
  // clock value being above zero.
  data[std::string(kLastUpdateAttempt)] = now;
  return SharedVehicleData(std::move(data));
}

SharedVehicleData SharedVehicleData::initWithFullVehicleDataResponse(const Json& response,
                                                                     uint64_t vehicle_id) {
  // The numeric id is stored as decimal text, for example 12345 becomes "12345", because vehicleID
  // reads only text.
  return initWithFullVehicleDataResponse(response, std::to_string(vehicle_id));
}

std::shared_ptr<SharedVehicleData> SharedVehicleData::initWithCoder(KeyedDecoder& coder) {
  CodingValue shared_data = coder.decodeObjectForKey(kSharedDataKey);
  // Any decoded kind other than JSON gives a null document: readers then return nullopt or
  // defaults, and encodeWithCoder writes nothing for it.
  Json data = shared_data.kind == CodingValue::Kind::kJson ? std::move(shared_data.json) : Json();
  return std::shared_ptr<SharedVehicleData>(new SharedVehicleData(std::move(data)));
}

void SharedVehicleData::encodeWithCoder(KeyedEncoder& coder) const {
  // A null document writes no key at all, rather than writing a null value.
  if (data_->is_null()) return;
  coder.encodeObjectForKey(CodingValue::FromJson(*data_), kSharedDataKey);
}

KeyedCodingClasses::value_type SharedVehicleData::CodingClass() {
  return {std::string(kClassName),
          [](KeyedDecoder& coder) -> std::shared_ptr<KeyedCoding> { return initWithCoder(coder); }};
}

std::string SharedVehicleData::ToJsonText() const {
  return platform::foundation::ToJsonText(*data_);
}

// ---- Readers ----

const Json* SharedVehicleData::ValueAt(std::initializer_list<std::string_view> path) const {
  const Json* value = data_.get();
  for (std::string_view key : path) {
    // A step through a non-object, for example vehicle_data being an array, ends with nullptr
    // instead of a failed lookup.
    if (!value->is_object()) return nullptr;
    auto it = value->find(key);
    if (it == value->end()) return nullptr;
    value = &*it;
  }
  // A final value that the null checker reports as null is treated the same as a missing key.
  return NSObjectNullChecker::isNull(value) ? nullptr : value;
}

std::optional<std::string> SharedVehicleData::Text(
    std::initializer_list<std::string_view> path) const {
  const Json* value = ValueAt(path);
  // A value of the wrong type gives nullopt, for example "battery_level": "80" given as text makes
  // Number return nullopt.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> SharedVehicleData::Number(
    std::initializer_list<std::string_view> path) const {
  const Json* value = ValueAt(path);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> SharedVehicleData::Boolean(std::initializer_list<std::string_view> path) const {
  const Json* value = ValueAt(path);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A missing or non-text id gives "0"; so does an id stored as a JSON number.
std::string SharedVehicleData::vehicleID() const { return Text({kId}).value_or("0"); }
std::optional<std::string> SharedVehicleData::vin() const { return Text({kVehicleData, "vin"}); }
std::optional<std::string> SharedVehicleData::displayName() const {
  return Text({kVehicleData, "display_name"});
}
std::optional<std::string> SharedVehicleData::connectionState() const {
  return Text({kVehicleData, "state"});
}
std::optional<bool> SharedVehicleData::vehicleInService() const {
  return Boolean({kVehicleData, "in_service"});
}
double SharedVehicleData::vehicleDataTimestampMS() const {
  return Number({kVehicleData, kTimestamp}).value_or(0);
}
// True only when vehicle_data.timestamp is a number above zero; removeSensitiveData sets it to 0,
// which turns this false.
bool SharedVehicleData::hasFullVehicleData() const { return vehicleDataTimestampMS() > 0; }
double SharedVehicleData::lastUpdateAttemptMS() const {
  return Number({kLastUpdateAttempt}).value_or(0);
}
std::optional<std::string> SharedVehicleData::dataError() const { return Text({kDataUpdateError}); }
bool SharedVehicleData::isMobileAccessEnabled() const {
  return Boolean({kMobileAccessEnabled}).value_or(false);
}
std::optional<Json> SharedVehicleData::remoteStartAttemptTime() const {
  // Any non-null JSON kind is returned as a copy, without a type check.
  const Json* value = ValueAt({kRemoteStartAttemptTime});
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> SharedVehicleData::chargingState() const {
  return Text({kVehicleData, kChargeState, "charging_state"});
}
std::optional<std::string> SharedVehicleData::chargePortLatchState() const {
  return Text({kVehicleData, kChargeState, "charge_port_latch"});
}
std::optional<double> SharedVehicleData::usableBatteryLevel() const {
  return Number({kVehicleData, kChargeState, "usable_battery_level"});
}
std::optional<double> SharedVehicleData::batteryLevel() const {
  return Number({kVehicleData, kChargeState, "battery_level"});
}
std::optional<double> SharedVehicleData::idealDistanceRemaining() const {
  return Number({kVehicleData, kChargeState, "ideal_battery_range"});
}
std::optional<double> SharedVehicleData::distanceRemaining() const {
  return Number({kVehicleData, kChargeState, "battery_range"});
}
std::optional<double> SharedVehicleData::timeToFullCharge() const {
  return Number({kVehicleData, kChargeState, "time_to_full_charge"});
}
std::optional<bool> SharedVehicleData::isTripCharging() const {
  return Boolean({kVehicleData, kChargeState, "trip_charging"});
}
std::optional<bool> SharedVehicleData::isFastCharging() const {
  return Boolean({kVehicleData, kChargeState, "fast_charger_present"});
}
std::optional<std::string> SharedVehicleData::fastChargerType() const {
  return Text({kVehicleData, kChargeState, "fast_charger_type"});
}
std::optional<bool> SharedVehicleData::isChargingScheduled() const {
  return Boolean({kVehicleData, kChargeState, "scheduled_charging_pending"});
}
std::optional<double> SharedVehicleData::scheduledChargingStartTime() const {
  return Number({kVehicleData, kChargeState, "scheduled_charging_start_time"});
}

std::optional<std::string> SharedVehicleData::shiftState() const {
  return Text({kVehicleData, kDriveState, "shift_state"});
}
std::optional<double> SharedVehicleData::currentSpeed() const {
  return Number({kVehicleData, kDriveState, "speed"});
}
std::optional<double> SharedVehicleData::latitude() const {
  return Number({kVehicleData, kDriveState, "latitude"});
}
std::optional<double> SharedVehicleData::longitude() const {
  return Number({kVehicleData, kDriveState, "longitude"});
}
std::optional<double> SharedVehicleData::heading() const {
  return Number({kVehicleData, kDriveState, "heading"});
}

std::optional<bool> SharedVehicleData::climatePowerStatus() const {
  return Boolean({kVehicleData, kClimateState, "is_climate_on"});
}
std::optional<double> SharedVehicleData::climateFanSpeed() const {
  return Number({kVehicleData, kClimateState, "fan_status"});
}
std::optional<double> SharedVehicleData::climateDriverSetTemperature() const {
  return Number({kVehicleData, kClimateState, "driver_temp_setting"});
}
double SharedVehicleData::climateMinAvailableTemperature() const {
  // Example: a climate_state without "min_avail_temp", or with it as text, gives 17.
  return Number({kVehicleData, kClimateState, "min_avail_temp"})
      .value_or(kDefaultMinAvailableTemperature);
}
double SharedVehicleData::climateMaxAvailableTemperature() const {
  return Number({kVehicleData, kClimateState, "max_avail_temp"})
      .value_or(kDefaultMaxAvailableTemperature);
}

std::optional<std::string> SharedVehicleData::temperatureUnits() const {
  return Text({kVehicleData, kGuiSettings, "gui_temperature_units"});
}
std::optional<std::string> SharedVehicleData::distanceUnits() const {
  return Text({kVehicleData, kGuiSettings, "gui_distance_units"});
}
std::optional<std::string> SharedVehicleData::batteryRangeDisplayType() const {
  return Text({kVehicleData, kGuiSettings, "gui_range_display"});
}
std::optional<std::string> SharedVehicleData::chargeRateUnits() const {
  return Text({kVehicleData, kGuiSettings, "gui_charge_rate_units"});
}
std::optional<bool> SharedVehicleData::show24HourTime() const {
  return Boolean({kVehicleData, kGuiSettings, "gui_24_hour_time"});
}

std::optional<bool> SharedVehicleData::isLocked() const {
  return Boolean({kVehicleData, kVehicleState, "locked"});
}
std::optional<bool> SharedVehicleData::isRemoteStartActive() const {
  return Boolean({kVehicleData, kVehicleState, "remote_start"});
}
std::optional<std::string> SharedVehicleData::vehicleType() const {
  // vehicle_config is tried first; a missing or non-text car_type there falls through to
  // vehicle_state.
  if (auto type = Text({kVehicleData, kVehicleConfig, "car_type"})) return type;
  return Text({kVehicleData, kVehicleState, "car_type"});
}

// ---- Changes ----

void SharedVehicleData::SetTopLevel(std::string_view key, Json value) {
  // If the document is not an object, it becomes an object holding only this key.
  Json changed = data_->is_object() ? *data_ : Json::object();
  changed[std::string(key)] = std::move(value);
  data_ = std::make_shared<const Json>(std::move(changed));
}

void SharedVehicleData::setLastUpdateAttemptMS(double milliseconds) {
  SetTopLevel(kLastUpdateAttempt, milliseconds);
}

void SharedVehicleData::setDataError(std::optional<std::string> error) {
  // nullopt is stored as JSON null, which dataError then reads back as nullopt because null is not
  // text.
  SetTopLevel(kDataUpdateError, error ? Json(std::move(*error)) : Json());
}

void SharedVehicleData::setIsMobileAccessEnabled(bool enabled) {
  SetTopLevel(kMobileAccessEnabled, enabled);
}

void SharedVehicleData::setRemoteStartAttemptTime(Json time) {
  SetTopLevel(kRemoteStartAttemptTime, std::move(time));
}

void SharedVehicleData::ChangeSection(std::string_view section,
                                      const std::function<void(Json&)>& change) {
  const Json* current = ObjectAt(*data_, kVehicleData);
  // When vehicle_data is missing or not an object, it is set to null and change is never run; for
  // example setIsLocked then leaves no locked value at all.
  if (!current) {
    SetTopLevel(kVehicleData, Json());
    return;
  }
  Json vehicle_data = *current;
  // A missing section is not created: neither branch runs, and vehicle_data is written back
  // unchanged.
  auto it = vehicle_data.find(section);
  if (it != vehicle_data.end() && it->is_object()) {
    change(*it);
  } else if (it != vehicle_data.end()) {
    vehicle_data.erase(it);  // it held no object
  }
  SetTopLevel(kVehicleData, std::move(vehicle_data));
}

void SharedVehicleData::setClimatePowerStatus(bool on) {
  ChangeSection(kClimateState, [on](Json& climate) {
    climate["is_climate_on"] = on;
    // Both temperature directions are reset to 0 whenever the power status is set, whether it is
    // set on or off.
    climate["left_temp_direction"] = 0;
    climate["right_temp_direction"] = 0;
  });
}

void SharedVehicleData::setIsLocked(bool locked) {
  ChangeSection(kVehicleState, [locked](Json& state) { state["locked"] = locked; });
}

void SharedVehicleData::removeSensitiveData() {
  Json vehicle_data;  // null when there was no object
  if (const Json* current = ObjectAt(*data_, kVehicleData)) {
    vehicle_data = *current;
    // Timestamp 0 makes hasFullVehicleData false. The sections are set to null rather than erased,
    // so readers of them give nullopt and sections absent before now exist as null.
    vehicle_data[std::string(kTimestamp)] = 0;
    for (std::string_view section : kSections) vehicle_data[std::string(section)] = nullptr;
  }
  Json changed = data_->is_object() ? *data_ : Json::object();
  changed[std::string(kVehicleData)] = std::move(vehicle_data);
  // The attempt time is stamped even when there was no vehicle_data object.
  changed[std::string(kLastUpdateAttempt)] = NSDateMilliseconds::millisecondsSince1970();
  data_ = std::make_shared<const Json>(std::move(changed));
}
