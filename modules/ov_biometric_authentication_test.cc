/*
 * Tests the OVBiometricAuthentication script module through a module harness over a fake
 * authenticator. Each test sets the fake's queued answer or capability, invokes an exported method
 * by name, drains the manual-time queues and compares the resolved "result" code. The fixture also
 * records the requests the module makes of the authenticator. At teardown it reports every fault
 * the settlement watch collected.
 */
#include "modules/ov_biometric_authentication.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/biometrics/biometrics.h"
#include "platform/biometrics/biometrics_testing.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"

namespace {

using platform::bridge::ModuleRegistry;
using platform::bridge::testing::ModuleHarness;
using platform::bridge::testing::ResolvedValue;
using platform::foundation::Json;
namespace biometrics = platform::biometrics;

constexpr const char* kBiometricModule = "OVBiometricAuthentication";

class OVBiometricAuthenticationTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // Draining first lets answers still waiting in the queues settle before the faults are read.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  OVBiometricAuthenticationTest() {
    ModuleRegistry registry;
    // The registry holds only this module, under kBiometricModule, which is the name Result
    // invokes.
    registry.Add<OVBiometricAuthentication>(kBiometricModule);
    harness_.emplace(registry);
  }

  std::string Result(const char* method, const Json& args = Json::array()) {
    ModuleHarness::Call call = harness_->Invoke(kBiometricModule, method, args);
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    env_.RunUntilIdle();
    std::optional<Json> value = ResolvedValue(call.answers->Take());
    // The sentinel never equals a result code, so an answer without a text "result" fails the
    // caller's EXPECT_EQ and shows a readable value.
    if (!value || !(*value)["result"].is_string()) return "no single resolve";
    return (*value)["result"].get<std::string>();
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  std::shared_ptr<biometrics::FakeAuthenticator> authenticator_ =
      std::make_shared<biometrics::FakeAuthenticator>();
  // Declared after authenticator_ so it is built from an initialised pointer, since members
  // initialise in declaration order.
  biometrics::ScopedAuthenticator scope_{authenticator_};
  std::optional<ModuleHarness> harness_;
};

TEST_F(OVBiometricAuthenticationTest, EachEvaluationOutcomeHasItsCode) {
  struct Case {
    biometrics::Status status;
    const char* result;
  } const kCases[] = {
      {biometrics::kSuccess, "BIOMETRICS_ERROR_NO_ERROR"},
      {biometrics::kAuthenticationFailed, "BIOMETRICS_ERROR_AUTHENTICATION_FAILED"},
      {biometrics::kUserCancel, "BIOMETRICS_ERROR_USER_CANCELLED"},
      {biometrics::kUserFallback, "BIOMETRICS_ERROR_USER_SELECTED_FALLBACK"},
      {biometrics::kSystemCancel, "BIOMETRICS_ERROR_SYSTEM_CANCELLED"},
      {biometrics::kPasscodeNotSet, "BIOMETRICS_ERROR_NO_PASSCODE_SET"},
      {biometrics::kBiometryNotAvailable, "BIOMETRICS_ERROR_BIOMETRICS_NOT_AVAILABLE"},
      {biometrics::kBiometryNotEnrolled, "BIOMETRICS_ERROR_NO_FINGERS_ENROLLED"},
      {biometrics::kBiometryLockout, "BIOMETRICS_ERROR_UNKNOWN_ERROR"},
      {biometrics::kAppCancel, "BIOMETRICS_ERROR_UNKNOWN_ERROR"},
      {-42, "BIOMETRICS_ERROR_UNKNOWN_ERROR"},
  };
  // One answer is queued per evaluation call. kBiometryLockout, kAppCancel and the unlisted -42
  // all fall to the unknown-error code.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    authenticator_->QueueAnswer(c.status);
    EXPECT_EQ(Result("requestBiometricAuthentication", {"Unlock your car", "Use passcode"}),
              c.result);
  }
  // A failure that carries no error status also maps to the unknown-error code.
  EXPECT_EQ(OVBiometricAuthentication::BiometricResultCode(false, std::nullopt),
            std::string("BIOMETRICS_ERROR_UNKNOWN_ERROR"))
      << "a failure without an error";

  // One request per case shows that every call reached the authenticator. The first request
  // carries the two arguments as reason and fallback title.
  ASSERT_EQ(authenticator_->requests().size(), std::size(kCases));
  EXPECT_EQ(authenticator_->requests()[0].reason, "Unlock your car");
  EXPECT_EQ(authenticator_->requests()[0].fallback_title, "Use passcode");
  // A null fallback argument reaches the authenticator as an empty title.
  Result("requestBiometricAuthentication", {"Unlock", nullptr});
  EXPECT_EQ(authenticator_->requests().back().fallback_title, "");
}

TEST_F(OVBiometricAuthenticationTest, DeviceSupport) {
  EXPECT_EQ(Result("checkDeviceSupportForBiometricAuthentication"), "BIOMETRICS_ERROR_NO_ERROR");
  // An unenrolled device reports no device support here, whereas the same status during an
  // evaluation maps to BIOMETRICS_ERROR_NO_FINGERS_ENROLLED.
  authenticator_->SetCanEvaluate(biometrics::kBiometryNotEnrolled);
  EXPECT_EQ(Result("checkDeviceSupportForBiometricAuthentication"),
            "BIOMETRICS_ERROR_NO_DEVICE_SUPPORT");
}

}  // namespace
