/*
 * Drives the location module through a bridge harness against fake location services and a fake
 * maps application, under a manually run clock. Each test queues fake answers or settings, invokes
 * an exported selector with JSON arguments, runs the queues until idle, and compares the single
 * resolved value; the fakes then show what was requested or opened. Teardown drains the queues
 * once more and turns each fault the settlement watch reports into a test failure. Several tests
 * also check the captured log for coordinates and place names, which must never appear there.
 */
#include "modules/ov_native_location_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/application/application_testing.h"
#include "platform/application/maps.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/location/fake_location_services.h"
#include "platform/location/location.h"

namespace {

using platform::application::FakeMapsApplication;
using platform::application::MapItem;
using platform::bridge::ModuleRegistry;
using platform::bridge::testing::ModuleHarness;
using platform::bridge::testing::ResolvedValue;
using platform::foundation::Json;
using platform::location::Placemark;

// Must match between registration in the constructor and every invocation in Call.
constexpr const char* kLocationModule = "OVNativeLocationUtils";
// Expected values of directions_mode, compared as literal strings against what the module passes
// to the maps fake.
constexpr const char* kWalking = "MKLaunchOptionsDirectionsModeWalking";
constexpr const char* kDriving = "MKLaunchOptionsDirectionsModeDriving";

// The single-key answer expected for failure codes and for the bare directions success.
Json LocationResult(const char* code) { return {{"result", code}}; }

// The latitude `metres` north of the equator on the platform's sphere.
double LatitudeAt(double metres) {
  // Inverts arc length on a sphere, degrees = metres / (radius × π / 180), so LatitudeAt(1000.0)
  // lies 1000 metres north of (0, 0), which the boundary test then asserts.
  return metres / (platform::location::kEarthRadiusMetres * 3.14159265358979323846 / 180.0);
}

class OVNativeLocationUtilsTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // Settles callbacks still queued so the settlement check below sees their final state.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  OVNativeLocationUtilsTest() {
    // The harness is emplaced in the constructor body, after every fake member has been
    // constructed.
    ModuleRegistry registry;
    registry.Add<OVNativeLocationUtils>(kLocationModule);
    harness_.emplace(registry);
  }

  Json Call(const char* method, const Json& args) {
    ModuleHarness::Call call = harness_->Invoke(kLocationModule, method, args);
    // A call the harness does not accept fails the test but still falls through to the comparison.
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    env_.RunUntilIdle();
    // When ResolvedValue gives no value, the text "no single resolve" takes its place so the
    // comparison fails readably.
    return ResolvedValue(call.answers->Take()).value_or("no single resolve");
  }
  Json Directions(const Json& from, const Json& to, const Json& map_type = "standard") {
    // isCoordinateInChina is always false; the default map type "standard" should give the
    // standard map.
    return Call("openMapsWithDirections", {from, to, false, map_type});
  }
  // Every open request recorded so far, in call order, including refused ones.
  std::vector<FakeMapsApplication::Request> Opened() { return maps_->requests(); }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::foundation::LogCapture log_;
  platform::location::ScopedFakeLocationServices location_;
  platform::application::ScopedFakeMapsApplication maps_;
  std::optional<ModuleHarness> harness_;
};

TEST_F(OVNativeLocationUtilsTest, GeocodingGivesThePlacemarksKnownParts) {
  Placemark full;
  full.sub_thoroughfare = "12";
  full.thoroughfare = "Storgata";
  full.locality = "Oslo";
  full.administrative_area = "Oslo county";
  full.country = "Norway";
  full.name = "not passed on";
  Placemark country_only;
  country_only.country = "Norway";
  location_->QueueGeocodeAnswer({{full, country_only}, std::nullopt});  // the first one counts
  location_->QueueGeocodeAnswer({{country_only}, std::nullopt});
  // An empty list without error and then an error must both give the unable code.
  location_->QueueGeocodeAnswer({{}, std::nullopt});
  location_->QueueGeocodeAnswer({{}, platform::location::Error{8, "no result"}});

  // isChina is true here, which the module ignores.
  const Json args = {59.9127, 10.7461, true};
  EXPECT_EQ(Call("reverseGeocodeValueForCoordinate", args),
            Json({{"result", "GEOCODING_ERROR_NO_ERROR"},
                  {"street_prefix", "12"},
                  {"street_name", "Storgata"},
                  {"city_name", "Oslo"},
                  {"region_name", "Oslo county"},
                  {"country_name", "Norway"}}));
  EXPECT_EQ(Call("reverseGeocodeValueForCoordinate", args),
            Json({{"result", "GEOCODING_ERROR_NO_ERROR"}, {"country_name", "Norway"}}));
  EXPECT_EQ(Call("reverseGeocodeValueForCoordinate", args),
            LocationResult("GEOCODING_ERROR_UNABLE_TO_REVERSE_GEOCODE"));
  EXPECT_EQ(Call("reverseGeocodeValueForCoordinate", args),
            LocationResult("GEOCODING_ERROR_UNABLE_TO_REVERSE_GEOCODE"));

  const auto requests = location_->geocode_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].latitude, 59.9127);
  EXPECT_EQ(requests[0].longitude, 10.7461);
  // Prefixes of the coordinates and a street name must not reach any captured log line.
  for (const char* detail : {"59.91", "10.74", "Storgata"}) {
    EXPECT_FALSE(log_.Contains(detail)) << detail;
  }
}

