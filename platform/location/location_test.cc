/*
 * Tests the location platform: beacon region validation, a manager's region monitoring and state
 * requests through the fake services, the device services reading permission, the location switch
 * and placemarks from the device profile, the exactly-once geocode completion of both device and
 * fake services, and great-circle distances. The fixture's manual time environment holds every
 * main-queue callback until RunUntilIdle. So a test makes its calls, checks where it matters that
 * nothing has arrived yet, then runs the queue and checks what the delegate or completion
 * recorded.
 */
#include "platform/location/location.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application/device_profile.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"
#include "platform/location/fake_location_services.h"

namespace platform::location {
namespace {

using foundation::Json;

// Records three callbacks in the order the main queue delivers them, so a test can compare whole
// sequences once the queue has run.
class RecordingDelegate : public LocationManagerDelegate {
 public:
  void DidChangeAuthorizationStatus(AuthorizationStatus status) override {
    statuses.push_back(status);
  }
  void DidDetermineState(RegionState state, const BeaconRegion& region) override {
    states.push_back({state, region.identifier});
  }
  void DidStartMonitoring(const BeaconRegion& region) override {
    started.push_back(region.identifier);
  }

  std::vector<AuthorizationStatus> statuses;
  std::vector<std::pair<RegionState, std::string>> states;
  std::vector<std::string> started;
};

// `calls` counts completion runs, so a test can show that a completion runs exactly once and not
// zero or two times.
struct GeocodeResult {
  int calls = 0;
  std::vector<Placemark> placemarks;
  std::optional<Error> error;
};

class LocationTest : public testing::Test {
 protected:
  // The UUID is given in lower case, which Make accepts and upper-cases. The identifier must not
  // be empty, or the dereference has no region. Major defaults to 1 so that minor 2 is kept.
  BeaconRegion Region(const std::string& identifier, std::optional<uint16_t> major = 1) {
    return *BeaconRegion::Make("e621e1f8-c36c-495a-93fc-0c247a3e6e5f", major, 2, identifier);
  }

