/*
 * Tests SharedVehicleData against a fixed manual clock: building a snapshot from a full
 * owner-service answer, clearing sensitive sections, reading every field with its default, the
 * copy-on-write setters, parsing from text and the keyed archive round trip. The fixture installs
 * one ManualClock before each test, so every stamp the code under test writes equals kNow, and
 * tests that need a later stamp call Advance on that same clock. The reader test is table-driven:
 * Readers() lists each reader's path, a value of the right type, a value of a wrong type and its
 * default, and Nest builds objects that break that path at each level.
 */
#include "client/shared_vehicle_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/keyed_archive.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"

namespace {

using Json = SharedVehicleData::Json;
using platform::foundation::ManualClock;

// Fixed clock reading in milliseconds; any stamp taken before the clock is advanced equals this
// value converted to double.
constexpr int64_t kNow = 1'488'376'800'000;  // 2017-03-01 14:00:00 GMT

// SetUp installs clock_ as the clock the snapshot code reads, and TearDown installs nullptr, so
// the manual clock is in place only while one test runs.
class SharedVehicleDataTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::foundation::InstallClock(clock_); }
  void TearDown() override { platform::foundation::InstallClock(nullptr); }

  // Held by shared_ptr so the test body can Advance the very clock that InstallClock was given.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
};

// A full answer with an extra key (id_s), a JSON null speed and a vehicle_state that is text
// rather than an object, to show which parts the builder stamps and which it passes through
// unchanged.
Json FullAnswer() {
  return {{"vin", "5YJ3E1EA0JF000001"},
          {"display_name", "Blue"},
          {"state", "online"},
          {"in_service", false},
          {"timestamp", 1234},
          {"id_s", "99"},
          {"charge_state", {{"battery_level", 80}, {"charging_state", "Charging"}}},
          {"climate_state", {{"is_climate_on", false}, {"min_avail_temp", 15.5}}},
          {"drive_state", {{"speed", nullptr}, {"latitude", 52.5}}},
          {"gui_settings", {{"gui_distance_units", "mi/hr"}, {"gui_24_hour_time", true}}},
          {"vehicle_config", {{"car_type", "model3"}}},
          {"vehicle_state", "not an object"}};
}

TEST_F(SharedVehicleDataTest, FullAnswerIsStampedWithTheReceiptTime) {
  auto snapshot = SharedVehicleData::initWithFullVehicleDataResponse(FullAnswer(), "123");
  const Json& data = *snapshot.data();
  const double now = static_cast<double>(kNow);

  EXPECT_EQ(data["id"], "123");
  EXPECT_EQ(data["mobile_access_enabled"], true);
  EXPECT_EQ(data["last_update_attempt"], now);
  EXPECT_FALSE(data.contains("data_update_error"));
  const Json& vehicle = data["vehicle_data"];
  EXPECT_EQ(vehicle["timestamp"], now);  // the answer's own 1234 is replaced
  EXPECT_EQ(vehicle["receipt_timestamp"], now);
  // Each of these five sections is an object in the answer, so each gets its own receipt stamp.
  for (const char* section :
       {"charge_state", "climate_state", "drive_state", "gui_settings", "vehicle_config"}) {
    SCOPED_TRACE(section);
    EXPECT_EQ(vehicle[section]["receipt_timestamp"], now);
  }
  // A section that is not an object is kept as given and gets no stamp.
  EXPECT_EQ(vehicle["vehicle_state"], "not an object");
  // Keys the builder does not know are copied into vehicle_data untouched.
  EXPECT_EQ(vehicle["id_s"], "99");
  EXPECT_EQ(vehicle["charge_state"]["battery_level"], 80);

  EXPECT_TRUE(snapshot.hasFullVehicleData());
  EXPECT_EQ(snapshot.vin(), "5YJ3E1EA0JF000001");
  EXPECT_EQ(snapshot.batteryLevel(), 80);
  // The minimum comes from the answer (15.5); the maximum is absent there, so the reader's default
  // of 32 is used.
  EXPECT_EQ(snapshot.climateMinAvailableTemperature(), 15.5);
  EXPECT_EQ(snapshot.climateMaxAvailableTemperature(), 32);
  EXPECT_TRUE(snapshot.isMobileAccessEnabled());
}

