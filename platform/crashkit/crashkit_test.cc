#include "platform/crashkit/crashkit.h"

#include <gtest/gtest.h>

#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

namespace platform::crashkit {
namespace {

TEST(CrashKitTest, BreadcrumbsAndErrorsReachCaptureAndLogFile) {
  foundation::ScopedTempHome home;
  Start();
  Capture capture;
  Log("-[BLELogic connectionEstablished]", 42, "Connected");
  CRASHKIT_LOG("from macro");
  RecordError("DADOD Logic - Failed to generate key pair", 3, {{"reason", "x"}});
  SetUserName("user-1");

  ASSERT_EQ(capture.Breadcrumbs().size(), 2u);
  EXPECT_EQ(capture.Breadcrumbs()[0], "-[BLELogic connectionEstablished] line 42 $ Connected");
  EXPECT_TRUE(capture.HasBreadcrumbContaining("TestBody line "));
  ASSERT_EQ(capture.Errors().size(), 1u);
  EXPECT_EQ(capture.Errors()[0].domain, "DADOD Logic - Failed to generate key pair");
  EXPECT_EQ(capture.Errors()[0].code, 3);
  EXPECT_EQ(capture.user_name(), "user-1");

  auto text = foundation::ReadFile(foundation::LibraryDirectory("Logs") / "crashkit.jsonl");
  ASSERT_TRUE(text.has_value());
  size_t lines = 0;
  for (size_t pos = 0; (pos = text->find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 4u);
  EXPECT_NE(text->find("line 42 $ Connected"), std::string::npos);
}

}  // namespace
}  // namespace platform::crashkit
