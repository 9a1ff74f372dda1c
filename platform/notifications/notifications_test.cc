/*
 * Tests the notification layer against the device profile and a manual-time dispatch environment.
 * It covers authorization requests and settings read through UserNotificationCenter, the centre
 * passing system-side notifications to a weakly held delegate, and PushNotificationModule turning
 * class operations into bridge device events. The fixtures write a profile, start asynchronous
 * calls, then run the environment until idle so the completions have run before the expectations.
 * CenterCompletionsTest counts outstanding completions when a test is constructed and again at
 * tear-down, so a completion left unsettled fails the test. Debug builds also check that a
 * delegate dropping a completion ends the process, naming that completion.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/application/application.h"
#include "platform/application/device_profile.h"
#include "platform/bridge/bridge.h"
#include "platform/dispatch/completion.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"
#include "platform/notifications/push_notification_module.h"
#include "platform/notifications/user_notification_center.h"

namespace platform::notifications {
namespace {

using foundation::Json;

// Every completion handed to the centre is settled by the end of each test.
class CenterCompletionsTest : public ::testing::Test {
 protected:
  // Runs after the test body, so the count is compared once every completion the test started
  // should have been called or destroyed.
  void TearDown() override {
    EXPECT_EQ(dispatch::OutstandingCompletions(), completions_at_start_)
        << "a completion is unsettled";
  }

 private:
  // Read during construction, before the test body runs, so completions already outstanding from
  // earlier tests are not counted against this one.
  const size_t completions_at_start_ = dispatch::OutstandingCompletions();
};

class NotificationCenterTest : public CenterCompletionsTest {
 protected:
  // ASSERT_TRUE inside a void helper returns only from this helper; the calling test goes on after
  // a failed write.
  void WriteProfile(const Json& profile) { ASSERT_TRUE(application::WriteDeviceProfile(profile)); }

  // What one authorization request reported: how often its completion ran, whether it granted
  // without an error, and whether it ran on the centre's own queue.
  struct Answer {
    int calls = 0;
    bool granted = false;
    bool on_center_queue = false;
  };
  Answer Request(int64_t options) {
    Answer answer;
    auto center = UserNotificationCenter::Current();
    // The completion captures answer and center by reference; RunUntilIdle below drains the queue
    // before answer leaves scope, so the completion has written it by then.
    center->RequestAuthorization(options, [&](bool granted, std::optional<std::string> error) {
      ++answer.calls;
      answer.granted = granted && !error;
      answer.on_center_queue = center->queue()->IsCurrent();
    });
    env_.RunUntilIdle();
    return answer;
  }
  // If the callback never runs, the default-constructed settings come back: not determined, every
  // setting disabled.
  NotificationSettings Settings() {
    NotificationSettings settings;
    UserNotificationCenter::Current()->GetNotificationSettings(
        [&](NotificationSettings s) { settings = s; });
    env_.RunUntilIdle();
    return settings;
  }

  foundation::ScopedTempHome home_;
  dispatch::ManualTimeEnvironment env_;
};

TEST_F(NotificationCenterTest, RequestAsksOnceAndKeepsTheAnswer) {
  struct Case {
    const char* trace;
    Json profile;
    int64_t options;
    bool granted;
    int64_t kept_types;  // -1: nothing kept
  };
  // With nothing kept yet, the kept value is OwnerAnswer() & options & kAllOptions. In the first
  // case 7 & (4 | 2) = 6, so it grants, alert is enabled and badge disabled. In the third 1 & 4 =
  // 0, a refusal kept as 0 and read back as denied. In the fourth the kept 1 wins over the answer
  // 7 and is returned unchanged.
  const Case cases[] = {
      {"owner allows all, asked for alert and sound",
       {{"permission_answers", {{"notifications", 7}}}},
       kOptionAlert | kOptionSound,
       true,
       kOptionAlert | kOptionSound},
      {"owner answers nothing: a refusal", Json::object(), kAllOptions, false, 0},
      {"owner allows badge only, asked for alert",
       {{"permission_answers", {{"notifications", 1}}}},
       kOptionAlert,
       false,
       0},
      {"already decided: not asked again",
       {{"notification_types", 1}, {"permission_answers", {{"notifications", 7}}}},
       kAllOptions,
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    // Each case's profile replaces the last one's: the second case expects not-determined right
    // after the first case kept types, so the write must drop earlier entries.
    WriteProfile(c.profile);
    // Before the request, only a profile already holding notification_types reads as authorized;
    // every such case here keeps a non-zero value.
    EXPECT_EQ(Settings().authorization_status, c.profile.contains("notification_types")
                                                   ? kAuthorizationAuthorized
                                                   : kAuthorizationNotDetermined);
    Answer answer = Request(c.options);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.granted, c.granted);
    EXPECT_TRUE(answer.on_center_queue);
    // The request always leaves a kept value, 0 for a refusal, so the entry is present afterwards
    // in every case.
    EXPECT_EQ(application::DeviceNotificationTypes(), std::optional<int64_t>(c.kept_types));
    const NotificationSettings settings = Settings();
    EXPECT_EQ(settings.alert_setting,
              (c.kept_types & kOptionAlert) ? kSettingEnabled : kSettingDisabled);
    EXPECT_EQ(settings.badge_setting,
              (c.kept_types & kOptionBadge) ? kSettingEnabled : kSettingDisabled);
    EXPECT_EQ(settings.authorization_status,
              c.kept_types == 0 ? kAuthorizationDenied : kAuthorizationAuthorized);
    // The application's legacy types read the same choice.
    EXPECT_EQ(application::LinuxApplication().CurrentUserNotificationTypes(), c.kept_types);
  }
}

class RecordingDelegate : public UserNotificationCenterDelegate {
 public:
  // Records the user info and answers with options 5 (badge | alert) at once, so the centre's
  // caller sees the answer before PresentNotification returns.
  void userNotificationCenterWillPresentNotification(const Notification& notification,
                                                     PresentationCompletion completion) override {
    presented.push_back(notification.user_info);
    completion(5);
  }
  void userNotificationCenterDidReceiveNotificationResponse(
      const NotificationResponse& response, ResponseCompletion completion) override {
    responses.push_back(response.notification.user_info);
    completion();
  }
  std::vector<Json> presented;
  std::vector<Json> responses;
};

using UserNotificationCenterDelegateTest = CenterCompletionsTest;

TEST_F(UserNotificationCenterDelegateTest, SystemSideReachesTheDelegateWhileItLives) {
  auto center = UserNotificationCenter::Current();
  auto delegate = std::make_shared<RecordingDelegate>();
  // The centre is process-wide, so this delegate stays in its slot after the test; only the weak
  // hold lets it lapse once the shared_ptr goes.
  center->SetDelegate(delegate);
  int64_t options = -1;
  int responses_done = 0;
  center->PresentNotification({"n1", {{"a", 1}}}, [&](int64_t o) { options = o; });
  center->DeliverResponse({{"n2", {{"b", 2}}}}, [&] { ++responses_done; });
  // No queue is run: presentation and response reach the delegate on the calling thread.
  EXPECT_EQ(options, 5);
  EXPECT_EQ(responses_done, 1);
  EXPECT_EQ(delegate->presented, (std::vector<Json>{Json{{"a", 1}}}));
  EXPECT_EQ(delegate->responses, (std::vector<Json>{Json{{"b", 2}}}));

  delegate.reset();  // held weakly: gone
  center->PresentNotification({"n3", Json::object()}, [&](int64_t o) { options = o; });
  center->DeliverResponse({{"n4", Json::object()}}, [&] { ++responses_done; });
  // With the delegate gone, the centre answers presentation with 0 options and still runs the
  // response completion, so nothing is left unsettled for TearDown.
  EXPECT_EQ(options, 0);
  EXPECT_EQ(responses_done, 2);
}

#ifndef NDEBUG

// A delegate that keeps neither completion: the centre's names say whose completion was lost.
class DroppingDelegate : public UserNotificationCenterDelegate {
 public:
  void userNotificationCenterWillPresentNotification(
      const Notification& /*notification*/, PresentationCompletion /*completion*/) override {}
  void userNotificationCenterDidReceiveNotificationResponse(
      const NotificationResponse& /*response*/, ResponseCompletion /*completion*/) override {}
};

