/*
 * Checks that motion events reach the receiver later, on the main queue, and that device-motion
 * samples reach only started managers and none after a stop. The manual-time environment runs
 * queued work only in RunUntilIdle.
 */
#include "platform/application/motion.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/manual_time.h"

namespace platform::application {
namespace {

class MotionTest : public ::testing::Test {
 protected:
  // Clears the process-wide receiver, whose lambda captures test locals, so it cannot outlive the
  // test.
  ~MotionTest() override { SetMotionEventReceiver(nullptr); }
  dispatch::ManualTimeEnvironment env_;
};

TEST_F(MotionTest, MotionEventsReachTheReceiverOnTheMainQueue) {
  std::vector<std::pair<MotionPhase, int>> seen;
  SetMotionEventReceiver([&](MotionPhase phase, const MotionEvent& event) {
    EXPECT_TRUE(dispatch::DispatchQueue::Main()->IsCurrent());
    seen.emplace_back(phase, event.subtype);
  });
  DeliverMotionEvent(MotionPhase::kBegan, kMotionSubtypeShake);
  // Subtypes other than shake pass through unchanged.
  DeliverMotionEvent(MotionPhase::kEnded, 7);
  EXPECT_TRUE(seen.empty()) << "delivered later, on the main queue";
  env_.RunUntilIdle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(MotionPhase::kBegan, 1));
  EXPECT_EQ(seen[1], std::make_pair(MotionPhase::kEnded, 7));

  SetMotionEventReceiver(nullptr);
  DeliverMotionEvent(MotionPhase::kBegan, 1);
  env_.RunUntilIdle();  // dropped, no crash
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(MotionTest, SamplesReachOnlyStartedManagersAndNoneAfterStop) {
  auto started = MotionManager::Create();
  // Never started, so ReportDeviceMotion skips it.
  auto idle = MotionManager::Create();
  started->SetDeviceMotionUpdateInterval(0.15);
  EXPECT_DOUBLE_EQ(started->device_motion_update_interval(), 0.15);
  std::vector<double> xs;
  started->StartDeviceMotionUpdates(
      dispatch::DispatchQueue::Main(),
      [&](const std::optional<DeviceMotion>& motion, const std::optional<std::string>&) {
        xs.push_back(motion ? motion->user_acceleration.x : -1);
      });
  EXPECT_TRUE(started->IsDeviceMotionActive());
  EXPECT_FALSE(idle->IsDeviceMotionActive());

  ReportDeviceMotion(DeviceMotion{{1.5, 0, 0}});
  // An update without a measurement reaches the handler as nullopt and is recorded as -1.
  ReportDeviceMotion(std::nullopt, std::string("sensor unavailable"));
  env_.RunUntilIdle();
  EXPECT_EQ(xs, (std::vector<double>{1.5, -1}));

  // A sample already on its way when the updates stop is dropped.
  ReportDeviceMotion(DeviceMotion{{2.5, 0, 0}});
  // Stop bumps the run, so the queued 2.5 sample fails its run check in Deliver.
  started->StopDeviceMotionUpdates();
  env_.RunUntilIdle();
  EXPECT_EQ(xs.size(), 2u);
  EXPECT_FALSE(started->IsDeviceMotionActive());
}

}  // namespace
}  // namespace platform::application
