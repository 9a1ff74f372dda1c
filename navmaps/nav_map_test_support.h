#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/bridge/testing.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"

// What every map test stands on: the manual clock and a temporary home. At its end the test runs
// what the queues still hold and checks that everything settled: no bridge defect was logged and
// every completion made meanwhile was called.
class SettledMapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }
  // Views are touched on the main queue only.
  static void OnMain(const std::function<void()>& block) {
    platform::dispatch::DispatchQueue::Main()->Sync(block);
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::foundation::ScopedTempHome home_;
  platform::bridge::testing::SettlementWatch settlement_;
};