  // The completion writes into the local `result` by reference and runs only when the main queue
  // runs, so RunUntilIdle must come before the return.
  GeocodeResult Geocode(LocationServices& services, Coordinate coordinate) {
    GeocodeResult result;
    services.ReverseGeocode(coordinate,
                            [&](std::vector<Placemark> placemarks, std::optional<Error> error) {
                              ++result.calls;
                              result.placemarks = std::move(placemarks);
                              result.error = std::move(error);
                            });
    env_.RunUntilIdle();
    return result;
  }

  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
  // Shared so the manager can hold it weakly; one test resets it to show that posted callbacks
  // then find no delegate.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(LocationTest, BeaconRegionNeedsUuidTextAndAnIdentifier) {
  std::optional<BeaconRegion> region =
      BeaconRegion::Make("e621e1f8-c36c-495a-93fc-0c247a3e6e5f", std::nullopt, 7, "car");
  ASSERT_TRUE(region);
  EXPECT_EQ(region->proximity_uuid, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // With major nullopt, Make drops minor 7, and Description prints both as none.
  EXPECT_FALSE(region->minor) << "a minor alone does not narrow a region";
  EXPECT_EQ(region->Description(),
            "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, "
            "major:none, minor:none)");
  EXPECT_FALSE(BeaconRegion::Make("not-a-uuid", 1, 2, "car"));
  EXPECT_FALSE(BeaconRegion::Make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 1, 2, ""));
}

TEST_F(LocationTest, ManagerMonitorsRegionsByIdentifierAndAnswersStateRequests) {
  ScopedFakeLocationServices services;
  // Only "car" is given a state; a region the fake was not told about answers kRegionStateUnknown,
  // as checked below.
  services->SetRegionState("car", kRegionStateInside);
  std::shared_ptr<LocationManager> manager = LocationServices::Shared()->CreateManager();
  manager->SetDelegate(delegate_);

  manager->StartMonitoring(Region("car", 1));
  manager->StartMonitoring(Region("garage"));
  manager->StartMonitoring(Region("car", 9));  // replaces the first
  ASSERT_EQ(manager->MonitoredRegions().size(), 2u);
  // Replacing "car" removes the old entry and appends the new one, so the list is [garage,
  // car(major 9)] and index 1 has major 9.
  EXPECT_EQ(manager->MonitoredRegions()[1].major, 9);
  // A freshly built region matches because stopping compares identifiers only.
  manager->StopMonitoring(Region("garage"));
  ASSERT_EQ(manager->MonitoredRegions().size(), 1u);
  manager->RequestState(Region("car"));
  manager->RequestState(Region("other"));
  EXPECT_TRUE(delegate_->states.empty()) << "callbacks wait for the main queue";

  env_.RunUntilIdle();
  // Each StartMonitoring call posts DidStartMonitoring, including the one that replaced "car", so
  // three arrive.
  EXPECT_EQ(delegate_->started, (std::vector<std::string>{"car", "garage", "car"}));
  using State = std::pair<RegionState, std::string>;
  // A state request needs no monitoring: "other" was never monitored and still gets an answer.
  EXPECT_EQ(delegate_->states,
            (std::vector<State>{{kRegionStateInside, "car"}, {kRegionStateUnknown, "other"}}));

  // A delegate that is gone hears nothing; nothing breaks.
  manager->RequestState(Region("car"));
  // The state answer is already posted, but the manager holds the delegate weakly, so running the
  // queue drops the callback.
  delegate_.reset();
  env_.RunUntilIdle();
}

TEST_F(LocationTest, DeviceAuthorizationComesFromTheProfileAndIsAskedOnce) {
  auto services = std::make_shared<DeviceLocationServices>();
  // With no profile written, the permission is not determined, so the request below goes on to
  // read the owner's answer.
  EXPECT_EQ(services->CurrentAuthorizationStatus(), kNotDetermined);
  ASSERT_TRUE(application::WriteDeviceProfile({{"permission_answers", {{"location", 3}}}}));

  std::shared_ptr<LocationManager> manager = services->CreateManager();
  manager->SetDelegate(delegate_);
  manager->RequestAlwaysAuthorization();
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_->statuses, std::vector<AuthorizationStatus>{kAuthorizedAlways});
  // The answer also becomes the current status, which is why the next request is ignored.
  EXPECT_EQ(services->CurrentAuthorizationStatus(), kAuthorizedAlways);

  manager->RequestWhenInUseAuthorization();  // determined: nothing happens
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_->statuses.size(), 1u);
}

TEST_F(LocationTest, DeviceLocationServicesSwitchFromTheProfile) {
  auto services = std::make_shared<DeviceLocationServices>();
  EXPECT_TRUE(services->LocationServicesEnabled());  // no profile: on
  ASSERT_TRUE(application::WriteDeviceProfile({{"location_services_enabled", false}}));
  // The same object reports the new value, so the switch is read from the profile on each call,
  // not fixed at construction.
  EXPECT_FALSE(services->LocationServicesEnabled());
  ASSERT_TRUE(application::WriteDeviceProfile({{"location_services_enabled", true}}));
  EXPECT_TRUE(services->LocationServicesEnabled());
}

TEST_F(LocationTest, DeviceGeocoderAnswersExactlyOnce) {
  ASSERT_TRUE(application::WriteDeviceProfile(
      {{"placemarks",
        Json::array({"not an object",
                     {{"latitude", 52.5200}, {"longitude", 13.4050}, {"locality", "Berlin"}},
                     {{"latitude", 52.5205}, {"longitude", 13.4051}, {"thoroughfare", "Unter"}},
                     {{"latitude", "52"}, {"longitude", 13.4}}})}}));
  DeviceLocationServices services;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Tolerance is 0.01 degrees. (52.5201, 13.4050) is 0.0001 from Berlin. (52.5204, 13.4051) is
  // within tolerance of both entries but nearer Unter (0.0001 against 0.0004), and exactly one
  // comes back. 52.5400 is 0.02 from both, so there are no placemarks and no error. 91, −180.5 and
  // NaN are invalid and yield an error.
  struct Case {
    Coordinate coordinate;
    const char* expected;  // a placemark's locality or thoroughfare; "" none; nullptr error
  } cases[] = {
      {{52.5201, 13.4050}, "Berlin"}, {{52.5204, 13.4051}, "Unter"},
      {{52.5400, 13.4050}, ""},       {{91, 0}, nullptr},
      {{0, -180.5}, nullptr},         {{nan, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.coordinate.latitude) + "," +
                 std::to_string(c.coordinate.longitude));
    GeocodeResult result = Geocode(services, c.coordinate);
    EXPECT_EQ(result.calls, 1);
    if (c.expected == nullptr) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->code, kErrorGeocodeFoundNoResult);
      EXPECT_TRUE(result.placemarks.empty());
      continue;
    }
    EXPECT_FALSE(result.error);
    if (*c.expected == '\0') {
      EXPECT_TRUE(result.placemarks.empty());
      continue;
    }
    ASSERT_EQ(result.placemarks.size(), 1u);
    const Placemark& placemark = result.placemarks[0];
    // Berlin's entry has only a locality and Unter's only a thoroughfare, so this picks whichever
    // one the returned placemark carries.
    EXPECT_EQ(placemark.locality.value_or(placemark.thoroughfare.value_or("")), c.expected);
  }
}

