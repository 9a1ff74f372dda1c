/*
 * Answers biometric checks on the Linux device from the device profile. The process's
 * authenticator is held in a lazily filled slot whose default is the device one.
 */
#include "platform/biometrics/biometrics.h"

#include <utility>

#include "platform/application/device_profile.h"
#include "platform/foundation/json.h"

namespace platform::biometrics {
namespace {

foundation::ServiceSlot<Authenticator>& Slot() {
  static auto* const slot = new foundation::ServiceSlot<Authenticator>(
      [] { return std::shared_ptr<Authenticator>(std::make_shared<DeviceAuthenticator>()); });
  return *slot;
}

Status DeviceProfileStatus() {
  const foundation::Json profile = application::ReadDeviceProfile();
  auto entry = profile.find("biometry");
  // A missing entry, or one that is not a string, reads as not available.
  if (entry == profile.end() || !entry->is_string()) return kBiometryNotAvailable;
  const std::string& biometry = entry->get_ref<const std::string&>();
  if (biometry == "available") return kSuccess;
  if (biometry == "not_enrolled") return kBiometryNotEnrolled;
  if (biometry == "passcode_not_set") return kPasscodeNotSet;
  if (biometry == "lockout") return kBiometryLockout;
  // Any other string, such as "retina", also reads as not available.
  return kBiometryNotAvailable;
}

}  // namespace

Status DeviceAuthenticator::CanEvaluate() { return DeviceProfileStatus(); }

// The reason and fallback title are ignored and the profile alone decides, so with "available"
// every evaluation succeeds.
Status DeviceAuthenticator::Evaluate(std::string_view /*reason*/,
                                     std::string_view /*fallback_title*/) {
  return DeviceProfileStatus();
}

std::shared_ptr<Authenticator> CurrentAuthenticator() { return Slot().Get(); }

std::shared_ptr<Authenticator> InstallAuthenticator(std::shared_ptr<Authenticator> authenticator) {
  return Slot().Install(std::move(authenticator));
}

}  // namespace platform::biometrics
