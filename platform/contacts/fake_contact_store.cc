/*
 * Scripts contact access and contents for tests behind one mutex. RequestAccess settles its
 * outcome under the lock, then hands the completion to the global queue. ReadContacts supplies the
 * list that the base class enumerates, cut short when a failure is scripted.
 */
#include "platform/contacts/fake_contact_store.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

namespace platform::contacts {

void FakeContactStore::SetAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void FakeContactStore::SetAccessAnswer(bool granted, std::optional<Error> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_granted_ = granted;
  answer_error_ = std::move(error);
}

int FakeContactStore::access_request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_request_count_;
}

void FakeContactStore::SetContacts(std::vector<Contact> contacts) {
  std::lock_guard<std::mutex> lock(mutex_);
  contacts_ = std::move(contacts);
}

void FakeContactStore::FailEnumerationAfter(size_t delivered, Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later call replaces the earlier script. Nothing clears it, so it applies to every later
  // enumeration.
  failure_.emplace(delivered, std::move(error));
}

AuthorizationStatus FakeContactStore::CurrentAuthorizationStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void FakeContactStore::RequestAccess(AccessCompletion completion) {
  if (completion.name().empty()) completion.set_name("ContactStore.RequestAccess");
  bool granted = false;
  std::optional<Error> error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++access_request_count_;
    // Only an undetermined status consults the answer. A scripted error keeps the status
    // undetermined, and that is the only case that reports an error to the completion.
    if (status_ == kNotDetermined && !answer_error_) {
      status_ = answer_granted_ ? kAuthorized : kDenied;
    }
    error = status_ == kNotDetermined ? answer_error_ : std::nullopt;
    granted = status_ == kAuthorized;
  }
  dispatch::DispatchQueue::Global()->Async(
      [completion = std::move(completion), granted, error = std::move(error)]() mutable {
        if (completion) completion(granted, error);
      });
}

std::pair<std::vector<Contact>, std::optional<Error>> FakeContactStore::ReadContacts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_) return {contacts_, std::nullopt};
  // Clamped to the list: FailEnumerationAfter(5, e) over three contacts delivers all three and
  // still fails with e. FailEnumerationAfter(0, e) delivers none.
  size_t delivered = std::min(failure_->first, contacts_.size());
  return {std::vector<Contact>(contacts_.begin(), contacts_.begin() + static_cast<long>(delivered)),
          failure_->second};
}

}  // namespace platform::contacts
