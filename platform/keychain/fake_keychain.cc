/*
 * Wraps a real SqliteKeychain with per-operation failure injection and call counting for tests.
 * Each public operation builds a short-lived Injecting view over the store and forwards the call
 * to it. The view asks Take whether to answer with an injected status before it reaches the store.
 * InTransaction wraps the transaction's keychain in another view, so calls made inside a
 * transaction are counted and injectable too. The injection and count maps are shared under one
 * mutex.
 */
#include "platform/keychain/fake_keychain.h"

#include "platform/foundation/paths.h"

namespace platform::keychain {

// authenticator_ is declared before store_, so it already exists when the store is handed its
// shared pointer.
FakeKeychain::FakeKeychain(std::filesystem::path directory)
    : authenticator_(std::make_shared<biometrics::FakeAuthenticator>()),
      store_(std::move(directory), authenticator_) {}

std::filesystem::path FakeKeychain::DefaultDirectory() {
  return foundation::LibraryDirectory("Keychains");
}

// Example: FailNext(kAdd, status, 2) lets two Adds reach the store; the third answers status and
// touches nothing.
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
  // The call is counted before any injection check, so injected failures show in call_count.
  ++calls_[operation];
  auto found = injections_.find(operation);
  if (found == injections_.end()) return std::nullopt;
  if (found->second.after > 0) {
    --found->second.after;
    return std::nullopt;
  }
  OSStatus status = found->second.status;
  // Erasing makes each injection fire once; the call after it reaches the store again.
  injections_.erase(found);
  return status;
}

// Counts each call and answers an injected status, if any, before `target` is reached.
class FakeKeychain::Injecting final : public Keychain {
 public:
  Injecting(FakeKeychain& fake, Keychain& target) : fake_(fake), target_(target) {}

  OSStatus Add(const Query& attributes, const ItemValue& value,
               const AccessControl& access_control) override {
    if (auto injected = fake_.Take(Operation::kAdd)) return *injected;
    return target_.Add(attributes, value, access_control);
  }
  OSStatus Update(const Query& query, const ItemValue& value,
                  const AccessControl& access_control) override {
    if (auto injected = fake_.Take(Operation::kUpdate)) return *injected;
    return target_.Update(query, value, access_control);
  }
  OSStatus CopyMatching(const Query& query, ItemValue* value) override {
    if (auto injected = fake_.Take(Operation::kCopyMatching)) return *injected;
    return target_.CopyMatching(query, value);
  }
  OSStatus Delete(const Query& query) override {
    if (auto injected = fake_.Take(Operation::kDelete)) return *injected;
    return target_.Delete(query);
  }
  OSStatus InTransaction(const std::function<OSStatus(Keychain&)>& body) override {
    // InTransaction itself takes no injection and is not counted; only the calls that body makes
    // through the view are.
    return target_.InTransaction([&](Keychain& transaction) {
      Injecting view(fake_, transaction);
      return body(view);
    });
  }

 private:
  FakeKeychain& fake_;
  Keychain& target_;
};

OSStatus FakeKeychain::Add(const Query& attributes, const ItemValue& value,
                           const AccessControl& access_control) {
  // The view holds only references and no state, so building one per call is enough.
  return Injecting(*this, store_).Add(attributes, value, access_control);
}

OSStatus FakeKeychain::Update(const Query& query, const ItemValue& value,
                              const AccessControl& access_control) {
  return Injecting(*this, store_).Update(query, value, access_control);
}

OSStatus FakeKeychain::CopyMatching(const Query& query, ItemValue* value) {
  return Injecting(*this, store_).CopyMatching(query, value);
}

OSStatus FakeKeychain::Delete(const Query& query) { return Injecting(*this, store_).Delete(query); }

OSStatus FakeKeychain::InTransaction(const std::function<OSStatus(Keychain&)>& body) {
  return Injecting(*this, store_).InTransaction(body);
}

}  // namespace platform::keychain
