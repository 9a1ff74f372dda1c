#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/calendar/event_store.h"

namespace platform::calendar {

// A scriptable event store for tests. Thread-safe.
class FakeEventStore : public EventStore {
 public:
  void SetAuthorizationStatus(AuthorizationStatus status);
  // How the owner answers a request made while the status is not determined: granted makes the
  // status authorized, refused makes it denied, an error leaves it not determined. Refused at
  // first.
  void SetAccessAnswer(bool granted, std::optional<Error> error = std::nullopt);
  int access_request_count() const;

  // Calendars in store order; events in store order, each in its calendar_identifier's calendar.
  void AddCalendar(Calendar calendar);
  void AddEvent(Event event);

  // Posts kChangedNotification, as when the owner edits a calendar in another application.
  void SimulateExternalChange();

  AuthorizationStatus AuthorizationStatusForEvents() const override;
  void RequestAccessToEvents(AccessCompletion completion) override;

 protected:
  std::vector<Calendar> ReadCalendars() const override;
  std::vector<Event> ReadEvents() const override;

 private:
  mutable std::mutex mutex_;
  AuthorizationStatus status_ = kNotDetermined;
  bool answer_granted_ = false;
  std::optional<Error> answer_error_;
  int access_request_count_ = 0;
  std::vector<Calendar> calendars_;
  std::vector<Event> events_;
};

}  // namespace platform::calendar
