/*
 * Implements EventStore's shared rules, the authorization gate and the window match, and a
 * DeviceEventStore that reads calendars, events and permissions from the device profile JSON.
 * EventCalendars and EventsMatching check the status first and only then call the virtual
 * ReadCalendars and ReadEvents. DeviceEventStore rereads the profile on each call, so every read
 * sees the profile as it is then written. Entries of the wrong JSON type are skipped or take
 * defaults rather than failing the read.
 */
#include "platform/calendar/event_store.h"

#include <algorithm>
#include <utility>

#include "platform/application/device_profile.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"

namespace platform::calendar {
namespace {

using foundation::Json;

// An absent or non-string value, such as a numeric title, gives no text.
std::optional<std::string> TextEntry(const Json& object, const char* key) {
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

// Milliseconds since 1970 as a time.
std::optional<Time> TimeEntry(const Json& object, const char* key) {
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_number()) return std::nullopt;
  // The range check below is written negated so that NaN, which fails every comparison, is refused
  // as well.
  double millis = entry->get<double>();
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  if (!(millis > -9e12 && millis < 9e12)) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::duration<double, std::milli>(millis)));
}

// Only a JSON integer counts: 2.5 or "2" give the fallback.
int64_t IntegerEntry(const Json& object, const char* key, int64_t fallback) {
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_number_integer()) return fallback;
  return entry->get<int64_t>();
}

// A non-number component becomes 0 rather than being dropped, keeping the count: {1, 0.5, "x", 1}
// gives {1, 0.5, 0, 1}. A missing or non-array color gives no components.
Color ColorEntry(const Json& object) {
  Color color;
  auto entry = object.find("color");
  if (entry == object.end() || !entry->is_array()) return color;
  for (const Json& component : *entry) {
    color.components.push_back(component.is_number() ? component.get<double>() : 0.0);
  }
  return color;
}

// The fallback uses the entry's position in the whole array, skipped entries included, so
// ReadCalendars and ReadEvents give the same entry the same identifier.
std::string CalendarIdentifier(const Json& entry, size_t index) {
  return TextEntry(entry, "identifier").value_or("calendar-" + std::to_string(index));
}

Json ProfileCalendars() {
  Json profile = application::ReadDeviceProfile();
  auto calendars = profile.find("calendars");
  // An empty array lets the callers' loops run zero times.
  if (calendars == profile.end() || !calendars->is_array()) return Json::array();
  return std::move(*calendars);
}

}  // namespace

bool EventPredicate::Matches(const Event& event) const {
  // The second clause keeps a zero-length event at the window's start: start 10, no end, window
  // [10, 20) gives 10 < 20 and 10 >= 10, a match.
  if (!event.start_date) return false;
  if (std::find(calendar_identifiers.begin(), calendar_identifiers.end(),
                event.calendar_identifier) == calendar_identifiers.end()) {
    return false;
  }
  Time event_start = *event.start_date;
  Time event_end = event.end_date.value_or(event_start);
  return event_start < end && (event_end > start || event_start >= start);
}

std::vector<Calendar> EventStore::EventCalendars() const {
  if (AuthorizationStatusForEvents() != kAuthorized) return {};
  return ReadCalendars();
}

EventPredicate EventStore::PredicateForEvents(Time start, Time end,
                                              const std::vector<Calendar>& calendars) const {
  // Only the calendars' identifiers are kept; an empty list yields a predicate that matches
  // nothing.
  EventPredicate predicate{start, end, {}};
  for (const Calendar& calendar : calendars) {
    predicate.calendar_identifiers.push_back(calendar.identifier);
  }
  return predicate;
}

std::vector<Event> EventStore::EventsMatching(const EventPredicate& predicate) const {
  if (AuthorizationStatusForEvents() != kAuthorized) return {};
  std::vector<Event> events = ReadEvents();
  // erase_if keeps the remaining events in the store's order.
  std::erase_if(events, [&](const Event& event) { return !predicate.Matches(event); });
  return events;
}

AuthorizationStatus DeviceEventStore::AuthorizationStatusForEvents() const {
  return application::DevicePermissionStatus("calendar", kAuthorized);
}

void DeviceEventStore::RequestAccessToEvents(AccessCompletion completion) {
  if (completion.name().empty()) completion.set_name("EventStore.RequestAccessToEvents");
  // The prompt runs on the calling thread; only the completion is deferred, so it never runs
  // before this method returns, and the device store always reports no error.
  bool granted =
      application::PromptForDevicePermission("calendar", kAuthorized).status == kAuthorized;
  dispatch::DispatchQueue::Global()->Async([completion = std::move(completion), granted]() mutable {
    if (completion) completion(granted, std::nullopt);
  });
}

std::vector<Calendar> DeviceEventStore::ReadCalendars() const {
  std::vector<Calendar> calendars;
  Json entries = ProfileCalendars();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = entries[i];
    // Skipped entries still advance `i`, keeping identifiers tied to profile positions.
    if (!entry.is_object()) continue;
    calendars.push_back(
        {CalendarIdentifier(entry, i), TextEntry(entry, "title"), ColorEntry(entry)});
  }
  return calendars;
}

std::vector<Event> DeviceEventStore::ReadEvents() const {
  std::vector<Event> events;
  Json entries = ProfileCalendars();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = entries[i];
    if (!entry.is_object()) continue;
    auto calendar_events = entry.find("events");
    // A calendar without an "events" array contributes no events.
    if (calendar_events == entry.end() || !calendar_events->is_array()) continue;
    for (const Json& item : *calendar_events) {
      if (!item.is_object()) continue;
      Event event;
      event.calendar_identifier = CalendarIdentifier(entry, i);
      event.title = TextEntry(item, "title");
      event.start_date = TimeEntry(item, "start_ms");
      event.end_date = TimeEntry(item, "end_ms");
      event.organizer_name = TextEntry(item, "organizer");
      event.location = TextEntry(item, "location");
      event.notes = TextEntry(item, "notes");
      // Missing values take the same defaults as Event's fields: none for the status, busy for the
      // availability.
      event.status = IntegerEntry(item, "status", kEventStatusNone);
      event.availability = IntegerEntry(item, "availability", kAvailabilityBusy);
      auto all_day = item.find("all_day");
      // Only a JSON true sets all-day; 1 or "true" leave it false.
      event.all_day = all_day != item.end() && all_day->is_boolean() && all_day->get<bool>();
      events.push_back(std::move(event));
    }
  }
  return events;
}

}  // namespace platform::calendar
