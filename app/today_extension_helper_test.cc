/*
 * Checks the helper's rules against snapshots built from JSON vehicle data. A fixture writes a
 * string table into a temporary app directory and makes it the main bundle, under a temporary
 * home. Table-driven cases cover display-name precedence and short VINs, temperature limits and
 * rounding in both units, the 60-second liveness boundary, and 24- and 12-hour times. A fake
 * application supplies the system-version and screen-height answers. The last test swaps in a
 * bundle with no table, so missing texts come back empty.
 */
#include "app/today_extension_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "platform/application/application.h"
#include "platform/application/application_testing.h"
#include "platform/application/bundle.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

namespace {

using Json = platform::foundation::Json;

// A snapshot with the given vehicle data (and nothing else).
SharedVehicleData Snapshot(Json vehicle_data) {
  // The vehicle data sits under "vehicle_data" beside an id; the cases place fields such as
  // "display_name", "vin" and "gui_settings" inside it.
  return SharedVehicleData::initWithSharedDataObject(
      Json{{"id", "1"}, {"vehicle_data", std::move(vehicle_data)}});
}

class TodayExtensionHelperTest : public ::testing::Test {
 protected:
  // bundle_ is built from the path WriteBundle returns, so the table file exists before the main
  // bundle points at it. This relies on app_dir_ being declared, and therefore constructed, before
  // bundle_.
  TodayExtensionHelperTest() : bundle_(WriteBundle(app_dir_)) {}

  static const std::filesystem::path& WriteBundle(const platform::foundation::TempDirectory& dir) {
    // Each text differs from its key, so a test can tell a found text from a key echoed back or an
    // empty result.
    std::ofstream(dir.path() / "Localizable.json") << Json{
        {"vehicle_default_name_model_k", "first model"},
        {"vehicle_default_name_model_q", "second model"},
        {"vehicle_default_name_model_7", "third model"},
        {"climate_min_temp", "LOW"},
        {"climate_max_temp", "HIGH"},
    }.dump();
    return dir.path();
  }

