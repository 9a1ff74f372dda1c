#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/contacts/contact_store.h"
#include "platform/foundation/service_slot.h"

namespace platform::contacts {

// A scriptable contact store for tests. Thread-safe.
class FakeContactStore : public ContactStore {
 public:
  void SetAuthorizationStatus(AuthorizationStatus status);
  // How the owner answers a request made while the status is not determined: granted makes the
  // status authorized, refused makes it denied, an error leaves it not determined. Refused at
  // first.
  void SetAccessAnswer(bool granted, std::optional<Error> error = std::nullopt);
  int access_request_count() const;

  void SetContacts(std::vector<Contact> contacts);
  // The enumeration delivers the first `delivered` contacts and then fails with `error`.
  void FailEnumerationAfter(size_t delivered, Error error);

  AuthorizationStatus CurrentAuthorizationStatus() const override;
  void RequestAccess(AccessCompletion completion) override;

 protected:
  std::pair<std::vector<Contact>, std::optional<Error>> ReadContacts() const override;

 private:
  mutable std::mutex mutex_;
  AuthorizationStatus status_ = kNotDetermined;
  bool answer_granted_ = false;
  std::optional<Error> answer_error_;
  int access_request_count_ = 0;
  std::vector<Contact> contacts_;
  std::optional<std::pair<size_t, Error>> failure_;
};

// Installs a FakeContactStore while alive and restores the previous store after.
using ScopedFakeContactStore = foundation::ScopedFake<FakeContactStore, ContactStore>;

}  // namespace platform::contacts
