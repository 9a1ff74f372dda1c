/*
 * Tests CalendarHelper against a fake event store and a manual clock. They cover the day window
 * when clocks change and at midnight edges, the JSON of each event record, calendar entries with
 * their colours, what stays out of the log, permission pass-through and inline running on the
 * helper's own queue. Time zones switch through the TZ environment variable. A case that needs a
 * clean set of events builds a new store and hands it to the helper with setEventStore. The last
 * test uses real dispatch queues instead of the fixture.
 */
#include "client/calendar_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/calendar/fake_event_store.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace {

using Json = CalendarHelper::Json;
using platform::calendar::Calendar;
using platform::calendar::Color;
using platform::calendar::Event;
using platform::calendar::FakeEventStore;
using platform::calendar::Time;

// Whole seconds since 1970 as a calendar Time, so the tables can hold plain integers.
Time Seconds(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// Sets the process's time zone while alive. Tests run on one thread, so the environment is
// not read concurrently.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a std::string because the pointer getenv returns may not stay
    // valid once setenv changes the variable.
    if (const char* old = std::getenv("TZ")) previous_ = old;  // NOLINT(concurrency-mt-unsafe)
    setenv("TZ", tz, 1);                                       // NOLINT(concurrency-mt-unsafe)
    // tzset makes the C library read TZ again; without it, local-midnight arithmetic would keep
    // the previous zone.
    tzset();
  }
  ~ScopedTimeZone() {
    // With no TZ set before, the variable is removed rather than set to an empty value, so the
    // process falls back to its default zone.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// Every test starts with authorization granted and one calendar "work" with a red colour. store_
// is declared before helper_ so it is already built when helper_ is initialised from it.
class CalendarHelperTest : public testing::Test {
 protected:
  CalendarHelperTest() {
    store_->SetAuthorizationStatus(platform::calendar::kAuthorized);
    store_->AddCalendar({"work", "Work", Color{{1, 0, 0, 1}}});
  }

  // An event of "work" with `title`, starting at `start` (seconds since 1970) and without an end.
  void AddMoment(const std::string& title, int64_t start) {
    Event event;
    event.calendar_identifier = "work";
    event.title = title;
    event.start_date = Seconds(start);
    store_->AddEvent(event);
  }

  // Only the first calendar's events are read, so the store must hold at least one calendar; the
  // fixture's "work" is that calendar.
  std::vector<std::string> EventNamesInWindow() {
    std::vector<std::string> names;
    Json data = helper_.calendarData();
    for (const Json& event : data["calendars"][0]["events"]) {
      names.push_back(event["name"].get<std::string>());
    }
    return names;
  }

  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<FakeEventStore> store_ = std::make_shared<FakeEventStore>();
  CalendarHelper helper_{store_};
};

// Each case places four moments around the expected window. Only "at the start" and "just before
// the end" may come back, so the window includes its start and excludes its end.
TEST_F(CalendarHelperTest, WindowRunsFromTodaysMidnightToTheDayAfterTomorrowsWhenClocksChange) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t now;
    int64_t start;  // expected window, seconds since 1970
    int64_t end;
  } cases[] = {
      {"Berlin, clocks go forward today", "CET-1CEST,M3.5.0,M10.5.0/3", 1711879200, 1711839600,
       1712008800},
      {"Berlin, clocks go forward tomorrow", "CET-1CEST,M3.5.0,M10.5.0/3", 1711800000, 1711753200,
       1711922400},
      {"Berlin, clocks go back today", "CET-1CEST,M3.5.0,M10.5.0/3", 1730030400, 1729980000,
       1730156400},
      {"midnight skipped today", "<-03>3<-02>,M11.1.0/0,M2.3.0/0", 1541343600, 1541300400,
       1541469600},
      {"midnight twice today", "<-03>3<-02>,M10.1.0/0,M2.3.0/1", 1550415600, 1550368800,
       1550545200},
      {"UTC, now at midnight", "UTC0", 1715299200, 1715299200, 1715299200 + 2 * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone zone(c.tz);
    // The manual clock takes milliseconds, hence the factor of 1000.
    env_.clock().SetWallMillis(c.now * 1000);
    // Assigning store_ alone would leave the helper on the old store; setEventStore is what stops
    // the previous case's events from leaking in.
    store_ = std::make_shared<FakeEventStore>();
    store_->SetAuthorizationStatus(platform::calendar::kAuthorized);
    store_->AddCalendar({"work", "Work", Color{{1, 0, 0, 1}}});
    helper_.setEventStore(store_);
    AddMoment("just before the start", c.start - 1);
    AddMoment("at the start", c.start);
    AddMoment("just before the end", c.end - 1);
    AddMoment("at the end", c.end);
    EXPECT_EQ(EventNamesInWindow(),
              (std::vector<std::string>{"at the start", "just before the end"}));
  }
}

