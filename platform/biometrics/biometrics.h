#pragma once

#include <memory>
#include <string_view>

#include "platform/foundation/service_slot.h"

namespace platform::biometrics {

// An evaluation's answer: kSuccess or one of the platform's failure codes below.
using Status = int;
inline constexpr Status kSuccess = 0;
inline constexpr Status kAuthenticationFailed = -1;
inline constexpr Status kUserCancel = -2;
inline constexpr Status kUserFallback = -3;
inline constexpr Status kSystemCancel = -4;
inline constexpr Status kPasscodeNotSet = -5;
inline constexpr Status kBiometryNotAvailable = -6;
inline constexpr Status kBiometryNotEnrolled = -7;
inline constexpr Status kBiometryLockout = -8;
inline constexpr Status kAppCancel = -9;

// The device owner's biometric check (a fingerprint or a face).
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // kSuccess when an evaluation can run now, else why not.
  virtual Status CanEvaluate() = 0;
  // Asks the user, showing `reason`, with `fallback_title` on the fallback button (empty: the
  // platform's own); returns when answered. Callable from any thread.
  virtual Status Evaluate(std::string_view reason, std::string_view fallback_title) = 0;
};

// The Linux device: there is no sensor, so the device profile in the home directory,
// Library/Preferences/device_profile.json, says what the device offers through its "biometry"
// entry: "available" (every evaluation succeeds), "not_enrolled", "passcode_not_set",
// "lockout" or "not_available". Without the file, or with anything else in it: "not_available".
// The file is read at each call.
class DeviceAuthenticator : public Authenticator {
 public:
  Status CanEvaluate() override;
  Status Evaluate(std::string_view reason, std::string_view fallback_title) override;
};

// The authenticator of the process: the device's unless another is installed.
std::shared_ptr<Authenticator> CurrentAuthenticator();
// Installs `authenticator` (nullptr: the device's). Returns the one installed before.
std::shared_ptr<Authenticator> InstallAuthenticator(std::shared_ptr<Authenticator> authenticator);

// Makes an authenticator the process's while alive (for tests); scopes nest.
using ScopedAuthenticator = foundation::ScopedInstall<Authenticator, &InstallAuthenticator>;

}  // namespace platform::biometrics
