#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/keyed_coding.h"
#include "platform/foundation/json.h"

// The selected vehicle's last known state: one JSON object, `data`, laid out as
//   {"id": text, "last_update_attempt": ms, "data_update_error": text or null,
//    "mobile_access_enabled": bool, "remote_start_attempt_time": any,
//    "vehicle_data": {"vin", "display_name", "state", "in_service", "timestamp",
//                     "receipt_timestamp", "charge_state": {...}, "climate_state": {...},
//                     "drive_state": {...}, "gui_settings": {...}, "vehicle_config": {...},
//                     "vehicle_state": {...}, ...}}
// `data` never changes once built: every change makes a new object and replaces it, so a
// dictionary obtained from data() stays as it was for its holder. A snapshot object itself
// carries no lock; each user makes or copies its own.
//
// Every reader returns the default when any level of its path is absent, JSON null, or of
// another JSON type than the one read (an object for a level, text for text, a number for a
// number, a boolean for a boolean).
class SharedVehicleData : public KeyedCoding {
 public:
  using Json = platform::foundation::Json;

  static constexpr std::string_view kClassName = "SharedVehicleData";
  static constexpr std::string_view kSharedDataKey = "shared_data";

  // `data` as given (the script's snapshot uses the same layout).
  static SharedVehicleData initWithSharedDataObject(Json data);
  // The snapshot of a JSON text; nullopt when it is not JSON or not an object.
  static std::optional<SharedVehicleData> initWithDataString(std::string_view text);
  // A snapshot of a full owner-service answer received now (see the .cc for the steps). An answer
  // that is not an object counts as an empty one.
  static SharedVehicleData initWithFullVehicleDataResponse(const Json& response,
                                                           std::string_view vehicle_id);
  // As above; the identifier is written as unsigned decimal text.
  static SharedVehicleData initWithFullVehicleDataResponse(const Json& response,
                                                           uint64_t vehicle_id);
  // Keyed coding: `data` under "shared_data". A missing field gives a snapshot whose data is
  // null (every reader gives its default).
  static std::shared_ptr<SharedVehicleData> initWithCoder(KeyedDecoder& coder);
  void encodeWithCoder(KeyedEncoder& coder) const override;
  std::string ClassName() const override { return std::string(kClassName); }
  // The class list entry that lets a decoder make snapshots.
  static KeyedCodingClasses::value_type CodingClass();

  std::shared_ptr<const Json> data() const { return data_; }
  // The stored text form: `data` as compact JSON.
  std::string ToJsonText() const;

  // Readers.
  std::string vehicleID() const;  // "0" when absent
  std::optional<std::string> vin() const;
  std::optional<std::string> displayName() const;
  std::optional<std::string> connectionState() const;
  std::optional<bool> vehicleInService() const;
  double vehicleDataTimestampMS() const;  // 0 when absent
  bool hasFullVehicleData() const;        // vehicleDataTimestampMS() > 0
  double lastUpdateAttemptMS() const;     // 0 when absent
  std::optional<std::string> dataError() const;
  bool isMobileAccessEnabled() const;  // false when absent
  std::optional<Json> remoteStartAttemptTime() const;

  std::optional<std::string> chargingState() const;
  std::optional<std::string> chargePortLatchState() const;
  std::optional<double> usableBatteryLevel() const;
  std::optional<double> batteryLevel() const;
  std::optional<double> idealDistanceRemaining() const;
  std::optional<double> distanceRemaining() const;
  std::optional<double> timeToFullCharge() const;
  std::optional<bool> isTripCharging() const;
  std::optional<bool> isFastCharging() const;
  std::optional<std::string> fastChargerType() const;
  std::optional<bool> isChargingScheduled() const;
  std::optional<double> scheduledChargingStartTime() const;

  std::optional<std::string> shiftState() const;
  std::optional<double> currentSpeed() const;
  std::optional<double> latitude() const;
  std::optional<double> longitude() const;
  std::optional<double> heading() const;

  std::optional<bool> climatePowerStatus() const;
  std::optional<double> climateFanSpeed() const;
  std::optional<double> climateDriverSetTemperature() const;
  double climateMinAvailableTemperature() const;  // 17 when absent (degrees Celsius)
  double climateMaxAvailableTemperature() const;  // 32 when absent

  std::optional<std::string> temperatureUnits() const;
  std::optional<std::string> distanceUnits() const;
  std::optional<std::string> batteryRangeDisplayType() const;
  std::optional<std::string> chargeRateUnits() const;
  std::optional<bool> show24HourTime() const;

  std::optional<bool> isLocked() const;
  std::optional<bool> isRemoteStartActive() const;
  // "vehicle_config"."car_type", else "vehicle_state"."car_type".
  std::optional<std::string> vehicleType() const;

  // Changes; each replaces `data` with a changed copy.
  void setLastUpdateAttemptMS(double milliseconds);
  // No text stores JSON null (the key stays).
  void setDataError(std::optional<std::string> error);
  void setIsMobileAccessEnabled(bool enabled);
  // Stored unchanged.
  void setRemoteStartAttemptTime(Json time);
  // "climate_state": "is_climate_on" = on, "left_temp_direction" = "right_temp_direction" = 0.
  void setClimatePowerStatus(bool on);
  // "vehicle_state"."locked" = locked.
  void setIsLocked(bool locked);
  // Drops the six sections, zeroes "vehicle_data"."timestamp" and stamps "last_update_attempt".
  void removeSensitiveData();

 private:
  explicit SharedVehicleData(Json data);

  // The value at `path`, or nullptr when a level is absent, null or not an object.
  const Json* ValueAt(std::initializer_list<std::string_view> path) const;
  std::optional<std::string> Text(std::initializer_list<std::string_view> path) const;
  std::optional<double> Number(std::initializer_list<std::string_view> path) const;
  std::optional<bool> Boolean(std::initializer_list<std::string_view> path) const;
  void SetTopLevel(std::string_view key, Json value);
  void ChangeSection(std::string_view section, const std::function<void(Json&)>& change);

  std::shared_ptr<const Json> data_;
};
