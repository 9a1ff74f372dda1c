/*
 * Checks the helper against a fake authenticator installed for each test. Time is under manual
 * control, so work on the global queue runs only at RunUntilIdle.
 */
#include "client/biometric_authentication_helper.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/biometrics/biometrics_testing.h"
#include "platform/dispatch/manual_time.h"

namespace {

using platform::biometrics::FakeAuthenticator;
using platform::biometrics::Status;

class BiometricAuthenticationHelperTest : public testing::Test {
 protected:
  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<FakeAuthenticator> fake_ = std::make_shared<FakeAuthenticator>();
  platform::biometrics::ScopedAuthenticator scope_{fake_};
};

TEST_F(BiometricAuthenticationHelperTest, SupportIsTrueOnlyWhenAnEvaluationCanRun) {
  struct Case {
    Status can_evaluate;
    bool expected;
  } cases[] = {{platform::biometrics::kSuccess, true},
               {platform::biometrics::kBiometryNotEnrolled, false},
               {platform::biometrics::kBiometryNotAvailable, false},
               {platform::biometrics::kBiometryLockout, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.can_evaluate);
    // Only the CanEvaluate answer changes between cases: success maps to true and every failure
    // code maps to false.
    fake_->SetCanEvaluate(c.can_evaluate);
    EXPECT_EQ(BiometricAuthenticationHelper::deviceSupportsTouchID(), c.expected);
  }
}

TEST_F(BiometricAuthenticationHelperTest, PromptAnswersOnceWithThePlatformsCode) {
  struct Case {
    std::optional<std::string> fallback;
    Status answer;
    std::string expected_fallback;
  } cases[] = {{"Use passcode", platform::biometrics::kSuccess, "Use passcode"},
               {std::nullopt, platform::biometrics::kUserCancel, ""},
               {std::nullopt, platform::biometrics::kSystemCancel, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The fake answers the next evaluation with this status.
    fake_->QueueAnswer(c.answer);
    int calls = 0;
    bool success = false;
    std::optional<Status> error;
    BiometricAuthenticationHelper::requestTouchIDAuthentication(
        "Unlock your car", c.fallback, [&](bool ok, std::optional<Status> e) {
          ++calls;
          success = ok;
          error = e;
        });
    // The evaluation was posted to the global queue, so nothing is answered until the queue runs.
    env_.RunUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(success, c.answer == platform::biometrics::kSuccess);
    // A failure carries the fake's own status as the error; a success carries none.
    EXPECT_EQ(error, success ? std::nullopt : std::optional<Status>(c.answer));
    ASSERT_FALSE(fake_->requests().empty());
    EXPECT_EQ(fake_->requests().back().reason, "Unlock your car");
    // An absent fallback title reaches the authenticator as the empty string.
    EXPECT_EQ(fake_->requests().back().fallback_title, c.expected_fallback);
  }
}

}  // namespace