TEST_F(UserNotificationCenterDelegateTest, ADelegateThatDropsACompletionIsADefect) {
  // The threadsafe style re-executes the test binary for each death statement instead of only
  // forking, which suits a process that may already run other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* trace;
    void (*deliver)(UserNotificationCenter& center);
    const char* log;
  } cases[] = {
      {"will present",
       [](UserNotificationCenter& center) {
         center.PresentNotification({"n1", {}}, [](int64_t) {});
       },
       "completion \"UserNotificationCenter.PresentNotification\" dropped uncalled"},
      {"response",
       [](UserNotificationCenter& center) {
         center.DeliverResponse({{"n2", {}}}, [] {});
       },
       "completion \"UserNotificationCenter.DeliverResponse\" dropped uncalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    // In the child the delegate lets its completion be destroyed uncalled; debug builds then end
    // the process with a log naming the completion by the name the centre set.
    EXPECT_DEATH(
        {
          auto center = UserNotificationCenter::Current();
          auto delegate = std::make_shared<DroppingDelegate>();
          center->SetDelegate(delegate);
          c.deliver(*center);
        },
        c.log);
  }
}

#endif  // NDEBUG

// Keeps device events in arrival order and ignores view events.
class EventRecorder : public bridge::EventListener {
 public:
  void OnDeviceEvent(const std::string& name, const Json& body) override {
    events.emplace_back(name, body);
  }
  void OnViewEvent(int64_t, const std::string&, const Json&) override {}
  std::vector<std::pair<std::string, Json>> events;
};

