#pragma once

#include <string>

class SharedVehicleData;

// Display units from a snapshot's display settings. Each takes the snapshot or nullptr (no
// snapshot) and gives the default when the setting is absent.
struct UnitsAndDisplayHelper {
  // The 24-hour setting; false when absent.
  static bool show24HourTime(const SharedVehicleData* data);
  // The distance unit, "km/hr" given as "km" and "mi/hr" as "mi"; "km" when absent.
  static std::string distanceUnits(const SharedVehicleData* data);
  // The charge-rate unit; "kW" when absent.
  static std::string chargeUnits(const SharedVehicleData* data);
  // The range display; "Rated" when absent.
  static std::string chargeRangeDisplayState(const SharedVehicleData* data);
  // The temperature unit; "C" when absent.
  static std::string temperatureUnits(const SharedVehicleData* data);
};

// Distance and temperature conversion.
struct UnitsConversionHelper {
  static double kilometresForMiles(double miles) { return miles / 0.62137; }
  static double degreesCForDegreesF(double fahrenheit) { return (fahrenheit - 32) * 5 / 9; }
  static double degreesFForDegreesC(double celsius) { return celsius * 9 / 5 + 32; }
};
