// Notifications of the application's delegate.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate_test_fixture.h"
#include "platform/dispatch/notification_center.h"
#include "platform/notifications/push_notification_module.h"
#include "platform/notifications/user_notification_center.h"

namespace app_test {
namespace {

using platform::notifications::PushNotificationModule;
using Results = std::vector<platform::application::BackgroundFetchResult>;

// Every test starts with a delegate, kVehicleID selected and served by the server. The user_info
// of each posted remote-received and registered notification is collected in to_script_ and
// registered_.
class NotificationsTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    AppDelegateTest::SetUp();
    MakeDelegate();
    SelectVehicle(kVehicleID);
    server_.ServeDefaultVehicle(kVehicleID);
    for (auto [name, list] : {std::pair{PushNotificationModule::kRemoteReceived, &to_script_},
                              std::pair{PushNotificationModule::kRegistered, &registered_}}) {
      observers_.push_back(platform::dispatch::NotificationCenter::Default().AddObserver(
          std::string(name), nullptr,
          [list = list](const platform::dispatch::Notification& posted) {
            // Each observer writes to the list it captured, so the two notifications never mix.
            list->push_back(posted.user_info);
          }));
    }
  }
  void TearDown() override {
    // The observers capture pointers to fixture members. Removing them before the base teardown
    // keeps later posts from writing into destroyed vectors.
    for (auto token : observers_)
      platform::dispatch::NotificationCenter::Default().RemoveObserver(token);
    AppDelegateTest::TearDown();
  }

  // Delivers a remote notification and waits until its handler is settled.
  Results Deliver(const Json& payload) {
    auto settled = std::make_shared<Settled>();
    delegate_->didReceiveRemoteNotification(payload, Recorder(settled));
    // After the first result the environment runs until idle, so a late second settle shows up as
    // an extra result and fails an exact comparison.
    EXPECT_TRUE(env_.RunUntil([&] { return !settled->results.empty(); }));
    env_.RunUntilIdle();
    return settled->results;
  }

  std::vector<Json> to_script_;
  std::vector<Json> registered_;
  std::vector<platform::dispatch::NotificationCenter::Token> observers_;
};

// For each row the token is stored or removed, a payload is delivered, and the test checks the
// handler's results, whether the script got the payload, and how many calendar syncs were
// requested.
TEST_F(NotificationsTest, RoutingTable) {
  const Json silent = {{"content-available", 1}};
  const struct {
    const char* trace;
    bool token;
    Json payload;
    bool reaches_script;
    Results results;
    size_t calendar_syncs;
  } cases[] = {
      {"no token", false, {{"vehicle_id", 42}}, false, {1}, 0},
      {"no token, silent", false, {{"vehicle_id", 42}, {"aps", silent}}, false, {1}, 0},
      {"no token, referral", false, {{"alert_id", "REFERRAL_NEW"}}, false, {1}, 0},
      {"vehicle", true, {{"vehicle_id", 42}, {"alert_id", "CHARGE"}}, true, {1}, 0},
      {"vehicle, silent", true, {{"vehicle_id", 42}, {"aps", silent}}, false, {0}, 1},
      {"referral", true, {{"alert_id", "REFERRAL_NEW"}}, true, {1}, 0},
      {"referral, silent", true, {{"alert_id", "REFERRAL_NEW"}, {"aps", silent}}, true, {1}, 0},
      {"neither", true, {{"alert_id", "CHARGE"}}, false, {1}, 0},
      {"neither, silent", true, {{"aps", silent}}, false, {1}, 0},
      {"silent, vehicle not decimal",
       true,
       {{"vehicle_id", "4x2"}, {"aps", silent}},
       false,
       {1},
       0},
      {"silent, vehicle a fraction", true, {{"vehicle_id", 4.5}, {"aps", silent}}, false, {1}, 0},
      {"silent, vehicle with leading zeros",
       true,
       {{"vehicle_id", "0042"}, {"aps", silent}},
       false,
       {1},
       0},
      {"silent, vehicle 0", true, {{"vehicle_id", 0}, {"aps", silent}}, false, {1}, 0},
      {"silent, vehicle above the signed range",
       true,
       {{"vehicle_id", "9223372036854775808"}, {"aps", silent}},
       false,
       {1},
       0},
  };
  // Calendar sync is enabled once for all rows. The only row that syncs is the silent push for a
  // valid vehicle, which also settles with 0 instead of the no-data 1.
  StoreGroupValue("CALENDAR_SYNC_ENABLED", "true");
  // The rows from "4x2" to the id above the signed range are rejected by VehicleID::FromValue.
  // They neither sync nor reach the script, even though a token is present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    StoreKeychainText("OWNERAPI_AUTH_TOKEN",
                      c.token ? std::optional<std::string>(kToken) : std::nullopt);
    to_script_.clear();
    server_.ClearRequests();
    EXPECT_EQ(Deliver(c.payload), c.results);
    EXPECT_EQ(to_script_.size(), c.reaches_script ? 1u : 0u);
    size_t syncs = 0;
    for (const auto& request : server_.Requests()) syncs += request.endpoint == "CALENDAR_SYNC";
    EXPECT_EQ(syncs, c.calendar_syncs);
  }
}

