/*
 * Checks that a new FeedbackLog holds no text or date value, and that its app identifier is JSON
 * null.
 */
#include "client/feedback_log.h"

#include <gtest/gtest.h>

namespace {

TEST(FeedbackLogTest, EveryFieldStartsEmpty) {
  FeedbackLog log;
  EXPECT_FALSE(log.reportID() || log.origin() || log.timestamp() || log.appVersion() ||
               log.buildNumber() || log.deviceType() || log.osName() || log.osVersion());
  EXPECT_TRUE(log.appUUID().is_null());
}

}  // namespace
