/*
 * Exports two promise methods to the script: a device-support check, which resolves at once from
 * the helper's answer, and an authentication request, which hands the reason and optional fallback
 * title to the helper and resolves in the helper's callback. Both methods always resolve a
 * {"result": code} object and never call reject, so every outcome, failures included, reaches the
 * script as a code from BiometricResultCode or the support check.
 */
#include "modules/ov_biometric_authentication.h"

#include <utility>

#include "client/biometric_authentication_helper.h"
#include "platform/bridge/values.h"

namespace biometrics = platform::biometrics;
using platform::bridge::Json;

// Binds each script-facing selector name to a member function on this instance.
void OVBiometricAuthentication::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("checkDeviceSupportForBiometricAuthentication:rejecter:", this,
                 &OVBiometricAuthentication::checkDeviceSupportForBiometricAuthentication);
  methods.Export("requestBiometricAuthentication:fallbackTitle:resolver:rejecter:", this,
                 &OVBiometricAuthentication::requestBiometricAuthentication);
}

// Always resolves, with one of two codes; reject is never used.
void OVBiometricAuthentication::checkDeviceSupportForBiometricAuthentication(Resolver resolve,
                                                                             Rejecter /*reject*/) {
  resolve(Json{{"result", BiometricAuthenticationHelper::deviceSupportsTouchID()
                              ? "BIOMETRICS_ERROR_NO_ERROR"
                              : "BIOMETRICS_ERROR_NO_DEVICE_SUPPORT"}});
}

void OVBiometricAuthentication::requestBiometricAuthentication(
    std::string authenticationReason, std::optional<std::string> fallbackTitle, Resolver resolve,
    Rejecter /*reject*/) {
  // resolve is captured by copy, so the promise stays answerable after this call returns and the
  // helper reports later.
  BiometricAuthenticationHelper::requestTouchIDAuthentication(
      std::move(authenticationReason), fallbackTitle,
      [resolve](bool success, std::optional<biometrics::Status> error) {
        resolve(Json{{"result", BiometricResultCode(success, error)}});
      });
}

// Success with no error gives NO_ERROR; otherwise the error picks the code, so (true, kUserCancel)
// still gives USER_CANCELLED.
const char* OVBiometricAuthentication::BiometricResultCode(
    bool success, std::optional<biometrics::Status> error) {
  if (success && !error) return "BIOMETRICS_ERROR_NO_ERROR";
  // A failure without an error falls back to kSuccess, which no case names, so it reaches the
  // default: UNKNOWN_ERROR.
  switch (error.value_or(biometrics::kSuccess)) {
    case biometrics::kAuthenticationFailed:
      return "BIOMETRICS_ERROR_AUTHENTICATION_FAILED";
    case biometrics::kUserCancel:
      return "BIOMETRICS_ERROR_USER_CANCELLED";
    case biometrics::kUserFallback:
      return "BIOMETRICS_ERROR_USER_SELECTED_FALLBACK";
    case biometrics::kSystemCancel:
      return "BIOMETRICS_ERROR_SYSTEM_CANCELLED";
    case biometrics::kPasscodeNotSet:
      return "BIOMETRICS_ERROR_NO_PASSCODE_SET";
    case biometrics::kBiometryNotAvailable:
      return "BIOMETRICS_ERROR_BIOMETRICS_NOT_AVAILABLE";
    case biometrics::kBiometryNotEnrolled:
      return "BIOMETRICS_ERROR_NO_FINGERS_ENROLLED";
    default:
      return "BIOMETRICS_ERROR_UNKNOWN_ERROR";
  }
}
