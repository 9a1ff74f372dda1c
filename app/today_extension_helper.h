#pragma once

#include <string>

#include "client/shared_vehicle_data.h"

// The formatting rules with which the home-screen widget shows the shared vehicle snapshot that
// the application passes through the widget channel: the vehicle's name, a time of day, a cabin
// temperature, whether the data is live, and two layout questions. Class operations only, no
// state; callable from any thread.
//
// Texts come from the main bundle's string table, "Localizable.json" in the app directory (a JSON
// object from key to text; a missing key gives the empty text). The time of day is formatted in
// the process's time zone (TZ) and locale (LC_ALL, LC_TIME, LANG).
class TodayExtensionHelper {
 public:
  // The widget's texts.
  static constexpr const char* kDefaultNameModelK = "vehicle_default_name_model_k";
  static constexpr const char* kDefaultNameModelQ = "vehicle_default_name_model_q";
  static constexpr const char* kDefaultNameModel7 = "vehicle_default_name_model_7";
  static constexpr const char* kClimateMinTemp = "climate_min_temp";
  static constexpr const char* kClimateMaxTemp = "climate_max_temp";

  // True when the system's version is numerically lower than "10.0".
  static bool shouldInvertColorScheme();
  // True when the main screen is less than 667 points high.
  static bool isUsingSmallerDevice();
  // True when the snapshot's vehicle data is at most 60 seconds old.
  static bool sharedVehicleDataIsLive(const SharedVehicleData& data);
  // The vehicle's display name, or the default name of its model when it has none or only the
  // VIN's last six characters. A VIN too short for the test counts as not matching / as having
  // no model letter.
  static std::string vehicleDisplayNameString(const SharedVehicleData& data);
  // `time` (seconds since 1970) as "HH:mm" with 24-hour time, else "h:mm a", in lower case.
  static std::string formattedTimeString(double time, const SharedVehicleData& forVehicleData);
  // `temperature` (degrees Celsius) in the snapshot's unit, or the text of the climate limit it
  // reaches.
  static std::string formattedTemperatureString(double temperature,
                                                const SharedVehicleData& forVehicleData);

  // The main bundle's text for `key` in the default table; the empty text when missing.
  static std::string LocalizedString(const std::string& key);
};