TEST_F(SharedVehicleDataTest, FullAnswerIdentifiers) {
  const uint64_t largest = std::numeric_limits<uint64_t>::max();
  // The largest uint64_t is written in full as unsigned decimal text, with no sign and no wrap.
  EXPECT_EQ(SharedVehicleData::initWithFullVehicleDataResponse(FullAnswer(), largest).vehicleID(),
            "18446744073709551615");
  EXPECT_EQ(
      SharedVehicleData::initWithFullVehicleDataResponse(FullAnswer(), uint64_t{42}).vehicleID(),
      "42");
  // An answer that is no object still gives a readable snapshot.
  auto odd = SharedVehicleData::initWithFullVehicleDataResponse(Json::array({1}), "7");
  // The array answer counts as an empty object, so vehicle_data holds nothing but the two stamps,
  // both kNow.
  EXPECT_EQ((*odd.data())["vehicle_data"],
            (Json{{"timestamp", static_cast<double>(kNow)},
                  {"receipt_timestamp", static_cast<double>(kNow)}}));
}

TEST_F(SharedVehicleDataTest, RemoveSensitiveDataKeepsIdentityAndDropsSections) {
  auto snapshot = SharedVehicleData::initWithFullVehicleDataResponse(FullAnswer(), "123");
  // Moves the clock 5 s so the stamp written by removeSensitiveData (kNow + 5000) differs from the
  // build stamp (kNow).
  clock_->Advance(std::chrono::seconds(5));
  snapshot.removeSensitiveData();

  // The identity fields live directly under vehicle_data, outside the six sections, so they
  // survive.
  EXPECT_EQ(snapshot.vin(), "5YJ3E1EA0JF000001");
  EXPECT_EQ(snapshot.displayName(), "Blue");
  EXPECT_EQ(snapshot.connectionState(), "online");
  EXPECT_EQ(snapshot.vehicleInService(), false);
  // The zeroed vehicle_data timestamp is what turns hasFullVehicleData false.
  EXPECT_FALSE(snapshot.hasFullVehicleData());
  EXPECT_EQ(snapshot.vehicleDataTimestampMS(), 0);
  // With climate_state gone, the minimum falls back to 17 rather than the answer's 15.5.
  EXPECT_EQ(snapshot.climateMinAvailableTemperature(), 17);
  EXPECT_EQ(snapshot.climateMaxAvailableTemperature(), 32);
  EXPECT_FALSE(snapshot.batteryLevel().has_value());
  // Neither vehicle_config nor vehicle_state is an object any more, so vehicleType finds no
  // car_type in either.
  EXPECT_FALSE(snapshot.vehicleType().has_value());
  EXPECT_EQ(snapshot.lastUpdateAttemptMS(), static_cast<double>(kNow + 5000));
  const Json& vehicle = (*snapshot.data())["vehicle_data"];
  for (const char* section : {"charge_state", "climate_state", "drive_state", "gui_settings",
                              "vehicle_config", "vehicle_state"}) {
    SCOPED_TRACE(section);
    // Each section must remain in vehicle_data as a key holding null, not be erased.
    EXPECT_TRUE(vehicle.at(section).is_null());
  }
  EXPECT_EQ(vehicle["id_s"], "99");

  // Snapshots with no vehicle_data object (absent, null, or text) still get the new stamp, and
  // vehicle_data ends as null in each.
  for (const Json& data :
       {Json{{"id", "1"}}, Json{{"vehicle_data", nullptr}}, Json{{"vehicle_data", "text"}}}) {
    SCOPED_TRACE(data.dump());
    auto bare = SharedVehicleData::initWithSharedDataObject(data);
    bare.removeSensitiveData();
    EXPECT_TRUE((*bare.data())["vehicle_data"].is_null());
    EXPECT_EQ(bare.lastUpdateAttemptMS(), static_cast<double>(kNow + 5000));
  }
}