  // Members are destroyed in reverse order: the main bundle is restored first, then the app
  // directory goes, and the temporary home goes last.
  platform::foundation::ScopedTempHome home_;
  platform::foundation::TempDirectory app_dir_;
  platform::application::ScopedMainBundle bundle_;
};

// Each snapshot holds only the listed fields. car_type is read from either vehicle_config or
// vehicle_state, as the "type q" and "type 7" cases show.
TEST_F(TodayExtensionHelperTest, NameRules) {
  struct Case {
    const char* what;
    Json vehicle_data;
    const char* name;
  } cases[] = {
      {"own name", {{"display_name", "Blue"}, {"vin", "5YJ3E1EA7KF317001"}}, "Blue"},
      {"own name, no VIN", {{"display_name", "317001"}}, "317001"},
      {"name is the VIN's last six",
       {{"display_name", "317001"}, {"vin", "5YJ3E1EA7KF317001"}},
       "first model"},
      {"name is the VIN's last six, letter 7",
       {{"display_name", "317001"}, {"vin", "5YJ7E1EA7KF317001"}},
       "third model"},
      {"nothing at all", Json::object(), "first model"},
      {"type q", {{"vehicle_config", {{"car_type", "q"}}}}, "second model"},
      {"VIN letter Q", {{"vin", "5YJQE1EA7KF317001"}}, "second model"},
      {"type q, VIN letter 7: 7 first",
       {{"vin", "5YJ7E1EA7KF317001"}, {"vehicle_config", {{"car_type", "q"}}}},
       "third model"},
      {"type 7", {{"vehicle_state", {{"car_type", "7"}}}}, "third model"},
      {"other type",
       {{"vin", "5YJSE1EA7KF317001"}, {"vehicle_config", {{"car_type", "s"}}}},
       "first model"},
      // VINs too short for the suffix or the model letter: never read past their end.
      {"VIN of 5 equal to the name", {{"display_name", "ABC7E"}, {"vin", "ABC7E"}}, "ABC7E"},
      {"VIN of 3, no name", {{"vin", "AB7"}}, "first model"},
      {"empty VIN, empty name", {{"display_name", ""}, {"vin", ""}}, ""},
      {"VIN of 4, letter 7", {{"vin", "ABC7"}}, "third model"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's name, since every case goes through the one EXPECT below.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TodayExtensionHelper::vehicleDisplayNameString(Snapshot(c.vehicle_data)), c.name);
  }
}

TEST_F(TodayExtensionHelperTest, TemperatureInBothUnits) {
  // With the default limits, the cases reach the lower one at 17 and the upper one at 32. "narrow"
  // sets 15 and 28: 15.4 rounds to 15 and gives LOW, while 27.4 rounds to 27 and shows as 81˚F.
  const Json celsius = {{"gui_settings", {{"gui_temperature_units", "C"}}}};
  const Json fahrenheit = {{"gui_settings", {{"gui_temperature_units", "F"}}}};
  const Json narrow = {{"gui_settings", {{"gui_temperature_units", "F"}}},
                       {"climate_state", {{"min_avail_temp", 15.0}, {"max_avail_temp", 28.0}}}};
  struct Case {
    double temperature;
    Json vehicle_data;
    const char* text;
  } cases[] = {
      {21.4, celsius, "21.4\u02DAC"},
      {21.4, fahrenheit, "71\u02DAF"},
      {21.4, Json::object(), "21.4\u02DAC"},  // Celsius when the unit is absent
      {17.4, celsius, "17.4\u02DAC"},
      {17.4, fahrenheit, "LOW"},  // 17.4 rounds to 17, the lower limit
      {17.6, fahrenheit, "64\u02DAF"},
      {17.0, celsius, "LOW"},
      {32.0, celsius, "HIGH"},
      {32.0, fahrenheit, "HIGH"},
      {31.6, fahrenheit, "HIGH"},  // rounds to 32
      {31.6, celsius, "31.6\u02DAC"},
      {15.4, narrow, "LOW"},
      {27.4, narrow, "81\u02DAF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.temperature) + " " + c.vehicle_data.dump());
    EXPECT_EQ(
        TodayExtensionHelper::formattedTemperatureString(c.temperature, Snapshot(c.vehicle_data)),
        c.text);
  }
}

TEST_F(TodayExtensionHelperTest, LiveForSixtySecondsOnly) {
  // The boundary cases at 60,000 and 60,001 ms hold only if the helper reads the same now as
  // now_ms, so the clock must not move during the loop.
  platform::dispatch::ManualTimeEnvironment env;
  const double now_ms = static_cast<double>(platform::foundation::WallMillisNow());
  struct Case {
    double age_ms;
    bool live;
  } cases[] = {{0, true}, {60'000, true}, {60'001, false}, {61'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ms);
    EXPECT_EQ(
        TodayExtensionHelper::sharedVehicleDataIsLive(Snapshot({{"timestamp", now_ms - c.age_ms}})),
        c.live);
  }
  // Once removeSensitiveData has run, the snapshot must not count as live, even with a current
  // timestamp.
  SharedVehicleData wiped = Snapshot({{"timestamp", now_ms}, {"vin", "5YJ3E1EA7KF317001"}});
  wiped.removeSensitiveData();
  EXPECT_FALSE(TodayExtensionHelper::sharedVehicleDataIsLive(wiped));
}

TEST_F(TodayExtensionHelperTest, TimeOfDayInLocalTime) {
  // A fixed local time of 21:05:42. tm_isdst is -1 so that mktime decides daylight saving in the
  // process's zone, giving seconds since 1970 as the helper expects.
  std::tm local{};
  local.tm_year = 2017 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 21;
  local.tm_min = 5;
  local.tm_sec = 42;
  local.tm_isdst = -1;
  const double time = static_cast<double>(std::mktime(&local));
  const Json h24 = {{"gui_settings", {{"gui_24_hour_time", true}}}};
  EXPECT_EQ(TodayExtensionHelper::formattedTimeString(time, Snapshot(h24)), "21:05");
  EXPECT_EQ(TodayExtensionHelper::formattedTimeString(time, Snapshot(Json::object())), "9:05 pm");
  // Going back 21 hours lands on 00:05 the same day, the hour that maps to 12.
  EXPECT_EQ(TodayExtensionHelper::formattedTimeString(time - 21 * 3600, Snapshot(Json::object())),
            "12:05 am");
}

TEST_F(TodayExtensionHelperTest, SystemVersionAndScreen) {
  // The fake application answers the version and screen queries. A height of exactly 667 is not
  // smaller, so the threshold is strict.
  platform::application::ScopedFakeApplication application;
  application->SetSystemVersion("9.3");
  EXPECT_TRUE(TodayExtensionHelper::shouldInvertColorScheme());
  application->SetSystemVersion("10.0");
  EXPECT_FALSE(TodayExtensionHelper::shouldInvertColorScheme());

  application->SetScreen({0, 0, 320, 568}, 2);
  EXPECT_TRUE(TodayExtensionHelper::isUsingSmallerDevice());
  application->SetScreen({0, 0, 375, 667}, 2);
  EXPECT_FALSE(TodayExtensionHelper::isUsingSmallerDevice());
}

TEST_F(TodayExtensionHelperTest, MissingTextIsEmpty) {
  EXPECT_EQ(TodayExtensionHelper::LocalizedString("no_such_key"), "");
  // With a main bundle at a path that does not exist, even the default model name comes back
  // empty.
  platform::application::ScopedMainBundle empty(app_dir_.path() / "nowhere");
  EXPECT_EQ(TodayExtensionHelper::vehicleDisplayNameString(Snapshot(Json::object())), "");
}

}  // namespace
