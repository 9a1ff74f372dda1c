/*
 * Writes each status 0, 1 and 2 into a device profile under a temporary home, and expects the
 * helper to return that same value.
 */
#include "client/background_operations_helper.h"

#include <gtest/gtest.h>

#include "platform/application/device_profile.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

namespace {

TEST(BackgroundOperationsHelperTest, StatusIsTheDevicesUnchanged) {
  platform::foundation::ScopedTempHome home;
  for (int status = 0; status <= 2; ++status) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(platform::application::WriteDeviceProfile({{"background_refresh", status}}));
    EXPECT_EQ(BackgroundOperationsHelper::backgroundRefreshPermissionStatus(), status);
  }
}

}  // namespace
