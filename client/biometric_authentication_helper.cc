/*
 * Wraps the platform authenticator. Support means CanEvaluate answered success. A request runs the
 * evaluation on the global queue and turns its status into either success or the failure code.
 */
#include "client/biometric_authentication_helper.h"

#include <utility>

#include "platform/dispatch/dispatch_queue.h"

using platform::biometrics::CurrentAuthenticator;
using platform::biometrics::Status;

bool BiometricAuthenticationHelper::deviceSupportsTouchID() {
  return CurrentAuthenticator()->CanEvaluate() == platform::biometrics::kSuccess;
}

void BiometricAuthenticationHelper::requestTouchIDAuthentication(
    std::string reason, const std::optional<std::string>& fallbackTitle,
    CompletionHandler completionHandler) {
  // The evaluation waits for the owner, so it runs off the caller's queue.
  platform::dispatch::DispatchQueue::Global()->Async(
      [authenticator = CurrentAuthenticator(), reason = std::move(reason),
       fallback = fallbackTitle.value_or(std::string()),
       completionHandler = std::move(completionHandler)] {
        // The authenticator was captured when the request was made, so replacing the current one
        // later does not affect this evaluation.
        Status status = authenticator->Evaluate(reason, fallback);
        // With no handler the evaluation still runs, but nobody is answered.
        if (!completionHandler) return;
        if (status == platform::biometrics::kSuccess) {
          completionHandler(true, std::nullopt);
        } else {
          completionHandler(false, status);
        }
      });
}