// Builds {path[0]: {path[1]: ... {path[depth]: leaf}}}.
Json Nest(const std::vector<std::string>& path, size_t depth, const Json& leaf) {
  // Wraps from the innermost key outwards: i counts down from depth to 0. Example: path
  // {"a","b","c"}, depth 1, leaf 5 gives {"a":{"b":5}}, and depth 2 gives {"a":{"b":{"c":5}}}.
  Json value = leaf;
  for (size_t i = depth + 1; i-- > 0;) value = Json{{path[i], value}};
  return value;
}

// One row of the reader table: which key path the reader walks, what it should return and how to
// call it.
struct Reader {
  const char* name;
  std::vector<std::string> path;
  Json good;                  // a value of the type read
  // nullopt for a reader that accepts any JSON type, so the test adds no wrong-type case for it.
  std::optional<Json> wrong;  // a value of another JSON type
  // For optional readers this is Json null, which is how AsJson shows none.
  Json fallback;              // what the reader gives by default (null: none)
  std::function<Json(const SharedVehicleData&)> read;
};

template <typename T>
Json AsJson(const std::optional<T>& value) {
  // Maps nullopt to Json null, so optional and defaulted readers can be compared with one Json
  // value.
  return value ? Json(*value) : Json();
}

// A reader of an optional value: `good` reads back as itself, `wrong` (another JSON type) as none.
template <typename T>
Reader Optional(const char* name, std::optional<T> (SharedVehicleData::*read)() const,
                std::vector<std::string> path, Json good, Json wrong) {
  // An optional reader's default is none, given as nullptr to match AsJson.
  return {name,
          std::move(path),
          std::move(good),
          std::move(wrong),
          nullptr,
          [read](const SharedVehicleData& s) { return AsJson((s.*read)()); }};
}
Reader TextReader(const char* name, std::optional<std::string> (SharedVehicleData::*read)() const,
                  std::vector<std::string> path) {
  // The number 5 is the wrong type for a text reader, so it must read as none.
  return Optional(name, read, std::move(path), "t", 5);
}
Reader Number(const char* name, std::optional<double> (SharedVehicleData::*read)() const,
              std::vector<std::string> path) {
  // The text "3.5" must not be parsed into a number.
  return Optional(name, read, std::move(path), 3.5, "3.5");
}
Reader Boolean(const char* name, std::optional<bool> (SharedVehicleData::*read)() const,
               std::vector<std::string> path) {
  // The number 1 must not be taken as true.
  return Optional(name, read, std::move(path), true, 1);
}

