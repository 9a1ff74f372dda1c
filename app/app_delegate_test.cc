// Start-up and the life-cycle state of the application's delegate.

#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "app/app_delegate_test_fixture.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/paths.h"
#include "platform/notifications/user_notification_center.h"

namespace app_test {
namespace {

using platform::application::kLaunchOptionsLocalNotificationKey;
using platform::application::kLaunchOptionsRemoteNotificationKey;
using platform::application::kLaunchOptionsURLKey;

class StartUpTest : public AppDelegateTest {
 protected:
  // Looks the item up through the shared keychain helper. The callback only copies the text out,
  // and any error is ignored. RunUntilIdle drains the queues so the callback has run before the
  // result is read. The result is true only when some text came back.
  bool ItemStored(const std::string& identifier) {
    std::optional<std::string> value;
    KeychainAccessHelper::sharedInstance().retrieveItemString(
        identifier, std::nullopt,
        [&](std::optional<std::string> text, std::optional<KeychainError>) { value = text; });
    env_.RunUntilIdle();
    return value.has_value();
  }
  // Each call builds a new delegate through MakeDelegate and asserts that launching returned true.
  // It then runs the queues until idle so deferred start-up work has finished. root_view_ is
  // filled only by the environment's create_root_view hook, so its presence shows that start-up
  // reached the root view.
  void Launch(const Json& launch_options = Json::object()) {
    ASSERT_TRUE(MakeDelegate()->didFinishLaunchingWithOptions(launch_options));
    env_.RunUntilIdle();
    ASSERT_TRUE(root_view_.has_value());
  }
};

// Each case stores the token, then plants the markers of an earlier launch. These are
// APP_PREVIOUSLY_LAUNCHED in the app-group defaults or, for the previous generation, UUIDKey in
// the standard defaults. kept is whether the token must survive the launch. Either marker alone is
// enough to keep it, and with neither the keychain is wiped.
TEST_F(StartUpTest, FreshInstallWipesTheKeychainAndAnUpdateKeepsIt) {
  const struct {
    const char* trace;
    bool previously_launched;
    bool legacy_data;
    bool kept;
  } cases[] = {
      {"fresh install", false, false, false},
      {"update", true, false, true},
      {"update from the previous generation", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    StoreToken();
    if (c.previously_launched) StoreGroupValue("APP_PREVIOUSLY_LAUNCHED", "3.2.0");
    if (c.legacy_data) {
      ASSERT_TRUE(UserDefaultsAccessHelper::storeStandardValue(Json("uuid"), "UUIDKey", true));
    }
    Launch();
    EXPECT_EQ(ItemStored("OWNERAPI_AUTH_TOKEN"), c.kept);
    // Both markers are cleared and the delegate terminated at the end of each case, so the next
    // case's launch sees only the markers it plants itself.
    StoreGroupValue("APP_PREVIOUSLY_LAUNCHED", nullptr);
    ASSERT_TRUE(UserDefaultsAccessHelper::storeStandardValue(std::nullopt, "UUIDKey", true));
    delegate_->applicationWillTerminate();
  }
}

TEST_F(StartUpTest, DamagedSettingsFileIsNoFreshInstall) {
  // The settings files as the last launch left them, each cut short by its last byte or not: a
  // file that is there but cannot be read says nothing about earlier launches, so the keychain
  // stays, and the launch is recorded again (the version the last start-up stored, else this
  // bundle's) so that the next one is ordinary. Only without any files is a launch fresh.
  const Json previously_launched = {{"APP_PREVIOUSLY_LAUNCHED", "3.2.0"}};
  // A standard file with a stored version but without the previous generation's UUIDKey.
  const Json last_version = {{"APP_VERSION", "3.1.0"}};
  const Json legacy = {{"UUIDKey", "uuid"}, {"APP_VERSION", "3.1.0"}};
  const struct {
    const char* trace;
    Json group;  // null: no file
    bool cut_group;
    Json standard;  // null: no file
    bool cut_standard;
    bool kept;
    // Worked through the table: with the group file cut short, the intact standard file's
    // APP_VERSION 3.1.0 is recorded. With the standard file cut short, no stored version is
    // readable, so the bundle's 3.2.1 from Info.json is recorded. With the group file intact, its
    // own 3.2.0 stays.
    std::optional<std::string> recorded;  // APP_PREVIOUSLY_LAUNCHED in the group file after
  } cases[] = {
      {"fresh install", nullptr, false, nullptr, false, false, std::nullopt},
      {"app-group file cut short", previously_launched, true, last_version, false, true, "3.1.0"},
      {"standard file cut short", Json::object(), false, legacy, true, true, "3.2.1"},
      {"both cut short", previously_launched, true, legacy, true, true, "3.2.1"},
      {"standard file cut short, app group intact", previously_launched, false, legacy, true, true,
       "3.2.0"},
  };
  const std::string group_id = AppDelegate::kAppGroupIdentifier;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    // A new temporary home for this case. It is created before the file paths below are derived.
    platform::foundation::ScopedTempHome home;
    const std::filesystem::path group_file = platform::foundation::AppGroupDirectory(group_id) /
                                             "Library" / "Preferences" / (group_id + ".json");
    const std::filesystem::path standard_file =
        platform::foundation::LibraryDirectory("Preferences") / "standard.json";
    // Writes each settings file the case has. A null member set means that file is not written at
    // all.
    for (const auto& [file, members, cut] :
         {std::tuple(group_file, c.group, c.cut_group),
          std::tuple(standard_file, c.standard, c.cut_standard)}) {
      if (members.is_null()) continue;
      std::string text = members.dump();
      // The members are objects, so their dump ends in the closing brace; dropping it leaves a
      // file that exists but does not parse. For example, {"APP_VERSION":"3.1.0"} becomes
      // {"APP_VERSION":"3.1.0".
      if (cut) text.pop_back();
      ASSERT_TRUE(platform::foundation::EnsureDirectory(file.parent_path()));
      ASSERT_TRUE(platform::foundation::WriteFileAtomically(file, text));
    }
    StoreToken();
    Launch();
    EXPECT_EQ(ItemStored("OWNERAPI_AUTH_TOKEN"), c.kept);
    // What the next launch finds.
    platform::defaults::Defaults next(group_file);
    const std::optional<Json> recorded = next.Get("APP_PREVIOUSLY_LAUNCHED");
    // An expected string is compared as Json; no expectation means the key must be absent.
    EXPECT_EQ(recorded, c.recorded ? std::optional<Json>(*c.recorded) : std::nullopt);
    delegate_->applicationWillTerminate();
  }
}

TEST_F(StartUpTest, BundleURLOfARelativeAppDirectoryNamesAnAbsolutePath) {
  // The app directory as a relative --app-dir gives it.
  bundle_.reset();
  bundle_ = std::make_unique<platform::application::ScopedMainBundle>(
      app_.path().lexically_relative(std::filesystem::current_path()));
  Launch();
  ASSERT_TRUE(root_view_->bundle_url);
  const std::string& url = *root_view_->bundle_url;
  ASSERT_EQ(url.rfind("file:///", 0), 0u) << url << ": the path is the URL's, not a host name";
  EXPECT_TRUE(std::filesystem::equivalent(url.substr(std::string("file://").size()),
                                          app_.path() / "main.jsbundle"))
      << url;
  delegate_->applicationWillTerminate();
}

// The cases sit below, at and above version 10. A phone-key start and the notification delegate
// are expected only from 10.0 on.
TEST_F(StartUpTest, PhoneKeyAndNotificationDelegateFromVersionTen) {
  const struct {
    const char* version;
    int phone_key_starts;
    bool notification_delegate;
  } cases[] = {{"9.3", 0, false}, {"10.0", 1, true}, {"10.3.1", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto center = platform::notifications::UserNotificationCenter::Current();
    // The notification center's delegate is cleared before each case so that one set by an earlier
    // case cannot satisfy this case's check.
    center->SetDelegate({});
    application_->SetSystemVersion(c.version);
    // The start_phone_key hook counts into this field, so it is zeroed per case.
    phone_key_starts_ = 0;
    Launch();
    EXPECT_EQ(phone_key_starts_, c.phone_key_starts);
    EXPECT_EQ(center->delegate() == delegate_, c.notification_delegate);
    delegate_->applicationWillTerminate();
  }
}

TEST_F(StartUpTest, InitialPropertiesAndAnalyticsFollowTheTrackingId) {
  for (bool with_tracking_id : {true, false}) {
    SCOPED_TRACE(with_tracking_id ? "with tracking id" : "without");
    // Configure rewrites env.json with or without GOOGLE_ANALYTICS_ID and rebuilds the main bundle
    // and client on it.
    Configure(with_tracking_id);
    hits_.Clear();
    application_->SetApplicationState(platform::application::kApplicationStateBackground);
    // Fixing the wall clock makes appStartTimestamp exact: 1'700'000'123'456 ms is expected back
    // as the double 1700000123456.0.
    env_.clock().SetWallMillis(1'700'000'123'456);
    Launch();
    const Json& properties = root_view_->initial_properties;
    // googleAnalyticsTrackerID is the only key that depends on the case. The size check also fails
    // if any key beyond the expected nine or ten appears.
    EXPECT_EQ(properties.size(), with_tracking_id ? 10u : 9u) << properties;
    EXPECT_EQ(properties["ownerAPIClientSecret"], "client-secret-1");  // the script's, whole
    EXPECT_EQ(properties["ownerAPIBaseURL"], server_.base_url());
    EXPECT_EQ(properties["launchedAppState"], "background");
    EXPECT_EQ(properties["gitHash"], "abc123");
    EXPECT_EQ(properties["mode"], "PRODUCTION");
    EXPECT_EQ(properties["appStartTimestamp"], 1'700'000'123'456.0);
    EXPECT_EQ(properties.contains("googleAnalyticsTrackerID"), with_tracking_id);
    EXPECT_EQ(client_->shouldCaptureGAEvents(), with_tracking_id);
    // HitCount only counts hits sent for kTrackingID, so without the id no launch hit is expected.
    EXPECT_EQ(HitCount("app_launched_standard"), with_tracking_id ? 1u : 0u);
    EXPECT_EQ(root_view_->module_name, "OrvaneApp");
    EXPECT_EQ(root_view_->bundle_url, "file://" + (app_.path() / "main.jsbundle").string());
    EXPECT_EQ(root_view_->background_color.alpha, 0.7);
    // The minimum background fetch interval is expected to be 900 seconds.
    EXPECT_EQ(platform::application::Application::Shared()->MinimumBackgroundFetchInterval(), 900);
    ASSERT_NE(delegate_->window(), nullptr);
    EXPECT_TRUE(delegate_->window()->key_and_visible);
    // The version keys are stored.
    EXPECT_EQ(OVClientNative::appVersion(), "3.2.1");
    EXPECT_EQ(OVClientNative::appBuildNumber(), "417");
    delegate_->applicationWillTerminate();
  }
}

TEST_F(StartUpTest, LaunchOptionsHandTheScriptAPreparedRemoteNotification) {
  // Only a remote notification is rewritten: its numeric vehicle_id 42 must reach the script as
  // the string "42", with its other fields untouched. Local notifications and URLs pass as they
  // came. Only empty options count as a standard launch for analytics.
  const struct {
    const char* trace;
    Json options;
    Json expected;
    bool standard_launch;
  } cases[] = {
      {"standard", Json::object(), Json::object(), true},
      {"remote notification",
       {{kLaunchOptionsRemoteNotificationKey, {{"vehicle_id", 42}, {"alert_id", "CHARGE"}}}},
       {{kLaunchOptionsRemoteNotificationKey, {{"vehicle_id", "42"}, {"alert_id", "CHARGE"}}}},
       false},
      {"local notification stays as it came",
       {{kLaunchOptionsLocalNotificationKey, {{"vehicle_id", 7}, {"fireDate", 1}}}},
       {{kLaunchOptionsLocalNotificationKey, {{"vehicle_id", 7}, {"fireDate", 1}}}},
       false},
      {"url",
       {{kLaunchOptionsURLKey, "orvane://vehicle"}},
       {{kLaunchOptionsURLKey, "orvane://vehicle"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    hits_.Clear();
    Launch(c.options);
    EXPECT_EQ(root_view_->launch_options, c.expected);
    EXPECT_EQ(HitCount("app_launched_standard"), c.standard_launch ? 1u : 0u);
    delegate_->applicationWillTerminate();
  }
}

// The table expects the image directory to be cleared whenever the stored generation differs from
// the build's, including when none is stored, but not when the build names none. After launch, the
// stored generation must equal the build's, or be absent when the build names none.
TEST_F(StartUpTest, ImageCacheGenerationClearsTheDirectoryWhenItChanges) {
  const struct {
    const char* trace;
    std::optional<std::string> stored;
    std::optional<std::string> build;
    bool cleared;
  } cases[] = {
      {"none stored", std::nullopt, "g2", true},
      {"same generation", "g2", "g2", false},
      {"new generation", "g1", "g2", true},
      {"build names none", "g1", std::nullopt, false},
      {"neither", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    // A build without a generation leaves COLORIZED_IMAGE_DIR_HASH out of env.json.
    Configure(true, c.build);
    OVClientNative::setStoredColorizedImageDirectoryHash(c.stored);
    // A file placed in the directory makes clearing observable as the file's disappearance.
    const std::filesystem::path image = client_->colorizedImageDirectoryPath() / "car.png";
    ASSERT_TRUE(platform::foundation::EnsureDirectory(image.parent_path()));
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(image, "png"));
    Launch();
    EXPECT_EQ(!std::filesystem::exists(image), c.cleared);
    EXPECT_EQ(OVClientNative::storedColorizedImageDirectoryHash(), c.build);
    delegate_->applicationWillTerminate();
  }
}

TEST_F(StartUpTest, LoadingImageFollowsThePhoneScreenHeight) {
  // Only the 568 and 667 point phone images exist in the bundle. A 736 point phone, an 812 point
  // phone and a pad all expect no image.
  WriteApp("LaunchImage-700-568h@2x.png", "png");
  WriteApp("LaunchImage-800-667h@2x.png", "png");
  const struct {
    platform::application::UserInterfaceIdiom idiom;
    double height;
    const char* image;  // nullptr: none
  } cases[] = {
      {platform::application::kUserInterfaceIdiomPhone, 568, "LaunchImage-700-568h@2x.png"},
      {platform::application::kUserInterfaceIdiomPhone, 667, "LaunchImage-800-667h@2x.png"},
      {platform::application::kUserInterfaceIdiomPhone, 736, nullptr},  // missing from the bundle
      {platform::application::kUserInterfaceIdiomPhone, 812, nullptr},
      {platform::application::kUserInterfaceIdiomPad, 667, nullptr},
  };
  // One delegate serves every case. The idiom and screen are changed on the fake application
  // before each lookup.
  MakeDelegate();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.idiom) + " " + std::to_string(c.height));
    application_->SetUserInterfaceIdiom(c.idiom);
    application_->SetScreen({0, 0, 375, c.height}, 2);
    std::optional<std::filesystem::path> image = delegate_->loadingImageForRootView();
    EXPECT_EQ(image.has_value(), c.image != nullptr);
    // The filename is compared only when both sides have an image; a mismatch in presence is
    // already reported above.
    if (image && c.image) {
      EXPECT_EQ(image->filename(), c.image);
    }
  }
}

TEST_F(StartUpTest, ApplicationStatesAndLifeCycle) {
  // Values outside 0 to 2, such as 3 and -1, map to "unknown".
  const std::pair<int64_t, const char*> names[] = {
      {0, "active"}, {1, "inactive"}, {2, "background"}, {3, "unknown"}, {-1, "unknown"}};
  for (const auto& [state, name] : names) {
    EXPECT_EQ(AppDelegate::applicationStateString(state), name);
  }
  MakeDelegate();
  EXPECT_FALSE(delegate_->trackedAppState().has_value());
  // The fake application passes its transitions to the delegate only once it is set as the
  // application's delegate.
  application_->SetDelegate(delegate_);
  const std::pair<void (platform::application::Application::*)(), const char*> steps[] = {
      {&platform::application::Application::BecomeActive, "active"},
      {&platform::application::Application::ResignActive, "inactive"},
      {&platform::application::Application::EnterBackground, "background"},
      {&platform::application::Application::EnterForeground, "transitioning_to_foreground"},
  };
  for (const auto& [step, tracked] : steps) {
    (application_.fake().*step)();
    EXPECT_EQ(delegate_->trackedAppState(), tracked);
  }
  // openURL is called on the delegate directly. The fixture's open_url hook records the URL and
  // always returns true.
  application_->SetDelegate(nullptr);
  EXPECT_TRUE(delegate_->openURL("orvane://x", std::nullopt, nullptr));
  EXPECT_EQ(opened_urls_, std::vector<std::string>{"orvane://x"});
}

}  // namespace
}  // namespace app_test