// Rows cover the app-state mapping and the vehicle's text form: 42.0 arrives as "42", and "7"
// stays "7".
TEST_F(NotificationsTest, ScriptGetsTheVehicleAsTextAndTheAppState) {
  StoreToken();
  const struct {
    const char* trace;
    const char* tracked;  // nullptr: no callback yet
    std::string version;
    bool silent;
    Json vehicle_id;
    const char* app_state;
    const char* vehicle_text;
  } cases[] = {
      {"none yet", nullptr, "16.4", false, 42, "unknown", "42"},
      {"active", "active", "16.4", false, 42.0, "active", "42"},
      {"foreground", "transitioning_to_foreground", "16.4", false, "7", "inactive", "7"},
      {"background, v10", "background", "10.0", false, 42, "inactive", "42"},
      {"background, v9", "background", "9.3", false, 42, "background", "42"},
      {"inactive, v9", "inactive", "9.3", false, 42, "background", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    // Each row gets a fresh delegate, so a state tracked in one row cannot leak into the next. The
    // nullptr row has no lifecycle call at all.
    auto delegate = MakeDelegate();
    if (c.tracked) {
      std::string tracked = c.tracked;
      if (tracked == "active") delegate->applicationDidBecomeActive();
      if (tracked == "inactive") delegate->applicationWillResignActive();
      if (tracked == "background") delegate->applicationDidEnterBackground();
      if (tracked == "transitioning_to_foreground") delegate->applicationWillEnterForeground();
    }
    // The system version only matters for the "inactive" and "background" rows: "background" gives
    // "inactive" on 10.0 and "background" on 9.3.
    application_->SetSystemVersion(c.version);
    to_script_.clear();
    EXPECT_EQ(Deliver({{"vehicle_id", c.vehicle_id}, {"alert_id", "CHARGE"}}), Results{1});
    ASSERT_EQ(to_script_.size(), 1u);
    EXPECT_EQ(to_script_[0]["app_state"], c.app_state);
    EXPECT_EQ(to_script_[0]["vehicle_id"], c.vehicle_text);
  }
}

// Both pushes sync the pushed vehicle's calendar at its own path. The vehicle summary is fetched
// only when the pushed vehicle is the selected one.
TEST_F(NotificationsTest, SilentPushSyncsThePushedVehicleAndRefreshesOnlyTheSelectedOne) {
  StoreToken();
  StoreGroupValue("CALENDAR_SYNC_ENABLED", "true");
  for (uint64_t pushed : {kVehicleID, kVehicleID + 1}) {
    SCOPED_TRACE(pushed);
    server_.ClearRequests();
    EXPECT_EQ(Deliver({{"vehicle_id", pushed}, {"aps", {{"content-available", 1}}}}), Results{0});
    size_t summaries = 0;
    std::vector<std::string> synced_paths;
    for (const auto& request : server_.Requests()) {
      summaries += request.endpoint == "VEHICLE_SUMMARY";
      if (request.endpoint == "CALENDAR_SYNC") synced_paths.push_back(request.path);
    }
    EXPECT_EQ(summaries, pushed == kVehicleID ? 1u : 0u);
    EXPECT_EQ(synced_paths, std::vector<std::string>{"/owner/v1/vehicles/" +
                                                     std::to_string(pushed) + "/calendar-sync"});
  }
}

TEST_F(NotificationsTest, PresentationOptionsFollowTheTrackedState) {
  int64_t options = -1;
  auto present = [&] {
    delegate_->userNotificationCenterWillPresentNotification({}, [&](int64_t o) { options = o; });
    return options;
  };
  // No state is tracked yet, so all options (7) are used; only while active is it the badge (1).
  EXPECT_EQ(present(), 7);
  delegate_->applicationDidBecomeActive();
  EXPECT_EQ(present(), 1);
  delegate_->applicationWillResignActive();
  EXPECT_EQ(present(), 7);
}

TEST_F(NotificationsTest, DeviceTokenIsTheHexOfEveryByte) {
  std::vector<uint8_t> token32(32);
  // The bytes wrap modulo 256, which is what the end of the expected text checks: byte 29 is 261 −
  // 256 = 5, written "05", and byte 31 is 23, written "17".
  for (size_t i = 0; i < token32.size(); ++i) token32[i] = static_cast<uint8_t>(i * 9);
  const std::vector<uint8_t> token16(16, 0xab);
  const struct {
    std::vector<uint8_t> token;
    int64_t types;
    std::optional<std::string> stored;
  } cases[] = {
      {token32, 7, "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17"},
      {token16, 1, "abababababababababababababababab"},
      {token32, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types);
    registered_.clear();
    // With types 0 the stored token is cleared and registered_ stays empty, because the module is
    // not told.
    application_->SetNotificationTypes(c.types);
    delegate_->didRegisterForRemoteNotificationsWithDeviceToken(c.token);
    EXPECT_EQ(OVClientNative::remoteNotificationToken(), c.stored);
    EXPECT_EQ(registered_.size(), c.stored ? 1u : 0u);
    if (c.stored && !registered_.empty()) {
      EXPECT_EQ(registered_[0]["deviceToken"], *c.stored);
    }
  }
  // A failure after a successful registration clears the stored token.
  delegate_->didRegisterForRemoteNotificationsWithDeviceToken(token32);
  delegate_->didFailToRegisterForRemoteNotificationsWithError("no service");
  EXPECT_FALSE(OVClientNative::remoteNotificationToken().has_value());
}

TEST_F(NotificationsTest, ResponseBeforeTheTokenReachesTheScriptAndCompletesOnce) {
  ASSERT_TRUE(delegate_->didFinishLaunchingWithOptions(Json::object()));
  env_.RunUntilIdle();
  StoreToken();  // after the fresh install's wipe
  int completions = 0;
  // A response for a vehicle notification goes to the script with vehicle_id as text, and its
  // completion runs exactly once.
  platform::notifications::UserNotificationCenter::Current()->DeliverResponse(
      {{"n1", {{"vehicle_id", 42}, {"alert_id", "CHARGE"}}}}, [&] { ++completions; });
  env_.RunUntilIdle();
  EXPECT_EQ(completions, 1);
  ASSERT_EQ(to_script_.size(), 1u);
  EXPECT_EQ(to_script_[0]["vehicle_id"], "42");
}

}  // namespace
}  // namespace app_test