const std::vector<Reader>& Readers() {
  // Rows written out in full belong to readers that return a plain value with a default; e.g.
  // vehicleID turns a numeric 77 into "0", and hasFullVehicleData gives false for a timestamp
  // given as text.
  static const std::vector<Reader> readers = {
      {"vehicleID",
       {"id"},
       "77",
       77,
       "0",
       [](const SharedVehicleData& s) { return Json(s.vehicleID()); }},
      TextReader("vin", &SharedVehicleData::vin, {"vehicle_data", "vin"}),
      TextReader("displayName", &SharedVehicleData::displayName, {"vehicle_data", "display_name"}),
      TextReader("connectionState", &SharedVehicleData::connectionState, {"vehicle_data", "state"}),
      Boolean("vehicleInService", &SharedVehicleData::vehicleInService,
              {"vehicle_data", "in_service"}),
      {"vehicleDataTimestampMS",
       {"vehicle_data", "timestamp"},
       12.0,
       "12",
       0,
       [](const SharedVehicleData& s) { return Json(s.vehicleDataTimestampMS()); }},
      {"hasFullVehicleData",
       {"vehicle_data", "timestamp"},
       12.0,
       "12",
       false,
       [](const SharedVehicleData& s) { return Json(s.hasFullVehicleData()); }},
      {"lastUpdateAttemptMS",
       {"last_update_attempt"},
       12.0,
       "12",
       0,
       [](const SharedVehicleData& s) { return Json(s.lastUpdateAttemptMS()); }},
      TextReader("dataError", &SharedVehicleData::dataError, {"data_update_error"}),
      {"isMobileAccessEnabled",
       {"mobile_access_enabled"},
       true,
       "YES",
       false,
       [](const SharedVehicleData& s) { return Json(s.isMobileAccessEnabled()); }},
      {"remoteStartAttemptTime",
       {"remote_start_attempt_time"},
       Json::array({1}),
       std::nullopt,
       nullptr,
       [](const SharedVehicleData& s) { return AsJson(s.remoteStartAttemptTime()); }},
      TextReader("chargingState", &SharedVehicleData::chargingState,
                 {"vehicle_data", "charge_state", "charging_state"}),
      TextReader("chargePortLatchState", &SharedVehicleData::chargePortLatchState,
                 {"vehicle_data", "charge_state", "charge_port_latch"}),
      Number("usableBatteryLevel", &SharedVehicleData::usableBatteryLevel,
             {"vehicle_data", "charge_state", "usable_battery_level"}),
      Number("batteryLevel", &SharedVehicleData::batteryLevel,
             {"vehicle_data", "charge_state", "battery_level"}),
      Number("idealDistanceRemaining", &SharedVehicleData::idealDistanceRemaining,
             {"vehicle_data", "charge_state", "ideal_battery_range"}),
      Number("distanceRemaining", &SharedVehicleData::distanceRemaining,
             {"vehicle_data", "charge_state", "battery_range"}),
      Number("timeToFullCharge", &SharedVehicleData::timeToFullCharge,
             {"vehicle_data", "charge_state", "time_to_full_charge"}),
      Boolean("isTripCharging", &SharedVehicleData::isTripCharging,
              {"vehicle_data", "charge_state", "trip_charging"}),
      Boolean("isFastCharging", &SharedVehicleData::isFastCharging,
              {"vehicle_data", "charge_state", "fast_charger_present"}),
      TextReader("fastChargerType", &SharedVehicleData::fastChargerType,
                 {"vehicle_data", "charge_state", "fast_charger_type"}),
      Boolean("isChargingScheduled", &SharedVehicleData::isChargingScheduled,
              {"vehicle_data", "charge_state", "scheduled_charging_pending"}),
      Number("scheduledChargingStartTime", &SharedVehicleData::scheduledChargingStartTime,
             {"vehicle_data", "charge_state", "scheduled_charging_start_time"}),
      TextReader("shiftState", &SharedVehicleData::shiftState,
                 {"vehicle_data", "drive_state", "shift_state"}),
      Number("currentSpeed", &SharedVehicleData::currentSpeed,
             {"vehicle_data", "drive_state", "speed"}),
      Number("latitude", &SharedVehicleData::latitude, {"vehicle_data", "drive_state", "latitude"}),
      Number("longitude", &SharedVehicleData::longitude,
             {"vehicle_data", "drive_state", "longitude"}),
      Number("heading", &SharedVehicleData::heading, {"vehicle_data", "drive_state", "heading"}),
      Boolean("climatePowerStatus", &SharedVehicleData::climatePowerStatus,
              {"vehicle_data", "climate_state", "is_climate_on"}),
      Number("climateFanSpeed", &SharedVehicleData::climateFanSpeed,
             {"vehicle_data", "climate_state", "fan_status"}),
      Number("climateDriverSetTemperature", &SharedVehicleData::climateDriverSetTemperature,
             {"vehicle_data", "climate_state", "driver_temp_setting"}),
      {"climateMinAvailableTemperature",
       {"vehicle_data", "climate_state", "min_avail_temp"},
       15.0,
       "15",
       17,
       [](const SharedVehicleData& s) { return Json(s.climateMinAvailableTemperature()); }},
      {"climateMaxAvailableTemperature",
       {"vehicle_data", "climate_state", "max_avail_temp"},
       28.0,
       "28",
       32,
       [](const SharedVehicleData& s) { return Json(s.climateMaxAvailableTemperature()); }},
      TextReader("temperatureUnits", &SharedVehicleData::temperatureUnits,
                 {"vehicle_data", "gui_settings", "gui_temperature_units"}),
      TextReader("distanceUnits", &SharedVehicleData::distanceUnits,
                 {"vehicle_data", "gui_settings", "gui_distance_units"}),
      TextReader("batteryRangeDisplayType", &SharedVehicleData::batteryRangeDisplayType,
                 {"vehicle_data", "gui_settings", "gui_range_display"}),
      TextReader("chargeRateUnits", &SharedVehicleData::chargeRateUnits,
                 {"vehicle_data", "gui_settings", "gui_charge_rate_units"}),
      Boolean("show24HourTime", &SharedVehicleData::show24HourTime,
              {"vehicle_data", "gui_settings", "gui_24_hour_time"}),
      Boolean("isLocked", &SharedVehicleData::isLocked,
              {"vehicle_data", "vehicle_state", "locked"}),
      Boolean("isRemoteStartActive", &SharedVehicleData::isRemoteStartActive,
              {"vehicle_data", "vehicle_state", "remote_start"}),
      TextReader("vehicleType", &SharedVehicleData::vehicleType,
                 {"vehicle_data", "vehicle_config", "car_type"}),
  };
  return readers;
}

