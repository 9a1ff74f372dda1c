#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/completion.h"
#include "platform/foundation/authorization_status.h"

namespace platform::calendar {

using Time = std::chrono::system_clock::time_point;

// The application's permission to read the owner's events.
using AuthorizationStatus = foundation::AuthorizationStatus;
inline constexpr AuthorizationStatus kNotDetermined = 0;
inline constexpr AuthorizationStatus kRestricted = 1;
inline constexpr AuthorizationStatus kDenied = 2;
inline constexpr AuthorizationStatus kAuthorized = 3;

using EventStatus = int64_t;
inline constexpr EventStatus kEventStatusNone = 0;
inline constexpr EventStatus kEventStatusConfirmed = 1;
inline constexpr EventStatus kEventStatusTentative = 2;
inline constexpr EventStatus kEventStatusCanceled = 3;

using EventAvailability = int64_t;
inline constexpr EventAvailability kAvailabilityNotSupported = -1;
inline constexpr EventAvailability kAvailabilityBusy = 0;
inline constexpr EventAvailability kAvailabilityFree = 1;
inline constexpr EventAvailability kAvailabilityTentative = 2;
inline constexpr EventAvailability kAvailabilityUnavailable = 3;

struct Error {
  int code = 0;
  std::string message;  // says what failed; carries no calendar content
};

// A colour as its colour space's components, alpha last: {white, alpha} for a grey,
// {red, green, blue, alpha} for an RGB colour; each nominally 0..1.
struct Color {
  std::vector<double> components;
};

struct Calendar {
  std::string identifier;
  std::optional<std::string> title;
  Color color;
};

struct Event {
  std::string calendar_identifier;
  std::optional<std::string> title;
  std::optional<Time> start_date;
  std::optional<Time> end_date;
  std::optional<std::string> organizer_name;  // absent without an organizer or without a name
  std::optional<std::string> location;
  std::optional<std::string> notes;
  EventStatus status = kEventStatusNone;
  EventAvailability availability = kAvailabilityBusy;
  bool all_day = false;
};

// Which events a search finds: those of the calendars that overlap [start, end).
struct EventPredicate {
  Time start;
  Time end;
  std::vector<std::string> calendar_identifiers;

  // True for an event of one of the calendars that starts before `end` and ends after `start`;
  // an event without an end date lasts no time and matches from `start` on. An event without a
  // start date matches nothing.
  bool Matches(const Event& event) const;
};

// The owner's calendars and events. The stores differ only in where the data comes from; the
// rules (authorization, matching) are here. Thread-safe.
class EventStore {
 public:
  // Called exactly once, on the global queue.
  using AccessCompletion = dispatch::Completion<void(bool granted, std::optional<Error> error)>;

  // Posted on the default notification centre (platform/dispatch) when the calendars or events
  // change outside the application.
  static constexpr std::string_view kChangedNotification = "platform.calendar.EventStoreChanged";

  virtual ~EventStore() = default;

  virtual AuthorizationStatus AuthorizationStatusForEvents() const = 0;
  // Asks the owner for access to events when the status is not determined. `completion` runs
  // exactly once, on the global queue, with whether access is granted.
  virtual void RequestAccessToEvents(AccessCompletion completion) = 0;

  // The event calendars in the store's order; none without authorization.
  std::vector<Calendar> EventCalendars() const;
  EventPredicate PredicateForEvents(Time start, Time end,
                                    const std::vector<Calendar>& calendars) const;
  // The events that match, in the store's order; none without authorization.
  std::vector<Event> EventsMatching(const EventPredicate& predicate) const;

 protected:
  // Every calendar, and every event, whatever the authorization.
  virtual std::vector<Calendar> ReadCalendars() const = 0;
  virtual std::vector<Event> ReadEvents() const = 0;
};

// The Linux device: the device profile (platform/application/device_profile.h) holds the
// permission under "permissions"/"calendar" (0..3), the owner's answer to a request under
// "permission_answers"/"calendar", and the calendars under "calendars" (see README.md). Nothing
// on Linux changes the calendars behind the application's back, so it never posts
// kChangedNotification.
class DeviceEventStore : public EventStore {
 public:
  AuthorizationStatus AuthorizationStatusForEvents() const override;
  void RequestAccessToEvents(AccessCompletion completion) override;

 protected:
  std::vector<Calendar> ReadCalendars() const override;
  std::vector<Event> ReadEvents() const override;
};

}  // namespace platform::calendar
