#include "platform/keychain/fake_keychain.h"

#include "platform/foundation/paths.h"

namespace platform::keychain {

FakeKeychain::FakeKeychain(std::filesystem::path directory)
    : authenticator_(std::make_shared<biometrics::FakeAuthenticator>()),
      store_(std::move(directory), authenticator_) {}

std::filesystem::path FakeKeychain::DefaultDirectory() {
  return foundation::LibraryDirectory("Keychains");
}

void FakeKeychain::FailNext(Operation operation, OSStatus status, int after) {
  std::lock_guard<std::mutex> lock(mutex_);
  injections_[operation] = Injection{status, after};
}

size_t FakeKeychain::call_count(Operation operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

std::optional<OSStatus> FakeKeychain::Take(Operation operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[operation];
  auto found = injections_.find(operation);
  if (found == injections_.end()) return std::nullopt;
  if (found->second.after > 0) {
    --found->second.after;
    return std::nullopt;
  }
  OSStatus status = found->second.status;
  injections_.erase(found);
  return status;
}

OSStatus FakeKeychain::Add(const Query& attributes, const ItemValue& value,
                           const AccessControl& access_control) {
  if (auto injected = Take(Operation::kAdd)) return *injected;
  return store_.Add(attributes, value, access_control);
}

OSStatus FakeKeychain::Update(const Query& query, const ItemValue& value,
                              const AccessControl& access_control) {
  if (auto injected = Take(Operation::kUpdate)) return *injected;
  return store_.Update(query, value, access_control);
}

OSStatus FakeKeychain::CopyMatching(const Query& query, ItemValue* value) {
  if (auto injected = Take(Operation::kCopyMatching)) return *injected;
  return store_.CopyMatching(query, value);
}

OSStatus FakeKeychain::Delete(const Query& query) {
  if (auto injected = Take(Operation::kDelete)) return *injected;
  return store_.Delete(query);
}

}  // namespace platform::keychain