// Every reader answers its value when present, and its default when any level of its path is
// absent, null or of the wrong JSON type; the snapshot data itself may be no object.
TEST_F(SharedVehicleDataTest, ReadersFallBackToTheirDefaultAtEveryLevel) {
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    // Every path in the table has at least one key, so last is a valid index.
    const size_t last = reader.path.size() - 1;
    Json expected_good = reader.read(
        SharedVehicleData::initWithSharedDataObject(Nest(reader.path, last, reader.good)));
    // hasFullVehicleData returns a boolean rather than the value read, so the timestamp 12
    // (greater than 0) must give true.
    if (std::string(reader.name) == "hasFullVehicleData") {
      EXPECT_EQ(expected_good, true);
    } else {
      EXPECT_EQ(expected_good, reader.good);
    }

    // Snapshot data that is null, an array, or an empty object breaks every path at its root.
    std::vector<std::pair<std::string, Json>> cases = {
        {"data null", nullptr}, {"data array", Json::array({1})}, {"data empty", Json::object()}};
    for (size_t level = 0; level <= last; ++level) {
      std::string at = " at level " + std::to_string(level);
      // To make key path[level] missing, the path is built only to level - 1 and ends in an empty
      // object; e.g. path {"vehicle_data","vin"} at level 1 gives {"vehicle_data":{}}. At level 0
      // the whole data is empty.
      Json absent = level == 0 ? Json::object() : Nest(reader.path, level - 1, Json::object());
      cases.emplace_back("absent" + at, absent);
      cases.emplace_back("null" + at, Nest(reader.path, level, nullptr));
      // Levels above the leaf must be objects, so an array or text there has to stop the walk; at
      // the leaf only the reader's own wrong type is tried.
      if (level < last) {
        cases.emplace_back("array" + at, Nest(reader.path, level, Json::array({1})));
        cases.emplace_back("text" + at, Nest(reader.path, level, "x"));
      } else if (reader.wrong) {
        cases.emplace_back("wrong type" + at, Nest(reader.path, level, *reader.wrong));
      }
    }
    for (const auto& [name, data] : cases) {
      SCOPED_TRACE(name);
      // Every broken case must give exactly the reader's default.
      EXPECT_EQ(reader.read(SharedVehicleData::initWithSharedDataObject(data)), reader.fallback);
    }
  }
}

