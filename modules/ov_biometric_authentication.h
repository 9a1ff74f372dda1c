#pragma once

#include <optional>
#include <string>

#include "platform/biometrics/biometrics.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"

// The biometrics script module "OVBiometricAuthentication": whether the device can check the
// owner biometrically, and the check itself.
class OVBiometricAuthentication final : public platform::bridge::Module {
 public:
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // {"result": "BIOMETRICS_ERROR_NO_ERROR"} or {"result": "BIOMETRICS_ERROR_NO_DEVICE_SUPPORT"}.
  void checkDeviceSupportForBiometricAuthentication(Resolver resolve, Rejecter reject);
  // Asks the owner; {"result": biometric code} (BiometricResultCode), resolved on the platform's
  // queue once the owner has answered.
  void requestBiometricAuthentication(std::string authenticationReason,
                                      std::optional<std::string> fallbackTitle, Resolver resolve,
                                      Rejecter reject);

  // The script's code for an evaluation's outcome: "BIOMETRICS_ERROR_NO_ERROR" for success
  // without an error, the code of the platform's error -1 ... -7, else
  // "BIOMETRICS_ERROR_UNKNOWN_ERROR".
  static const char* BiometricResultCode(bool success,
                                         std::optional<platform::biometrics::Status> error);
};
