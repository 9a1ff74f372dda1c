/*
 * Builds the calendar summary as JSON. For each calendar in the event store it gives the name, the
 * colour as six hex digits, and the events between the start of today and the start of the day
 * after tomorrow in the system time zone. calendarData builds it on the calendar queue with a
 * blocking Sync, or on the calling thread when no queue is set. The store and the queue sit behind
 * one mutex and can be replaced through their setters.
 */
#include "client/calendar_helper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "client/nsdate_milliseconds.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

using platform::calendar::Calendar;
using platform::calendar::Event;
using platform::calendar::EventPredicate;
using platform::calendar::EventStore;
using platform::calendar::Time;
using platform::dispatch::DispatchQueue;

namespace {

struct LocalDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;

  bool operator==(const LocalDate&) const = default;
};

LocalDate LocalDateOf(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// The calendar date `days` after `date`.
LocalDate AddDays(LocalDate date, int days) {
  std::tm noon{};
  noon.tm_year = date.year - 1900;
  noon.tm_mon = date.month - 1;
  noon.tm_mday = date.day + days;
  noon.tm_hour = 12;
  // timegm works in UTC, so the day arithmetic sees no zone offset; for example, 2024-12-31 plus 2
  // normalizes to 2025-01-02.
  timegm(&noon);  // normalizes the fields
  return {noon.tm_year + 1900, noon.tm_mon + 1, noon.tm_mday};
}

// The first instant of `date` in the system time zone: its 00:00:00, or, where the clocks skip
// midnight, the moment they jump (the tests pin both down for days when the clocks change).
std::time_t StartOfLocalDay(LocalDate date) {
  std::tm midnight{};
  midnight.tm_year = date.year - 1900;
  midnight.tm_mon = date.month - 1;
  midnight.tm_mday = date.day;
  midnight.tm_isdst = -1;  // whichever offset holds then
  return std::mktime(&midnight);
}

// [today 00:00, the day after tomorrow 00:00) in the system time zone.
std::pair<Time, Time> CalendarWindow() {
  std::time_t now = static_cast<std::time_t>(
      std::floor(static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0));
  LocalDate today = LocalDateOf(now);
  return {std::chrono::system_clock::from_time_t(StartOfLocalDay(today)),
          std::chrono::system_clock::from_time_t(StartOfLocalDay(AddDays(today, 2)))};
}

// 0..255 from a component nominally 0..1, truncated toward zero; not-a-number gives 0.
int ColorByte(double component) {
  double scaled = component * 255.0;
  // Negative components also give 0.
  if (!(scaled > 0)) return 0;
  if (scaled >= 255) return 255;
  // For example, 0.5 scales to 127.5 and gives 127.
  return static_cast<int>(scaled);
}

}  // namespace

CalendarHelper& CalendarHelper::sharedInstance() {
  // Built once and never deleted, so it stays usable while other statics are destroyed at exit.
  static CalendarHelper* const instance =
      new CalendarHelper(std::make_shared<platform::calendar::DeviceEventStore>());
  return *instance;
}

CalendarHelper::CalendarHelper(std::shared_ptr<EventStore> eventStore)
    : event_store_(std::move(eventStore)),
      calendar_queue_(DispatchQueue::Create("calendar_queue")) {}

platform::calendar::AuthorizationStatus CalendarHelper::calendarPermissionStatus() const {
  return eventStore()->AuthorizationStatusForEvents();
}

void CalendarHelper::requestCalendarPermission(PermissionCallback callback) {
  eventStore()->RequestAccessToEvents(std::move(callback));
}

CalendarHelper::Json CalendarHelper::calendarData() {
  std::shared_ptr<DispatchQueue> queue = calendarQueue();
  if (!queue) return BuildCalendarData();
  Json data;
  // Sync blocks the caller until the calendar queue has built the data, so the result can be
  // returned directly.
  queue->Sync([&] { data = BuildCalendarData(); });
  return data;
}

CalendarHelper::Json CalendarHelper::BuildCalendarData() const {
  std::shared_ptr<EventStore> store = eventStore();
  auto [window_start, window_end] = CalendarWindow();
  Json calendars = Json::array();
  for (const Calendar& calendar : store->EventCalendars()) {
    Json entry = Json::object();
    // An untitled calendar gets no name key, but every calendar gets a colour and an events array.
    if (calendar.title) entry["name"] = *calendar.title;
    entry["color"] = ColorHexString(calendar.color);
    // Each calendar gets its own predicate over the same window, limited to that one calendar.
    entry["events"] =
        calendarEventData(store->PredicateForEvents(window_start, window_end, {calendar}));
    calendars.push_back(std::move(entry));
  }
  return Json{{"calendars", std::move(calendars)}};
}

CalendarHelper::Json CalendarHelper::calendarEventData(const EventPredicate& predicate) const {
  Json records = Json::array();
  for (const Event& event : eventStore()->EventsMatching(predicate)) {
    Json record = Json::object();
    if (event.title) record["name"] = *event.title;
    if (event.start_date) {
      record["start"] = NSDateMilliseconds::timeIntervalSince1970MS(*event.start_date);
    }
    if (event.end_date) {
      record["end"] = NSDateMilliseconds::timeIntervalSince1970MS(*event.end_date);
    }
    if (event.organizer_name) record["organizer"] = *event.organizer_name;
    // Location is always present and is empty when the event has none, unlike the other optional
    // fields, which are left out.
    record["location"] = event.location.value_or("");
    if (event.notes) record["description"] = *event.notes;
    // Cancelled takes precedence: a cancelled event never carries the tentative flag. Otherwise
    // either a tentative status or tentative availability sets it.
    if (event.status == platform::calendar::kEventStatusCanceled) {
      record["cancelled"] = true;
    } else if (event.status == platform::calendar::kEventStatusTentative ||
               event.availability == platform::calendar::kAvailabilityTentative) {
      record["tentative"] = true;
    }
    record["all_day"] = event.all_day;
    records.push_back(std::move(record));
  }
  return records;
}

std::string CalendarHelper::ColorHexString(const platform::calendar::Color& color) {
  const std::vector<double>& components = color.components;
  // Alpha is last: red, green and blue are the first three of the rest, and a grey's one value
  // stands for all three. A colour without components counts as black.
  int last_colour = static_cast<int>(components.size()) - 2;
  std::array<int, 3> bytes{};
  for (int i = 0; i < 3; ++i) {
    int index = std::max(0, std::min(i, last_colour));
    // With no components, index 0 would be out of range, so black is written directly.
    bytes[i] = components.empty() ? 0 : ColorByte(components[index]);
  }
  return platform::foundation::StringPrintf("%02X%02X%02X", bytes[0], bytes[1], bytes[2]);
}

std::shared_ptr<EventStore> CalendarHelper::eventStore() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_store_;
}

void CalendarHelper::setEventStore(std::shared_ptr<EventStore> eventStore) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_store_ = std::move(eventStore);
}

std::shared_ptr<DispatchQueue> CalendarHelper::calendarQueue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calendar_queue_;
}

void CalendarHelper::setCalendarQueue(std::shared_ptr<DispatchQueue> calendarQueue) {
  std::lock_guard<std::mutex> lock(mutex_);
  calendar_queue_ = std::move(calendarQueue);
}
