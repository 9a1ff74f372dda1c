/*
 * Scripts calendar access and contents for tests behind one mutex: setters store the status, the
 * scripted access answer, calendars and events, and the EventStore overrides read them back under
 * the same lock. RequestAccessToEvents settles its outcome under the lock, then hands the
 * completion to the global queue with Async instead of calling it.
 */
#include "platform/calendar/fake_event_store.h"

#include <string>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/notification_center.h"

namespace platform::calendar {

void FakeEventStore::SetAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void FakeEventStore::SetAccessAnswer(bool granted, std::optional<Error> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_granted_ = granted;
  answer_error_ = std::move(error);
}

int FakeEventStore::access_request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_request_count_;
}

void FakeEventStore::AddCalendar(Calendar calendar) {
  std::lock_guard<std::mutex> lock(mutex_);
  calendars_.push_back(std::move(calendar));
}

void FakeEventStore::AddEvent(Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

void FakeEventStore::SimulateExternalChange() {
  dispatch::NotificationCenter::Default().Post(std::string(kChangedNotification));
}

AuthorizationStatus FakeEventStore::AuthorizationStatusForEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void FakeEventStore::RequestAccessToEvents(AccessCompletion completion) {
  if (completion.name().empty()) completion.set_name("EventStore.RequestAccessToEvents");
  bool granted = false;
  std::optional<Error> error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++access_request_count_;
    // Only an undetermined status consults the answer. SetAccessAnswer(true) turns kNotDetermined
    // into kAuthorized and yields (true, nullopt). A scripted error keeps the status undetermined.
    // An already denied status stays denied and yields (false, nullopt).
    if (status_ == kNotDetermined && !answer_error_) {
      status_ = answer_granted_ ? kAuthorized : kDenied;
    }
    // So an error is reported only when a scripted error kept the status undetermined.
    error = status_ == kNotDetermined ? answer_error_ : std::nullopt;
    granted = status_ == kAuthorized;
  }
  // Queued after the lock is released, with copies of the outcome, so the completion may call back
  // into the store.
  dispatch::DispatchQueue::Global()->Async(
      [completion = std::move(completion), granted, error = std::move(error)]() mutable {
        if (completion) completion(granted, error);
      });
}

std::vector<Calendar> FakeEventStore::ReadCalendars() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calendars_;
}

std::vector<Event> FakeEventStore::ReadEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

}  // namespace platform::calendar
