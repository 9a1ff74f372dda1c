#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/biometrics/biometrics.h"
#include "platform/biometrics/biometrics_testing.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/sqlite_keychain.h"

namespace platform::keychain {

// A keychain for tests: a real store (by default in the current home directory, so use it under
// a foundation::ScopedTempHome) with a scriptable lock state and authenticator, injected
// statuses, and call counts. Install it with ScopedKeychain.
class FakeKeychain : public Keychain {
 public:
  enum class Operation { kAdd, kUpdate, kCopyMatching, kDelete };

  explicit FakeKeychain(std::filesystem::path directory = DefaultDirectory());

  // After `after` more calls of `operation` have gone through, the next one answers `status`
  // and touches nothing. Replaces an earlier injection for the same operation.
  void FailNext(Operation operation, OSStatus status, int after = 0);

  void SetLockState(LockState state) { store_.SetLockState(state); }
  // Answers the reads of items that need user presence.
  biometrics::FakeAuthenticator& authenticator() { return *authenticator_; }

  // Calls made, injected failures included.
  size_t call_count(Operation operation) const;
  size_t CountMatching(const Query& query) { return store_.CountMatching(query); }
  SqliteKeychain& store() { return store_; }

  OSStatus Add(const Query& attributes, const ItemValue& value,
               const AccessControl& access_control) override;
  OSStatus Update(const Query& query, const ItemValue& value,
                  const AccessControl& access_control) override;
  OSStatus CopyMatching(const Query& query, ItemValue* value) override;
  OSStatus Delete(const Query& query) override;
  // The store's transaction; each call made through it is counted and may be answered by an
  // injection as any other (an injected failure that `body` passes on rolls it all back).
  OSStatus InTransaction(const std::function<OSStatus(Keychain&)>& body) override;

 private:
  class Injecting;

  struct Injection {
    OSStatus status;
    int after;
  };
  static std::filesystem::path DefaultDirectory();
  // The injected status of this call, if any; counts the call.
  std::optional<OSStatus> Take(Operation operation);

  std::shared_ptr<biometrics::FakeAuthenticator> authenticator_;
  SqliteKeychain store_;
  mutable std::mutex mutex_;
  std::map<Operation, Injection> injections_;
  std::map<Operation, size_t> calls_;
};

}  // namespace platform::keychain
