/*
 * Tests the device authenticator's answer for each profile shape, and the fake authenticator's
 * queued and default answers along with its request log. It also tests that a scoped install
 * restores the authenticator that was there before.
 */
#include "platform/biometrics/biometrics.h"

#include <gtest/gtest.h>

#include "platform/biometrics/biometrics_testing.h"
#include "platform/foundation/file.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

namespace platform::biometrics {
namespace {

class DeviceProfileTest : public ::testing::Test {
 protected:
  // Writes the profile under the temporary home's Library/Preferences, the path the device
  // authenticator reads, creating the folder first.
  void WriteProfile(std::string_view text) {
    auto dir = foundation::LibraryDirectory("Preferences");
    ASSERT_TRUE(foundation::EnsureDirectory(dir));
    ASSERT_TRUE(foundation::WriteFileAtomically(dir / "device_profile.json", text));
  }

  foundation::ScopedTempHome home_;
  DeviceAuthenticator device_;
};

TEST_F(DeviceProfileTest, WithoutProfileNothingIsAvailable) {
  EXPECT_EQ(device_.CanEvaluate(), kBiometryNotAvailable);
  EXPECT_EQ(device_.Evaluate("Unlock", ""), kBiometryNotAvailable);
}

TEST_F(DeviceProfileTest, ProfileDecidesTheAnswer) {
  struct Case {
    const char* profile;
    Status status;
  } cases[] = {
      {R"({"biometry": "available"})", kSuccess},
      {R"({"biometry": "not_enrolled"})", kBiometryNotEnrolled},
      {R"({"biometry": "passcode_not_set"})", kPasscodeNotSet},
      {R"({"biometry": "lockout"})", kBiometryLockout},
      {R"({"biometry": "not_available"})", kBiometryNotAvailable},
      {R"({"biometry": "retina"})", kBiometryNotAvailable},
      {R"({"biometry": true})", kBiometryNotAvailable},
      {R"({"other": "available"})", kBiometryNotAvailable},
      {R"(["available"])", kBiometryNotAvailable},
      {R"({"biometry": "avail)", kBiometryNotAvailable},
  };
  // Each case rewrites the profile file, and both calls must agree, since Evaluate reads the file
  // afresh just as CanEvaluate does. A non-string value, another key, a top-level array or
  // truncated text all give not available.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    WriteProfile(c.profile);
    EXPECT_EQ(device_.CanEvaluate(), c.status);
    EXPECT_EQ(device_.Evaluate("Unlock", "Use passcode"), c.status);
  }
}

TEST(FakeAuthenticatorTest, AnswersInOrderThenDefaultAndRecordsRequests) {
  FakeAuthenticator fake;
  // Queued answers are used first, in order; once they run out, the default answer is given.
  fake.QueueAnswer(kUserCancel);
  fake.QueueAnswer(kAuthenticationFailed);
  fake.SetDefaultAnswer(kSystemCancel);
  EXPECT_EQ(fake.Evaluate("first", "fallback"), kUserCancel);
  EXPECT_EQ(fake.Evaluate("second", ""), kAuthenticationFailed);
  EXPECT_EQ(fake.Evaluate("third", ""), kSystemCancel);
  // Every Evaluate call is recorded, including the one answered by the default.
  ASSERT_EQ(fake.evaluation_count(), 3u);
  EXPECT_EQ(fake.requests()[0].reason, "first");
  EXPECT_EQ(fake.requests()[0].fallback_title, "fallback");
  fake.SetCanEvaluate(kBiometryNotEnrolled);
  EXPECT_EQ(fake.CanEvaluate(), kBiometryNotEnrolled);
}

TEST(CurrentAuthenticatorTest, ScopesInstallAndRestore) {
  auto device = CurrentAuthenticator();
  auto fake = std::make_shared<FakeAuthenticator>();
  {
    ScopedAuthenticator scope(fake);
    // Compared by pointer: the scope installs the very object passed in.
    EXPECT_EQ(CurrentAuthenticator(), fake);
  }
  // The slot keeps the device authenticator, so the same instance comes back after the scope
  // restores it.
  EXPECT_EQ(CurrentAuthenticator(), device);
}

}  // namespace
}  // namespace platform::biometrics
