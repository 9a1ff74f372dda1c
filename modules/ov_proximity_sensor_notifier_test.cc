/*
 * Tests the proximity module through a harness bridge under manual time with a fake sensor. Each
 * helper either invokes the promise method or reports a sensor state from another thread, then
 * drains the queues, so resolve lines and device events can be taken and compared right away. The
 * cases cover events while monitoring, the deferred switch-off while near, its cancellation by a
 * later enable, a device without the sensor, and resolving on the main queue.
 */
#include "modules/ov_proximity_sensor_notifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/application/application_testing.h"
#include "platform/application/proximity.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"

namespace {

using platform::bridge::ModuleRegistry;
using platform::bridge::testing::ModuleHarness;
using platform::foundation::Json;
using Lines = std::vector<std::string>;

constexpr const char* kProximityModule = "OVProximitySensorNotifier";

class OVProximitySensorNotifierTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // The queues are drained first so a promise still queued can settle before the recorded faults
    // are read.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  // The harness is built in the body, after the environment, watch and fake sensor members exist,
  // because it needs the registry filled in first.
  OVProximitySensorNotifierTest() {
    ModuleRegistry registry;
    registry.Add<OVProximitySensorNotifier>(kProximityModule);
    harness_.emplace(registry);
  }

  // Takes Json rather than bool, so a test can pass 1 and still expect monitoring to be switched
  // on.
  Lines SetEnabled(const Json& should_enable) {
    ModuleHarness::Call call = harness_->Invoke(
        kProximityModule, "setProximitySensorMonitoringEnabled", Json::array({should_enable}));
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    // Draining runs the module's main-queue block, so the answer has resolved before it is taken.
    env_.RunUntilIdle();
    return call.answers->Take();
  }
  // The sensor reports from a thread of its own.
  void Report(bool near) {
    // The report comes from its own thread, as a device's would; joining and then draining lets
    // the notification be handled on the main queue before events are read.
    std::thread device([&] { sensor_->ReportProximityState(near); });
    device.join();
    env_.RunUntilIdle();
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::application::ScopedFakeProximitySensor sensor_;
  std::optional<ModuleHarness> harness_;
};

TEST_F(OVProximitySensorNotifierTest, ChangesAreSentAsEventsWhileMonitoring) {
  EXPECT_EQ(SetEnabled(1), Lines{"resolve {\"result\":true}"});
  EXPECT_TRUE(sensor_->proximity_monitoring_enabled());
  Report(true);
  Report(false);
  EXPECT_EQ(harness_->events().Take(),
            (Lines{"event proximitySensorStateChanged {\"near\":true}",
                   "event proximitySensorStateChanged {\"near\":false}"}));

  // After a switch-off while nothing is near, monitoring is really off, so a later near report
  // must produce no event.
  EXPECT_EQ(SetEnabled(false), Lines{"resolve {\"result\":true}"});
  EXPECT_FALSE(sensor_->proximity_monitoring_enabled());
  Report(true);
  EXPECT_TRUE(harness_->events().Take().empty());
}

TEST_F(OVProximitySensorNotifierTest, DisablingWhileNearWaitsForTheNextChangeAndReportsNothing) {
  SetEnabled(true);
  Report(true);
  // Drops the near event so that the next Take shows only what the switch-off produced.
  harness_->events().Take();

  EXPECT_EQ(SetEnabled(false), Lines{"resolve {\"result\":true}"});
  EXPECT_TRUE(sensor_->proximity_monitoring_enabled()) << "stays on while near";
  Report(false);
  EXPECT_FALSE(sensor_->proximity_monitoring_enabled()) << "the change switched it off";
  EXPECT_TRUE(harness_->events().Take().empty()) << "and was not reported";
  auto module = harness_->module<OVProximitySensorNotifier>(kProximityModule);
  ASSERT_NE(module, nullptr);
  // The flag is cleared once the deferred switch-off has run, so the next change is reported
  // normally.
  EXPECT_FALSE(module->waitingToDisableMonitoring());
}

TEST_F(OVProximitySensorNotifierTest, EnablingAgainCancelsAWaitingSwitchOff) {
  SetEnabled(true);
  Report(true);
  harness_->events().Take();
  SetEnabled(false);  // waits
  // Enabling clears the waiting flag, so the far report that follows is sent as an ordinary event
  // and monitoring stays on.
  EXPECT_EQ(SetEnabled(true), Lines{"resolve {\"result\":true}"});
  Report(false);
  EXPECT_TRUE(sensor_->proximity_monitoring_enabled()) << "the later request holds";
  EXPECT_EQ(harness_->events().Take(), Lines{"event proximitySensorStateChanged {\"near\":false}"});
}

TEST_F(OVProximitySensorNotifierTest, ADeviceWithoutTheSensorCannotEnableIt) {
  sensor_->SetHasSensor(false);
  // Enabling reads back false because monitoring stays off; disabling then resolves true because
  // monitoring already matches the request.
  EXPECT_EQ(SetEnabled(true), Lines{"resolve {\"result\":false}"});
  EXPECT_EQ(SetEnabled(false), Lines{"resolve {\"result\":true}"});
}

TEST_F(OVProximitySensorNotifierTest, RequestsRunAndResolveOnTheMainQueue) {
  std::vector<bool> on_main;
  platform::bridge::Replies replies;
  replies.resolve = [&](const Json&) {
    on_main.push_back(platform::dispatch::DispatchQueue::Main()->IsCurrent());
  };
  // Both requests are queued before anything runs, so both blocks execute during the single drain;
  // the resolver records whether each one ran on the main queue.
  for (bool enable : {true, false}) {
    ASSERT_TRUE(
        harness_->bridge()
            .Invoke(kProximityModule, "setProximitySensorMonitoringEnabled", {enable}, replies)
            .ok());
  }
  env_.RunUntilIdle();
  EXPECT_EQ(on_main, (std::vector<bool>{true, true}));
}

}  // namespace
