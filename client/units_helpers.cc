/*
 * Reads display settings from an optional vehicle snapshot and falls back to fixed defaults. Every
 * string helper goes through OrDefault, so a null snapshot and a setting the snapshot lacks give
 * the same answer.
 */
#include "client/units_helpers.h"

#include <optional>

#include "client/shared_vehicle_data.h"

namespace {

// Calls the given member reader through the pointer-to-member; a null snapshot returns the
// fallback before the reader is reached.
std::string OrDefault(const SharedVehicleData* data,
                      std::optional<std::string> (SharedVehicleData::*reader)() const,
                      const char* fallback) {
  if (!data) return fallback;
  return (data->*reader)().value_or(fallback);
}

}  // namespace

bool UnitsAndDisplayHelper::show24HourTime(const SharedVehicleData* data) {
  return data && data->show24HourTime().value_or(false);
}

std::string UnitsAndDisplayHelper::distanceUnits(const SharedVehicleData* data) {
  std::string units = OrDefault(data, &SharedVehicleData::distanceUnits, "km");
  // Speed-style units fold to their distance unit, so "mi/hr" gives "mi". Any other text, even an
  // unknown unit such as "furlongs", passes through unchanged.
  if (units == "km/hr") return "km";
  if (units == "mi/hr") return "mi";
  return units;
}

std::string UnitsAndDisplayHelper::chargeUnits(const SharedVehicleData* data) {
  return OrDefault(data, &SharedVehicleData::chargeRateUnits, "kW");
}

std::string UnitsAndDisplayHelper::chargeRangeDisplayState(const SharedVehicleData* data) {
  return OrDefault(data, &SharedVehicleData::batteryRangeDisplayType, "Rated");
}

std::string UnitsAndDisplayHelper::temperatureUnits(const SharedVehicleData* data) {
  return OrDefault(data, &SharedVehicleData::temperatureUnits, "C");
}
