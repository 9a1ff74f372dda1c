#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/biometrics/biometrics.h"

// The biometric check of the device owner.
struct BiometricAuthenticationHelper {
  // `error` is the platform's failure code (platform/biometrics), absent on success.
  using CompletionHandler =
      std::function<void(bool success, std::optional<platform::biometrics::Status> error)>;

  // Whether a biometric evaluation can run; false on any failure.
  static bool deviceSupportsTouchID();
  // Asks the owner with `reason`; the fallback button shows `fallbackTitle`, or nothing when it
  // is absent (the empty title). `completionHandler` runs once, on the global queue, with the
  // platform's answer.
  static void requestTouchIDAuthentication(std::string reason,
                                           const std::optional<std::string>& fallbackTitle,
                                           CompletionHandler completionHandler);
};
