/*
 * Checks that the environment's destructor turns a bridge defect line into a nonfatal failure
 * carrying that line, and lets other bridge lines pass.
 */
#include "ble/testing/phone_key_test_environment.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/foundation/log.h"

namespace {

TEST(PhoneKeyTestEnvironmentTest, ABridgeDefectLoggedDuringTheTestFailsItAtTheEnd) {
  // The environment lives inside the block, so its destructor reports within the check.
  EXPECT_NONFATAL_FAILURE(
      {
        PhoneKeyTestEnvironment environment;
        platform::foundation::SystemLog("[bridge] defect: DADOD.getStatus: promise dropped");
      },
      "[bridge] defect: DADOD.getStatus: promise dropped");
}

TEST(PhoneKeyTestEnvironmentTest, OtherLogLinesPass) {
  PhoneKeyTestEnvironment environment;
  platform::foundation::SystemLog("[bridge] module DADOD ready");
  EXPECT_TRUE(environment.system_log.Contains("[bridge] module DADOD ready"));
}

}  // namespace
