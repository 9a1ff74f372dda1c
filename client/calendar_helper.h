#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/calendar/event_store.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json_fwd.h"

// Calendar permission and the calendar data that the owner-service calendar sync sends:
//
//   {"calendars": [{"name": title (when it has one), "color": "RRGGBB",
//                   "events": [event record, ...]}, ...]}
//
// one entry per event calendar in the store's order, each with its events from today's local
// midnight to the local midnight that ends tomorrow. Calendar titles and event contents are never
// logged.
class CalendarHelper {
 public:
  using Json = platform::foundation::Json;
  using PermissionCallback =
      std::function<void(bool granted, std::optional<platform::calendar::Error> error)>;

  // The process's helper with the device's event store and the serial queue "calendar_queue".
  static CalendarHelper& sharedInstance();

  // A helper over `eventStore` with its own "calendar_queue". The application uses
  // sharedInstance(); tests make their own.
  explicit CalendarHelper(std::shared_ptr<platform::calendar::EventStore> eventStore);
  CalendarHelper(const CalendarHelper&) = delete;
  CalendarHelper& operator=(const CalendarHelper&) = delete;

  // The platform's status for events: 0 not determined, 1 restricted, 2 denied, 3 authorized.
  platform::calendar::AuthorizationStatus calendarPermissionStatus() const;
  // Asks the store for access to events; the platform calls `callback` once, on its queue.
  void requestCalendarPermission(PermissionCallback callback);

  // The calendar data, built on "calendar_queue" while the caller waits (inline when the caller is
  // already on that queue). Never fails: without calendars it is {"calendars": []}.
  Json calendarData();
  // The event records of the events that match `predicate`, in the store's order.
  Json calendarEventData(const platform::calendar::EventPredicate& predicate) const;

  // Six upper-case hexadecimal digits, red, green, blue, of a colour's components (alpha last; a
  // grey's one value serves all three). Each is scaled by 255, truncated and held to 0..255.
  static std::string ColorHexString(const platform::calendar::Color& color);

  std::shared_ptr<platform::calendar::EventStore> eventStore() const;
  void setEventStore(std::shared_ptr<platform::calendar::EventStore> eventStore);
  std::shared_ptr<platform::dispatch::DispatchQueue> calendarQueue() const;
  void setCalendarQueue(std::shared_ptr<platform::dispatch::DispatchQueue> calendarQueue);

 private:
  Json BuildCalendarData() const;

  mutable std::mutex mutex_;  // guards the two properties, not the store's work
  std::shared_ptr<platform::calendar::EventStore> event_store_;
  std::shared_ptr<platform::dispatch::DispatchQueue> calendar_queue_;
};
