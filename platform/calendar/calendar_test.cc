/*
 * Tests EventPredicate's window rule, DeviceEventStore reading calendars, events and access
 * answers from the device profile, and FakeEventStore's access answers and change notification.
 * Completions go to the global queue, so tests drain it with ManualTimeEnvironment::RunUntilIdle
 * before checking them. The device-store fixture builds the environment, the temporary home and
 * the store in that order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/application/device_profile.h"
#include "platform/calendar/event_store.h"
#include "platform/calendar/fake_event_store.h"
#include "platform/dispatch/manual_time.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

namespace platform::calendar {
namespace {

using foundation::Json;
using std::chrono::hours;

// Hours after the clock's epoch: At(11) is the same instant as a profile "start_ms" of 3'600'000 *
// 11 = 39,600,000.
Time At(int64_t hour) { return Time(hours(hour)); }

// `calls` lets a test check that the completion ran exactly once; the other fields keep its last
// arguments.
struct AccessAnswer {
  int calls = 0;
  bool granted = false;
  std::optional<Error> error;
};

AccessAnswer RequestAccess(EventStore& store, dispatch::ManualTimeEnvironment& env) {
  AccessAnswer answer;
  // Capturing `answer` by reference holds because the queue is drained before the function
  // returns.
  store.RequestAccessToEvents([&](bool granted, std::optional<Error> error) {
    ++answer.calls;
    answer.granted = granted;
    answer.error = std::move(error);
  });
  env.RunUntilIdle();
  return answer;
}

// Traces against the window [10, 20): "ends at the start" has 5 < 20 but neither 10 > 10 nor 5 >=
// 10, so it fails; "no end, at the start" takes its end as 10 and passes on 10 >= 10.
TEST(EventPredicateTest, MatchesEventsOverlappingTheWindowInItsCalendars) {
  EventPredicate predicate{At(10), At(20), {"work"}};
  struct Case {
    const char* name;
    std::optional<Time> start;
    std::optional<Time> end;
    const char* calendar;
    bool expected;
  } cases[] = {
      {"inside", At(11), At(12), "work", true},
      {"starts before, ends inside", At(5), At(11), "work", true},
      {"spans the window", At(5), At(25), "work", true},
      {"ends at the start", At(5), At(10), "work", false},
      {"starts at the end", At(20), At(21), "work", false},
      {"no end, at the start", At(10), std::nullopt, "work", true},
      {"no end, before", At(9), std::nullopt, "work", false},
      {"no start", std::nullopt, At(12), "work", false},
      {"other calendar", At(11), At(12), "home", false},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output.
    SCOPED_TRACE(c.name);
    Event event;
    event.calendar_identifier = c.calendar;
    event.start_date = c.start;
    event.end_date = c.end;
    EXPECT_EQ(predicate.Matches(event), c.expected);
  }
}

class DeviceEventStoreTest : public testing::Test {
 protected:
  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
  DeviceEventStore store_;
};

TEST_F(DeviceEventStoreTest, ReadsCalendarsAndEventsFromTheProfileOnlyWhenAuthorized) {
  // The color holds "x", read as 0; "not an event" is skipped; the 30-hour event lies outside the
  // window. The entry 42 is skipped as a calendar yet still counts toward positions, so the third
  // entry becomes "calendar-2"; its only event starts at 11 with no end.
  Json profile = {
      {"calendars", Json::array({{{"identifier", "work"},
                                  {"title", "Work"},
                                  {"color", {1, 0.5, "x", 1}},
                                  {"events", Json::array({{{"title", "Stand-up"},
                                                           {"start_ms", 3'600'000 * 11},
                                                           {"end_ms", 3'600'000 * 12},
                                                           {"organizer", "Ada"},
                                                           {"location", "Room 1"},
                                                           {"notes", "bring coffee"},
                                                           {"status", 2},
                                                           {"availability", 1},
                                                           {"all_day", true}},
                                                          "not an event",
                                                          {{"start_ms", 3'600'000 * 30}}})}},
                                 42,
                                 {{"events", Json::array({{{"start_ms", 3'600'000 * 11}}})}}})}};
  ASSERT_TRUE(application::WriteDeviceProfile(profile));
  // With no "permissions" entry the status is not authorized, so the calendars are withheld.
  EXPECT_TRUE(store_.EventCalendars().empty()) << "not determined";

  profile["permissions"]["calendar"] = kAuthorized;
  ASSERT_TRUE(application::WriteDeviceProfile(profile));
  std::vector<Calendar> calendars = store_.EventCalendars();
  // Two, not three: the number 42 is not a calendar.
  ASSERT_EQ(calendars.size(), 2u);
  EXPECT_EQ(calendars[0].identifier, "work");
  EXPECT_EQ(calendars[0].title, "Work");
  EXPECT_EQ(calendars[0].color.components, (std::vector<double>{1, 0.5, 0, 1}));
  EXPECT_EQ(calendars[1].identifier, "calendar-2");
  EXPECT_FALSE(calendars[1].title);
  EXPECT_TRUE(calendars[1].color.components.empty());

  std::vector<Event> events =
      store_.EventsMatching(store_.PredicateForEvents(At(10), At(20), calendars));
  // The Stand-up (11 to 12) and calendar-2's endless event at 11 match; the event at 30 does not.
  ASSERT_EQ(events.size(), 2u);
  const Event& event = events[0];
  EXPECT_EQ(event.calendar_identifier, "work");
  EXPECT_EQ(event.title, "Stand-up");
  EXPECT_EQ(event.start_date, At(11));
  EXPECT_EQ(event.end_date, At(12));
  EXPECT_EQ(event.organizer_name, "Ada");
  EXPECT_EQ(event.location, "Room 1");
  EXPECT_EQ(event.notes, "bring coffee");
  // The profile's status 2 and availability 1 are read as these constants.
  EXPECT_EQ(event.status, kEventStatusTentative);
  EXPECT_EQ(event.availability, kAvailabilityFree);
  EXPECT_TRUE(event.all_day);
  EXPECT_EQ(events[1].calendar_identifier, "calendar-2");
  EXPECT_FALSE(events[1].title);
  EXPECT_FALSE(events[1].end_date);
  EXPECT_FALSE(events[1].all_day);
}

TEST_F(DeviceEventStoreTest, AccessRequestTakesTheProfileAnswer) {
  // The profile answer 3 is kAuthorized; after the request, the status reads as that answer.
  ASSERT_TRUE(application::WriteDeviceProfile({{"permission_answers", {{"calendar", 3}}}}));
  AccessAnswer answer = RequestAccess(store_, env_);
  EXPECT_EQ(answer.calls, 1);
  EXPECT_TRUE(answer.granted);
  EXPECT_EQ(store_.AuthorizationStatusForEvents(), kAuthorized);
}

TEST(FakeEventStoreTest, AccessAnswersAndChangeNotification) {
  dispatch::ManualTimeEnvironment env;
  FakeEventStore store;
  // A refused prompt with an error leaves the status not determined.
  store.SetAccessAnswer(false, Error{5, "prompt failed"});
  AccessAnswer failed = RequestAccess(store, env);
  EXPECT_FALSE(failed.granted);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(store.AuthorizationStatusForEvents(), kNotDetermined);

  store.SetAccessAnswer(true);
  EXPECT_TRUE(RequestAccess(store, env).granted);
  store.SetAccessAnswer(false);
  // After one grant, the later false answer is ignored, yet the request still counts toward
  // access_request_count.
  EXPECT_TRUE(RequestAccess(store, env).granted) << "an answered request is not asked again";
  EXPECT_EQ(store.access_request_count(), 3);

  int changes = 0;
  // The count is checked without draining `env`, so the notification reaches the observer before
  // SimulateExternalChange returns; the observer is removed before `changes` leaves scope.
  auto token = dispatch::NotificationCenter::Default().AddObserver(
      std::string(EventStore::kChangedNotification), nullptr,
      [&](const dispatch::Notification&) { ++changes; });
  store.SimulateExternalChange();
  dispatch::NotificationCenter::Default().RemoveObserver(token);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace platform::calendar