// vehicleType reads car_type from vehicle_config first and uses vehicle_state only when the config
// gives no text value.
TEST_F(SharedVehicleDataTest, VehicleTypePrefersTheConfigAndFallsBackToTheState) {
  struct Case {
    const char* name;
    Json vehicle_data;
    std::optional<std::string> expected;
  } cases[] = {
      {"both",
       {{"vehicle_config", {{"car_type", "a"}}}, {"vehicle_state", {{"car_type", "b"}}}},
       "a"},
      {"state only", {{"vehicle_state", {{"car_type", "b"}}}}, "b"},
      {"config null", {{"vehicle_config", nullptr}, {"vehicle_state", {{"car_type", "b"}}}}, "b"},
      {"config wrong type",
       {{"vehicle_config", {{"car_type", 3}}}, {"vehicle_state", {{"car_type", "b"}}}},
       "b"},
      {"neither", Json::object(), std::nullopt},
  };
  // The "config wrong type" row shows that a numeric car_type in the config falls through to the
  // state's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SharedVehicleData::initWithSharedDataObject({{"vehicle_data", c.vehicle_data}})
                  .vehicleType(),
              c.expected);
  }
}

TEST_F(SharedVehicleDataTest, SettersReplaceTheDataAndLeaveHeldCopiesAlone) {
  auto snapshot = SharedVehicleData::initWithSharedDataObject({{"id", "1"}});
  // Holds the current data so the test can check later that the setters replace it rather than
  // change it in place.
  std::shared_ptr<const Json> before = snapshot.data();
  // The value as it was, to compare the held copy with afterwards.
  Json before_copy = *before;  // NOLINT(performance-unnecessary-copy-initialization)

  snapshot.setDataError("MOBILE_ACCESS_DISABLED");
  snapshot.setIsMobileAccessEnabled(true);
  snapshot.setLastUpdateAttemptMS(5.5);
  snapshot.setRemoteStartAttemptTime(Json{{"t", 1}});
  // The held object still equals its earlier copy after four setters, so each setter made a new
  // object.
  EXPECT_EQ(*before, before_copy);
  EXPECT_EQ(snapshot.dataError(), "MOBILE_ACCESS_DISABLED");
  EXPECT_TRUE(snapshot.isMobileAccessEnabled());
  EXPECT_EQ(snapshot.lastUpdateAttemptMS(), 5.5);
  EXPECT_EQ(snapshot.remoteStartAttemptTime(), (Json{{"t", 1}}));

  // Clearing the error stores JSON null under the key instead of removing it, and the reader then
  // gives none.
  snapshot.setDataError(std::nullopt);
  EXPECT_TRUE(snapshot.data()->contains("data_update_error"));
  EXPECT_TRUE((*snapshot.data())["data_update_error"].is_null());
  EXPECT_FALSE(snapshot.dataError().has_value());
}

