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
  if (entry == profile.end() || !entry->is_string()) return kBiometryNotAvailable;
  const std::string& biometry = entry->get_ref<const std::string&>();
  if (biometry == "available") return kSuccess;
  if (biometry == "not_enrolled") return kBiometryNotEnrolled;
  if (biometry == "passcode_not_set") return kPasscodeNotSet;
  if (biometry == "lockout") return kBiometryLockout;
  return kBiometryNotAvailable;
}

}  // namespace

Status DeviceAuthenticator::CanEvaluate() { return DeviceProfileStatus(); }

Status DeviceAuthenticator::Evaluate(std::string_view /*reason*/,
                                     std::string_view /*fallback_title*/) {
  return DeviceProfileStatus();
}

std::shared_ptr<Authenticator> CurrentAuthenticator() { return Slot().Get(); }

std::shared_ptr<Authenticator> InstallAuthenticator(std::shared_ptr<Authenticator> authenticator) {
  return Slot().Install(std::move(authenticator));
}

void FakeAuthenticator::SetCanEvaluate(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  can_evaluate_ = status;
}

void FakeAuthenticator::QueueAnswer(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(status);
}

void FakeAuthenticator::SetDefaultAnswer(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_answer_ = status;
}

std::vector<FakeAuthenticator::Request> FakeAuthenticator::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeAuthenticator::evaluation_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

Status FakeAuthenticator::CanEvaluate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return can_evaluate_;
}

Status FakeAuthenticator::Evaluate(std::string_view reason, std::string_view fallback_title) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back({std::string(reason), std::string(fallback_title)});
  if (answers_.empty()) return default_answer_;
  Status answer = answers_.front();
  answers_.pop_front();
  return answer;
}

}  // namespace platform::biometrics
