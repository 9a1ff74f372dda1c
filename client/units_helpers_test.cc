/*
 * Checks the display helpers against snapshots built from a gui_settings object, the unit
 * conversions against known points, and the millisecond clock against an installed manual clock.
 * Each display case builds its snapshot from one JSON setting, so an absent setting or one of the
 * wrong type is tested beside real values.
 */
#include "client/units_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "client/nsdate_milliseconds.h"
#include "client/shared_vehicle_data.h"
#include "platform/foundation/clock.h"

namespace {

using Json = SharedVehicleData::Json;

// Nests the given settings as vehicle_data.gui_settings inside a shared-data object, the only
// thing each test varies.
SharedVehicleData WithGui(Json gui_settings) {
  return SharedVehicleData::initWithSharedDataObject(
      {{"vehicle_data", {{"gui_settings", std::move(gui_settings)}}}});
}

TEST(UnitsAndDisplayHelperTest, DistanceUnits) {
  struct Case {
    Json setting;  // null: absent
    const char* expected;
  } cases[] = {{"km/hr", "km"},          {"mi/hr", "mi"}, {"mi", "mi"}, {"km", "km"},
               {"furlongs", "furlongs"}, {nullptr, "km"}, {5, "km"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    // A null setting leaves the key out entirely, while the number 5 is a setting of the wrong
    // type; both must fall back to "km".
    Json gui = c.setting.is_null() ? Json::object() : Json{{"gui_distance_units", c.setting}};
    auto snapshot = WithGui(gui);
    EXPECT_EQ(UnitsAndDisplayHelper::distanceUnits(&snapshot), c.expected);
  }
}

TEST(UnitsAndDisplayHelperTest, SettingsAndDefaults) {
  auto set = WithGui({{"gui_charge_rate_units", "mi/hr"},
                      {"gui_range_display", "Ideal"},
                      {"gui_temperature_units", "F"},
                      {"gui_24_hour_time", true}});
  EXPECT_EQ(UnitsAndDisplayHelper::chargeUnits(&set), "mi/hr");
  EXPECT_EQ(UnitsAndDisplayHelper::chargeRangeDisplayState(&set), "Ideal");
  EXPECT_EQ(UnitsAndDisplayHelper::temperatureUnits(&set), "F");
  EXPECT_TRUE(UnitsAndDisplayHelper::show24HourTime(&set));

  // Defaults are checked twice: once with a snapshot whose settings are null and once with no
  // snapshot at all.
  auto empty = WithGui(nullptr);
  for (const SharedVehicleData* snapshot : {static_cast<const SharedVehicleData*>(&empty),
                                            static_cast<const SharedVehicleData*>(nullptr)}) {
    SCOPED_TRACE(snapshot ? "empty settings" : "no snapshot");
    EXPECT_EQ(UnitsAndDisplayHelper::chargeUnits(snapshot), "kW");
    EXPECT_EQ(UnitsAndDisplayHelper::chargeRangeDisplayState(snapshot), "Rated");
    EXPECT_EQ(UnitsAndDisplayHelper::temperatureUnits(snapshot), "C");
    EXPECT_EQ(UnitsAndDisplayHelper::distanceUnits(snapshot), "km");
    EXPECT_FALSE(UnitsAndDisplayHelper::show24HourTime(snapshot));
  }
}

TEST(UnitsConversionHelperTest, Conversions) {
  EXPECT_DOUBLE_EQ(UnitsConversionHelper::degreesFForDegreesC(100), 212);
  EXPECT_DOUBLE_EQ(UnitsConversionHelper::degreesCForDegreesF(212), 100);
  EXPECT_DOUBLE_EQ(UnitsConversionHelper::degreesCForDegreesF(-40), -40);
  // 0.62137 miles must come back as exactly one kilometre, because the conversion divides by that
  // same factor.
  EXPECT_DOUBLE_EQ(UnitsConversionHelper::kilometresForMiles(0.62137), 1);
}

TEST(NSDateMillisecondsTest, NowFollowsTheProcessClockAndDatesKeepFractions) {
  auto clock = std::make_shared<platform::foundation::ManualClock>(1'500'000'000'123);
  platform::foundation::InstallClock(clock);
  // The clock starts at 1,500,000,000,123 ms. Advancing 877 ms lands exactly on 1,500,000,001,000,
  // so the reading follows the installed clock to the millisecond.
  EXPECT_EQ(NSDateMilliseconds::millisecondsSince1970(), 1'500'000'000'123.0);
  clock->Advance(std::chrono::milliseconds(877));
  EXPECT_EQ(NSDateMilliseconds::millisecondsSince1970(), 1'500'000'001'000.0);
  // The manual clock is taken out again before the rest of the test, so it does not stay
  // installed.
  platform::foundation::InstallClock(nullptr);

  std::chrono::system_clock::time_point date{std::chrono::microseconds(1'500'250)};
  // 1,500,250 microseconds is 1500.25 ms, so the fraction of a millisecond must survive.
  EXPECT_DOUBLE_EQ(NSDateMilliseconds::timeIntervalSince1970MS(date), 1500.25);
}

}  // namespace