// In UTC, with the clock at 1715328000, the two moments are exactly 86400 seconds apart. Only the
// first falls before the local midnight that ends tomorrow.
TEST_F(CalendarHelperTest, TomorrowLateIsInsideAndTheDayAfterIsOutside) {
  ScopedTimeZone zone("UTC0");
  env_.clock().SetWallMillis(1715328000'000);  // 2024-05-10 08:00
  AddMoment("tomorrow 23:30", 1715470200);
  AddMoment("the day after tomorrow 23:30", 1715556600);
  EXPECT_EQ(EventNamesInWindow(), std::vector<std::string>{"tomorrow 23:30"});
}

TEST_F(CalendarHelperTest, EventRecordTable) {
  ScopedTimeZone zone("UTC0");
  env_.clock().SetWallMillis(1715328000'000);
  // Half a second past a whole second, so the records must carry milliseconds: 1715335200 s plus
  // 500 ms gives 1715335200500.0.
  const Time start = Seconds(1715335200) + std::chrono::milliseconds(500);
  const Time end = Seconds(1715338800);
  // Builds an event of "work" that starts at `start`, then lets `edit` change only the fields the
  // case is about.
  auto make = [&](auto&& edit) {
    Event event;
    event.calendar_identifier = "work";
    event.start_date = start;
    edit(event);
    return event;
  };
  struct Case {
    const char* name;
    Event event;
    Json expected;
  } cases[] = {
      {"bare",
       make([](Event&) {}),
       {{"start", 1715335200500.0}, {"location", ""}, {"all_day", false}}},
      {"full",
       make([&](Event& e) {
         e.title = "Service visit";
         e.end_date = end;
         e.organizer_name = "Ada";
         e.location = "Service centre";
         e.notes = "bring the key card";
         e.status = platform::calendar::kEventStatusConfirmed;
         e.all_day = true;
       }),
       {{"name", "Service visit"},
        {"start", 1715335200500.0},
        {"end", 1715338800000.0},
        {"organizer", "Ada"},
        {"location", "Service centre"},
        {"description", "bring the key card"},
        {"all_day", true}}},
      {"tentative by status",
       make([](Event& e) { e.status = 2; }),
       {{"start", 1715335200500.0}, {"location", ""}, {"tentative", true}, {"all_day", false}}},
      {"tentative by availability",
       make([](Event& e) { e.availability = 2; }),
       {{"start", 1715335200500.0}, {"location", ""}, {"tentative", true}, {"all_day", false}}},
      {"cancelled and tentative",
       make([](Event& e) {
         // Status 3 together with availability 2 yields only "cancelled", so cancellation takes
         // precedence over the tentative mark.
         e.status = 3;
         e.availability = 2;
       }),
       {{"start", 1715335200500.0}, {"location", ""}, {"cancelled", true}, {"all_day", false}}},
      {"free",
       make([](Event& e) { e.availability = 1; }),
       {{"start", 1715335200500.0}, {"location", ""}, {"all_day", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new store has no calendars; the predicate names calendar "work" directly, so the record
    // does not depend on a calendar entry.
    store_ = std::make_shared<FakeEventStore>();
    store_->SetAuthorizationStatus(platform::calendar::kAuthorized);
    helper_.setEventStore(store_);
    store_->AddEvent(c.event);
    Json records = helper_.calendarEventData(store_->PredicateForEvents(
        Seconds(1715299200), Seconds(1715472000), {Calendar{"work", std::nullopt, {}}}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], c.expected);
    // The start must be a floating-point number of milliseconds, not an integer.
    EXPECT_TRUE(records[0]["start"].is_number_float());
  }
}

TEST_F(CalendarHelperTest, CalendarEntriesInStoreOrderAndNothingLogged) {
  ScopedTimeZone zone("UTC0");
  env_.clock().SetWallMillis(1715328000'000);
  // A calendar with no title and grey components {0.5, 1}. Its entry has no "name", and 0.5 * 255
  // = 127.5 truncates to 127, giving "7F7F7F".
  store_->AddCalendar({"home", std::nullopt, Color{{0.5, 1}}});
  Event event;
  event.calendar_identifier = "home";
  event.title = "Dentist";
  event.start_date = Seconds(1715335200);
  event.location = "Main Street 1";
  event.notes = "private note";
  event.organizer_name = "Dr Who";
  store_->AddEvent(event);

  platform::foundation::LogCapture log;
  Json data = helper_.calendarData();
  // "Work" comes first and the untitled calendar second, matching the order in which the store got
  // them.
  EXPECT_EQ(data, (Json{{"calendars",
                         {{{"name", "Work"}, {"color", "FF0000"}, {"events", Json::array()}},
                          {{"color", "7F7F7F"},
                           {"events",
                            {{{"name", "Dentist"},
                              {"start", 1715335200000.0},
                              {"organizer", "Dr Who"},
                              {"location", "Main Street 1"},
                              {"description", "private note"},
                              {"all_day", false}}}}}}}}));
  // No captured log line may hold any calendar title or event field text.
  for (const std::string& line : log.Lines()) {
    for (const char* secret : {"Work", "Dentist", "Main Street", "private note", "Dr Who"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  auto denied = std::make_shared<FakeEventStore>();  // not authorized: it shows no calendar
  denied->AddCalendar({"work", "Work", Color{{1, 0, 0, 1}}});
  helper_.setEventStore(denied);
  // The store was never given an authorization status, so it shows no calendar and the data is an
  // empty list.
  EXPECT_EQ(helper_.calendarData(), (Json{{"calendars", Json::array()}}));
}

TEST_F(CalendarHelperTest, ColorTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> components;
    const char* expected;
  } cases[] = {
      {{1, 1}, "FFFFFF"},              // white, grey colour space
      {{1, 0, 0, 1}, "FF0000"},        // red
      {{0.5, 0.5, 0.5, 1}, "7F7F7F"},  // truncated, not rounded
      {{0, 0.25, 1, 0.3}, "003FFF"},
      {{0.5, 1}, "7F7F7F"},
      {{1.2, -0.1, nan, 1}, "FF0000"},  // out of range: held to 0..255
      {{2e9, -2e9, 1e300, 1}, "FF00FF"},
      {{0.5}, "7F7F7F"},
      {{}, "000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(CalendarHelper::ColorHexString(Color{c.components}), c.expected);
  }
}

TEST_F(CalendarHelperTest, StatusAndPermissionArePassedThrough) {
  // Each of the four platform values must come back unchanged.
  for (platform::calendar::AuthorizationStatus status = 0; status <= 3; ++status) {
    SCOPED_TRACE(status);
    store_->SetAuthorizationStatus(status);
    EXPECT_EQ(helper_.calendarPermissionStatus(), status);
  }
  store_->SetAuthorizationStatus(platform::calendar::kNotDetermined);
  store_->SetAccessAnswer(true);
  int calls = 0;
  helper_.requestCalendarPermission(
      [&](bool granted, const std::optional<platform::calendar::Error>& e) {
        ++calls;
        EXPECT_TRUE(granted);
        EXPECT_FALSE(e);
      });
  // The permission callback is delivered on the platform's queue, so the manual environment must
  // run before the call count can be checked.
  env_.RunUntilIdle();
  // Exactly one call, with access granted and no error.
  EXPECT_EQ(calls, 1);
}

// Real queues: a nested call from "calendar_queue" itself must not wait for itself.
TEST(CalendarHelperQueueTest, CalendarDataFromTheCalendarQueueRunsInline) {
  auto store = std::make_shared<FakeEventStore>();
  store->SetAuthorizationStatus(platform::calendar::kAuthorized);
  store->AddCalendar({"work", std::nullopt, Color{{0, 0, 0, 1}}});
  CalendarHelper helper(store);
  EXPECT_EQ(helper.calendarQueue()->name(), "calendar_queue");
  Json data;
  // Sync onto the helper's own queue: if calendarData also waited on that queue, this call would
  // never return.
  helper.calendarQueue()->Sync([&] { data = helper.calendarData(); });
  EXPECT_EQ(data["calendars"].size(), 1u);
  // Black components {0, 0, 0, 1} give "000000".
  EXPECT_EQ(data["calendars"][0]["color"], "000000");
}

}  // namespace
