/*
 * Tests the location helper against fake location services and a manual-time dispatch environment,
 * where main-queue blocks run only when env_.RunUntilIdle() is called. Each test gets a fresh
 * helper made as a shared_ptr, so its shared_from_this works. Each test also gets its own fake
 * services, through which it sets the authorization status, answers prompts, queues geocoder
 * results and inspects the managers made. The cases cover heading sectors, region-state names,
 * immediate and deferred permission answers, beacon settings made before the manager, the choice
 * of geocoding handler and the delegate log lines.
 */
#include "client/location_services_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/manual_time.h"
#include "platform/foundation/log.h"
#include "platform/location/fake_location_services.h"

namespace {

using platform::location::BeaconRegion;
using LocationError = platform::location::Error;
using platform::location::LocationManagerDelegate;
using platform::location::Placemark;

class LocationServicesHelperTest : public testing::Test {
 protected:
  // Appends each answer to `answers`.
  std::function<void(int32_t)> Recorder(std::vector<int32_t>* answers) {
    // The capture is the pointer itself, so the vector must outlive every answer.
    return [answers](int32_t status) { answers->push_back(status); };
  }

  // Queued blocks wait here until RunUntilIdle, letting tests check state both before and after
  // the main queue runs.
  platform::dispatch::ManualTimeEnvironment env_;
  platform::location::ScopedFakeLocationServices services_;
  // Made directly rather than through sharedInstance, so each test starts with no manager and no
  // waiting callback.
  std::shared_ptr<LocationServicesHelper> helper_ = std::make_shared<LocationServicesHelper>();
};

TEST_F(LocationServicesHelperTest, HeadingTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases sit on both sides of each sector edge. 360 and 720 show that values past a full turn
  // still give N, and -0.1 and NaN give nullopt.
  struct Case {
    double heading;
    std::optional<std::string> expected;
  } cases[] = {
      {0, "N"},
      {22.4999, "N"},
      {22.5, "NE"},
      {67.4999, "NE"},
      {67.5, "E"},
      {112.5, "SE"},
      {157.5, "S"},
      {202.5, "SW"},
      {247.5, "W"},
      {292.5, "NW"},
      {337.4999, "NW"},
      {337.5, "N"},
      {359.9, "N"},
      {360, "N"},
      {720, "N"},
      {-0.1, std::nullopt},
      {nan, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    EXPECT_EQ(LocationServicesHelper::headingStringForHeading(c.heading), c.expected);
  }
}

TEST_F(LocationServicesHelperTest, RegionStateNames) {
  // 3 and -1 lie outside the three named states and get the fallback.
  struct Case {
    platform::location::RegionState state;
    const char* expected;
  } cases[] = {{0, "CLRegionStateUnknown"},
               {1, "CLRegionStateInside"},
               {2, "CLRegionStateOutside"},
               {3, "UNKNOWN STATE"},
               {-1, "UNKNOWN STATE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(helper_->regionStateName(c.state), c.expected);
  }
}

TEST_F(LocationServicesHelperTest, DeterminedStatusIsPassedThroughAtOnceWithoutAPrompt) {
  // Statuses 1 through 4 are all determined, so each is answered during the call, on the calling
  // thread.
  for (int32_t status = 1; status <= 4; ++status) {
    SCOPED_TRACE(status);
    services_->SetAuthorizationStatus(status);
    EXPECT_EQ(LocationServicesHelper::locationServicesPermissionStatus(), status);
    std::vector<int32_t> answers;
    std::thread::id answered_on;
    helper_->requestLocationServicesPermission(true, [&](int32_t answer) {
      answers.push_back(answer);
      answered_on = std::this_thread::get_id();
    });
    EXPECT_EQ(answers, std::vector<int32_t>{status}) << "before the call returns";
    EXPECT_EQ(answered_on, std::this_thread::get_id());
  }
  // Running the queue afterwards shows that no prompt was queued either.
  env_.RunUntilIdle();
  EXPECT_TRUE(services_->authorization_requests().empty());
}

TEST_F(LocationServicesHelperTest, EveryWaitingRequestIsAnsweredOnce) {
  helper_->createLocationManager();
  std::vector<int32_t> first;
  std::vector<int32_t> second;
  // Two requests before the queue runs. Each queued block sends its own prompt (always, then
  // when-in-use), and the second callback joins the first.
  helper_->requestLocationServicesPermission(true, Recorder(&first));
  helper_->requestLocationServicesPermission(false, Recorder(&second));
  env_.RunUntilIdle();
  EXPECT_EQ(services_->authorization_requests(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(first.empty());

  // A status of 0 is no answer: both keep waiting.
  services_->AnswerAuthorizationRequest(0);
  env_.RunUntilIdle();
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());

  // The determined answer reaches both callbacks once each, and the stored callback is cleared.
  services_->AnswerAuthorizationRequest(4);
  env_.RunUntilIdle();
  EXPECT_EQ(first, std::vector<int32_t>{4});
  EXPECT_EQ(second, std::vector<int32_t>{4});
  EXPECT_FALSE(helper_->locationServicesAuthorizationCallback());

  services_->AnswerAuthorizationRequest(2);  // a later change reaches nobody
  env_.RunUntilIdle();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(LocationServicesHelperTest, AnswerArrivingBeforeTheQueuedRequestIsGivenAtOnce) {
  helper_->createLocationManager();
  std::vector<int32_t> answers;
  helper_->requestLocationServicesPermission(false, Recorder(&answers));
  // The status changes between the call and the queued block. The block sees it and answers
  // without prompting.
  services_->SetAuthorizationStatus(2);  // decided elsewhere before the main queue ran
  env_.RunUntilIdle();
  EXPECT_EQ(answers, std::vector<int32_t>{2});
  EXPECT_TRUE(services_->authorization_requests().empty());
}

TEST_F(LocationServicesHelperTest, BeaconSettingBeforeTheManagerExistsHoldsForIt) {
  helper_->createLocationManager();
  // Set before the queue has run, so the value is kept and applied when the manager is made.
  helper_->triggerBeaconListening(true);
  EXPECT_FALSE(helper_->locationManager()) << "made on the main queue";

  env_.RunUntilIdle();
  auto manager = helper_->locationManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(services_->managers().size(), 1u);
  EXPECT_TRUE(manager->allows_background_location_updates());
  EXPECT_FALSE(manager->pauses_location_updates_automatically());

  // With the manager in place, the setting applies at once, with no queue run needed.
  helper_->triggerBeaconListening(false);
  EXPECT_FALSE(manager->allows_background_location_updates());
  EXPECT_TRUE(manager->pauses_location_updates_automatically());

  helper_->createLocationManager();  // still the one manager
  env_.RunUntilIdle();
  EXPECT_EQ(helper_->locationManager(), manager);
  EXPECT_EQ(services_->managers().size(), 1u);
}

TEST_F(LocationServicesHelperTest, ReverseGeocodingRunsExactlyOneHandler) {
  Placemark first;
  first.locality = "Oslo";
  Placemark second;
  second.locality = "Bergen";
  struct Case {
    const char* name;
    platform::location::FakeLocationServices::GeocodeAnswer answer;
    const char* expected;  // the locality handed on; "" nullopt; nullptr the failure handler
  } cases[] = {
      {"first of two", {{first, second}, std::nullopt}, "Oslo"},
      {"none", {{}, std::nullopt}, ""},
      {"error", {{}, LocationError{platform::location::kErrorNetwork, "offline"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues one geocoder answer, which the next call consumes.
    services_->QueueGeocodeAnswer(c.answer);
    int completions = 0;
    int failures = 0;
    std::optional<Placemark> placemark;
    LocationServicesHelper::retrievePlacemarkForCoordinate(
        {59.9, 10.7},
        [&](const std::optional<Placemark>& found) {
          ++completions;
          placemark = found;
        },
        [&](const LocationError& error) {
          ++failures;
          EXPECT_EQ(error.code, platform::location::kErrorNetwork);
        });
    // The handlers run only once the queue runs.
    env_.RunUntilIdle();
    if (c.expected == nullptr) {
      EXPECT_EQ(failures, 1);
      EXPECT_EQ(completions, 0);
      continue;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(completions, 1);
    // An empty expected string marks the nullopt case.
    if (*c.expected == '\0') {
      EXPECT_FALSE(placemark);
    } else {
      ASSERT_TRUE(placemark);
      EXPECT_EQ(placemark->locality, c.expected);
    }
  }
}

TEST_F(LocationServicesHelperTest, DelegateCallbacksOnlyLog) {
  helper_->createLocationManager();
  env_.RunUntilIdle();
  auto manager = helper_->locationManager();
  ASSERT_TRUE(manager);
  // Region and error strings come from the same Description() calls the helper logs, so the
  // expected lines match exactly.
  BeaconRegion region = *BeaconRegion::Make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 1, 2, "car");
  const std::string r = region.Description();
  const LocationError error{platform::location::kErrorRegionMonitoringFailure, "too many regions"};
  const std::string e = error.Description();
  struct Case {
    std::function<void(LocationManagerDelegate&)> callback;
    std::string line;
  } cases[] = {
      {[&](auto& d) { d.DidRangeBeacons(std::vector<platform::location::Beacon>(3), region); },
       "[LOCATION SERVICES] beacons in range: 3"},
      {[&](auto& d) { d.RangingBeaconsDidFail(region, error); },
       "[LOCATION SERVICES] rangingBeaconsDidFailForRegion " + r + " error: " + e},
      {[&](auto& d) { d.DidEnterRegion(region); }, "[LOCATION SERVICES] didEnterRegion " + r},
      {[&](auto& d) { d.DidExitRegion(region); }, "[LOCATION SERVICES] didExitRegion " + r},
      {[&](auto& d) { d.DidDetermineState(1, region); },
       "[LOCATION SERVICES] didDetermineState: CLRegionStateInside for region " + r},
      {[&](auto& d) { d.DidStartMonitoring(region); },
       "[LOCATION SERVICES] didStartMonitoringForRegion " + r},
      {[&](auto& d) { d.MonitoringDidFail(region, error); },
       "[LOCATION SERVICES] monitoringDidFaiForRegion " + r + " error: " + e},
      {[&](auto& d) { d.DidFail(error); }, "[LOCATION SERVICES] didFailWithError " + e},
      {[&](auto& d) { d.DidFinishDeferredUpdates(std::nullopt); },
       "[LOCATION SERVICES] didFinishDeferredUpdatesWithError (null)"},
      {[&](auto& d) { d.DidPauseLocationUpdates(); },
       "[LOCATION SERVICES] locationManagerDidPauseLocationUpdates"},
      {[&](auto& d) { d.DidResumeLocationUpdates(); },
       "[LOCATION SERVICES] locationManagerDidResumeLocationUpdates"},
  };
  // Each callback is posted through the manager to its delegate, the helper, and must produce
  // exactly one matching line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    platform::foundation::LogCapture log;
    manager->PostToDelegate(c.callback);
    env_.RunUntilIdle();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
  // None of the log-only callbacks leaves a waiting permission callback.
  EXPECT_FALSE(helper_->locationServicesAuthorizationCallback());
}

}  // namespace
