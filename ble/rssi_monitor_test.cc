/*
 * Drives RssiMonitor under manual time. Read passes are counted in passes_, and active_ stands in
 * for the application's state.
 */
#include "ble/rssi_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::DispatchQueue;

class RssiMonitorTest : public ::testing::Test {
 protected:
  // Runs `task` on the owner's queue, where the monitor's state lives. The monitoring operations
  // hop there themselves.
  template <typename Task>
  void OnQueue(Task task) {
    queue_->Sync(task);
  }
  bool TimerRunning() {
    bool running = false;
    // timer_ may be read only on the main queue, so the check hops there.
    DispatchQueue::Main()->Sync([&] { running = monitor_->TimerRunning(); });
    return running;
  }

  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::Create("ble_cbcentral_queue");
  bool active_ = true;
  int passes_ = 0;
  std::shared_ptr<RssiMonitor> monitor_ = RssiMonitor::Create(
      queue_, [this] { return active_; }, [this] { ++passes_; });
};

TEST_F(RssiMonitorTest, PassesRunEverySecondWhileRequestedAndActive) {
  monitor_->startMonitoringRSSI();
  // With a 1 s interval, three seconds give three passes.
  env_.FastForwardBy(3s);
  EXPECT_EQ(passes_, 3);
  EXPECT_TRUE(TimerRunning());

  // A second start makes no second timer.
  monitor_->startMonitoringRSSI();
  // Two more seconds add two passes, giving 5 rather than 7, because the repeated start and the
  // check both find the timer already running.
  monitor_->checkRssiMonitoring();
  env_.FastForwardBy(2s);
  EXPECT_EQ(passes_, 5);

  monitor_->stopMonitoringRSSI();
  env_.FastForwardBy(5s);
  EXPECT_EQ(passes_, 5);
  EXPECT_FALSE(TimerRunning());
}

TEST_F(RssiMonitorTest, OnlyACheckNoticesThatTheApplicationBecameActive) {
  active_ = false;
  monitor_->startMonitoringRSSI();
  env_.FastForwardBy(3s);
  EXPECT_EQ(passes_, 0);

  active_ = true;
  // Changing active_ alone starts nothing; only checkRssiMonitoring reads it again.
  env_.FastForwardBy(3s);
  EXPECT_EQ(passes_, 0) << "a change of the application's state alone";
  monitor_->checkRssiMonitoring();
  env_.FastForwardBy(2s);
  EXPECT_EQ(passes_, 2);

  // Going inactive stops the timer at the next check, and the request stays.
  active_ = false;
  // The check stops the timer while requested_ stays set, so the next check with active_ true
  // restarts it, and one second then gives one more pass.
  monitor_->checkRssiMonitoring();
  env_.FastForwardBy(2s);
  EXPECT_EQ(passes_, 2);
  active_ = true;
  monitor_->checkRssiMonitoring();
  env_.FastForwardBy(1s);
  EXPECT_EQ(passes_, 3);
}

TEST_F(RssiMonitorTest, WithoutARequestAChecksStartsNothing) {
  // Without startMonitoringRSSI, requested_ is false, so the check only stops.
  monitor_->checkRssiMonitoring();
  env_.FastForwardBy(3s);
  EXPECT_EQ(passes_, 0);
  EXPECT_FALSE(TimerRunning());
}

TEST_F(RssiMonitorTest, ReadingsAreKeptPerEndpointUntilCleared) {
  // Record, Value and Clear check that they run on queue_, so the test runs them there.
  OnQueue([&] {
    EXPECT_EQ(monitor_->Value("A"), RssiMonitor::kNoRssi);
    monitor_->Record("A", -61);
    monitor_->Record("B", -70);
    monitor_->Record("A", -58);
    EXPECT_EQ(monitor_->Value("A"), -58);
    EXPECT_EQ(monitor_->Value("B"), -70);
    monitor_->Clear();
    EXPECT_EQ(monitor_->Value("A"), RssiMonitor::kNoRssi);
  });
}

TEST_F(RssiMonitorTest, TheTimerEndsWithTheMonitor) {
  monitor_->startMonitoringRSSI();
  env_.FastForwardBy(1s);
  ASSERT_EQ(passes_, 1);
  // Dropping the last reference destroys the monitor, whose destructor invalidates the timer, so
  // the count stays at 1.
  monitor_.reset();
  env_.FastForwardBy(3s);
  EXPECT_EQ(passes_, 1);
}

#ifndef NDEBUG
TEST_F(RssiMonitorTest, StateTouchedOffItsQueueStopsADebugBuild) {
  // The threadsafe style re-runs the test in a fresh process, as gtest advises when other threads
  // exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(monitor_->Record("A", -61), "RssiMonitor: touched off its queue");
}
#endif

}  // namespace