TEST_F(OVNativeLocationUtilsTest, WalksUpTo1000MetresAndDrivesBeyond) {
  const double at_1000 = LatitudeAt(1000.0);
  // Guards the boundary case: if the computed distance rounded above 1000, the walking expectation
  // would test the wrong side.
  ASSERT_LE(platform::location::DistanceBetween({0, 0}, {at_1000, 0}), 1000.0);
  ASSERT_NEAR(platform::location::DistanceBetween({0, 0}, {at_1000, 0}), 1000.0, 1e-6);
  const Json here = {{"latitude", 0}, {"longitude", 0}};

  EXPECT_EQ(Directions(here, {{"latitude", at_1000}, {"longitude", 0}, {"name", "Office"}}),
            LocationResult("DIRECTIONS_ERROR_NO_ERROR"));
  EXPECT_EQ(Directions(here, {{"latitude", LatitudeAt(1000.1)}, {"longitude", 0}}),
            LocationResult("DIRECTIONS_ERROR_NO_ERROR"));

  const auto opened = Opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].options.directions_mode, kWalking);
  EXPECT_EQ(opened[0].items, (std::vector<MapItem>{{at_1000, 0, "Office"}}))
      << "one item: the destination with its name";
  EXPECT_EQ(opened[1].options.directions_mode, kDriving);
  // A destination without a "name" key gives an item whose name is nullopt.
  EXPECT_EQ(opened[1].items, (std::vector<MapItem>{{LatitudeAt(1000.1), 0, std::nullopt}}));
  EXPECT_FALSE(log_.Contains("Office"));
}

TEST_F(OVNativeLocationUtilsTest, OnlySateliteSpelledWithOneLGivesTheHybridMap) {
  const Json here = {{"latitude", 59.91}, {"longitude", 10.75}};
  struct Case {
    Json map_type;
    int64_t expected;
  } const kCases[] = {
      {"satelite", platform::application::kMapTypeHybrid},
      {"satellite", platform::application::kMapTypeStandard},
      {"Satelite", platform::application::kMapTypeStandard},
      {"standard", platform::application::kMapTypeStandard},
      {nullptr, platform::application::kMapTypeStandard},
  };
  // Start and destination are the same place, distance 0, so only the map type varies between
  // launches.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.map_type.dump());
    EXPECT_EQ(Directions(here, here, c.map_type), LocationResult("DIRECTIONS_ERROR_NO_ERROR"));
    EXPECT_EQ(Opened().back().options.map_type, c.expected);
  }
  // Three arguments omit the map type entirely, which differs from passing null.
  EXPECT_EQ(Call("openMapsWithDirections", {here, here, false}),
            LocationResult("DIRECTIONS_ERROR_NO_ERROR"))
      << "a missing map type";
  EXPECT_EQ(Opened().back().options.map_type, platform::application::kMapTypeStandard);
}

TEST_F(OVNativeLocationUtilsTest, BadCoordinatesNeverOpenTheMaps) {
  const Json good = {{"latitude", 59.91}, {"longitude", 10.75}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json from, to;
  } const kCases[] = {
      {"from without longitude", {{"latitude", 59.91}}, good},
      {"to without latitude", good, {{"longitude", 10.75}, {"name", "X"}}},
      {"null latitude", {{"latitude", nullptr}, {"longitude", 10.75}}, good},
      {"text longitude", good, {{"latitude", 59.91}, {"longitude", "10.75"}}},
      {"boolean latitude", {{"latitude", true}, {"longitude", 10.75}}, good},
      {"latitude not a number", good, {{"latitude", nan}, {"longitude", 0}}},
      {"infinite longitude", {{"latitude", 0}, {"longitude", inf}}, good},
      {"latitude above 90", good, {{"latitude", 90.5}, {"longitude", 0}}},
      {"longitude below -180", {{"latitude", 0}, {"longitude", -180.01}}, good},
      {"no from", nullptr, good},
      {"no to", good, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case must resolve with the bad-coordinates code; that none opened the maps is checked
    // once after the loop.
    EXPECT_EQ(Directions(c.from, c.to), LocationResult("DIRECTIONS_ERROR_BAD_COORDINATES"));
  }
  EXPECT_TRUE(Opened().empty());

  // Latitude -90 and longitude 180 are inclusive edges and count as valid places.
  EXPECT_EQ(Directions({{"latitude", -90}, {"longitude", 180}}, good),
            LocationResult("DIRECTIONS_ERROR_NO_ERROR"))
      << "the edges are places";
}

TEST_F(OVNativeLocationUtilsTest, ARefusedLaunchIsReported) {
  // The fake reports a failed open but still records the request, hence exactly one entry.
  maps_->SetOpens(false);
  const Json here = {{"latitude", 59.91}, {"longitude", 10.75}};
  EXPECT_EQ(Directions(here, here), LocationResult("DIRECTIONS_ERROR_UNABLE_TO_LAUNCH"));
  EXPECT_EQ(Opened().size(), 1u);
}

}  // namespace