// Each case runs setClimatePowerStatus(true) then setIsLocked(true) and compares vehicle_data. An
// object section gets the new keys merged in; a section that is null or another type is removed
// and not rebuilt; an absent section is not created. When vehicle_data is not an object (even when
// absent), it ends as null.
TEST_F(SharedVehicleDataTest, SectionSettersTable) {
  struct Case {
    const char* name;
    Json data;
    Json expected_vehicle_data;
  };
  const std::vector<Case> cases = {
      {"section present",
       {{"vehicle_data",
         {{"vin", "V"},
          {"climate_state", {{"fan_status", 2}}},
          {"vehicle_state", {{"locked", false}}}}}},
       {{"vin", "V"},
        {"climate_state",
         {{"fan_status", 2},
          {"is_climate_on", true},
          {"left_temp_direction", 0},
          {"right_temp_direction", 0}}},
        {"vehicle_state", {{"locked", true}}}}},
      {"sections null",
       {{"vehicle_data", {{"vin", "V"}, {"climate_state", nullptr}, {"vehicle_state", nullptr}}}},
       {{"vin", "V"}}},
      {"sections not objects",
       {{"vehicle_data", {{"climate_state", Json::array()}, {"vehicle_state", "x"}}}},
       Json::object()},
      {"sections absent", {{"vehicle_data", {{"vin", "V"}}}}, {{"vin", "V"}}},
      {"vehicle data null", {{"vehicle_data", nullptr}}, nullptr},
      {"vehicle data absent", Json::object(), nullptr},
      {"vehicle data not an object", {{"vehicle_data", 5}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = SharedVehicleData::initWithSharedDataObject(c.data);
    snapshot.setClimatePowerStatus(true);
    snapshot.setIsLocked(true);
    // at() needs vehicle_data to be a key of the data, so the absent case also checks that the
    // setters leave it there as null.
    EXPECT_EQ(snapshot.data()->at("vehicle_data"), c.expected_vehicle_data);
  }
}

// Only texts that parse to a JSON object give a snapshot; arrays, strings, null, empty text and
// truncated or malformed text give nullopt.
TEST_F(SharedVehicleDataTest, DataStringTable) {
  struct Case {
    const char* text;
    bool is_snapshot;
  } cases[] = {{"{}", true},    {R"({"id":"5"})", true},
               {"[]", false},   {"\"x\"", false},
               {"null", false}, {"", false},
               {"{", false},    {"{\"id\":\"\xff\"}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SharedVehicleData::initWithDataString(c.text).has_value(), c.is_snapshot);
  }
}

TEST_F(SharedVehicleDataTest, TextAndArchiveRoundTrips) {
  auto snapshot = SharedVehicleData::initWithFullVehicleDataResponse(FullAnswer(), "123");
  // Leaves a JSON null field in the data, which both round trips must keep as it is.
  snapshot.setDataError(std::nullopt);

  auto from_text = SharedVehicleData::initWithDataString(snapshot.ToJsonText());
  ASSERT_TRUE(from_text.has_value());
  // The compact text parses back to data equal to the original.
  EXPECT_EQ(*from_text->data(), *snapshot.data());

  // The archive is itself a Json value, so it can be written as text and parsed back the way the
  // widget channel stores it.
  auto archive = KeyedArchiver::Archive(snapshot);
  ASSERT_TRUE(archive.has_value());
  // Through text, as the widget channel stores it.
  auto stored = platform::foundation::ParseJson(platform::foundation::ToJsonText(*archive));
  ASSERT_TRUE(stored.has_value());
  auto unarchived = std::dynamic_pointer_cast<SharedVehicleData>(
      KeyedUnarchiver::Unarchive(*stored, {SharedVehicleData::CodingClass()}));
  ASSERT_NE(unarchived, nullptr);
  EXPECT_EQ(*unarchived->data(), *snapshot.data());
  // The archive root names the class and stores the data under the shared_data field.
  EXPECT_EQ((*archive)["$root"]["$class"], "SharedVehicleData");
  EXPECT_TRUE((*archive)["$root"]["$fields"].contains("shared_data"));

  EXPECT_EQ(KeyedUnarchiver::Unarchive(*stored, {}), nullptr);  // type not listed
  // An archive that is null, an array, from another archiver, or whose root lacks $fields must
  // each give nullptr rather than a snapshot.
  for (const Json& bad : {Json(), Json::array(), Json{{"$archiver", "Other"}},
                          Json{{"$archiver", "KeyedArchiver"},
                               {"$version", 1},
                               {"$root", {{"$class", "SharedVehicleData"}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(KeyedUnarchiver::Unarchive(bad, {SharedVehicleData::CodingClass()}), nullptr);
  }
}

}  // namespace