TEST(PushNotificationModuleTest, ClassOperationsBecomeScriptEventsOfLiveModules) {
  // Before any module exists the reports reach nobody.
  PushNotificationModule::didReceiveRemoteNotification({{"early", true}});

  bridge::ModuleRegistry registry;
  // Registered under a key that differs from the module's own name; the lookup below uses
  // ModuleName()'s kModuleName.
  registry.Add<PushNotificationModule>("PushNotificationModule");
  std::shared_ptr<bridge::Bridge> bridge = bridge::Bridge::Start(registry);
  ASSERT_TRUE(bridge->ModuleNamed("PushNotifications"));
  auto recorder = std::make_shared<EventRecorder>();
  bridge->SetEventListener(recorder);

  // Each call posts on the default notification centre and the module's observer forwards it, so
  // the events are recorded without running any queue.
  PushNotificationModule::didRegisterUserNotificationSettings({{"types", 7}});
  // Token bytes become lower-case hex, two digits per byte: 0a ff 10 gives "0aff10".
  PushNotificationModule::didRegisterForRemoteNotificationsWithDeviceToken({0x0a, 0xff, 0x10});
  PushNotificationModule::didReceiveRemoteNotification({{"vehicle_id", "42"}});
  PushNotificationModule::didReceiveLocalNotification({{"alertBody", "hi"}});
  const std::vector<std::pair<std::string, Json>> expected = {
      {"notificationSettingsRegistered", {{"types", 7}}},
      {"remoteNotificationsRegistered", {{"deviceToken", "0aff10"}}},
      {"remoteNotificationReceived", {{"vehicle_id", "42"}}},
      {"localNotificationReceived", {{"alertBody", "hi"}}},
  };
  // The early report is absent: it was posted before any module observed, and posts are not kept
  // for later observers.
  EXPECT_EQ(recorder->events, expected);
}

}  // namespace
}  // namespace platform::notifications