TEST_F(LocationTest, FakeGeocoderErrorComesAlone) {
  ScopedFakeLocationServices services;
  Placemark placemark;
  placemark.country = "Norway";
  // The first answer carries both a placemark and an error; the completion gets the error alone.
  services->QueueGeocodeAnswer({{placemark}, Error{kErrorNetwork, "offline"}});
  services->QueueGeocodeAnswer({{placemark}, std::nullopt});

  GeocodeResult failed = Geocode(services.fake(), {1, 2});
  EXPECT_EQ(failed.calls, 1);
  EXPECT_TRUE(failed.placemarks.empty());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, kErrorNetwork);

  GeocodeResult found = Geocode(services.fake(), {3, 4});
  ASSERT_EQ(found.placemarks.size(), 1u);
  EXPECT_EQ(found.placemarks[0].country, "Norway");

  // The queue is empty by now, yet the request is still answered and counted, giving three
  // requests.
  EXPECT_TRUE(Geocode(services.fake(), {5, 6}).placemarks.empty());
  EXPECT_EQ(services->geocode_requests().size(), 3u);
}

TEST(DistanceTest, GreatCircleMetresOnThePlatformSphere) {
  // With this radius, one degree of arc is 6378137 × π / 180 ≈ 111319.49 m, the unit of every
  // expected distance.
  const double kDegree = kEarthRadiusMetres * 3.14159265358979323846 / 180.0;  // 111319.49 m
  struct Case {
    const char* name;
    Coordinate from, to;
    double metres;
  } const kCases[] = {
      {"same place", {59.91, 10.75}, {59.91, 10.75}, 0},
      {"a degree along a meridian", {10, 20}, {11, 20}, kDegree},
      {"a degree along the equator", {0, -0.5}, {0, 0.5}, kDegree},
      {"across the date line", {0, 179.5}, {0, -179.5}, kDegree},
      {"pole to pole", {90, 0}, {-90, 0}, 180 * kDegree},
      {"antipodes", {0, 0}, {0, 180}, 180 * kDegree},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case is checked in both directions, so the distance must be symmetric. The date-line
    // case is 1 degree, not 359; the antipodes are 180 × kDegree ≈ 20037508.34 m.
    EXPECT_NEAR(DistanceBetween(c.from, c.to), c.metres, 1e-6);
    EXPECT_NEAR(DistanceBetween(c.to, c.from), c.metres, 1e-6);
  }
}

TEST(DistanceTest, InvalidCoordinatesHaveNoDistance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (Coordinate bad :
       {Coordinate{90.5, 0}, Coordinate{0, -180.5}, Coordinate{nan, 0}, Coordinate{0, inf}}) {
    EXPECT_FALSE(IsValidCoordinate(bad));
    // An invalid coordinate in either argument makes the distance NaN.
    EXPECT_TRUE(std::isnan(DistanceBetween(bad, {0, 0})));
    EXPECT_TRUE(std::isnan(DistanceBetween({0, 0}, bad)));
  }
  // The bounds are inclusive: latitude −90 and longitude 180 are valid.
  EXPECT_TRUE(IsValidCoordinate({-90, 180}));
}

}  // namespace
}  // namespace platform::location
