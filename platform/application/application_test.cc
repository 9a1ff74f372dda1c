/*
 * Tests the bundle, the standard folders, locale and version parsing, the Linux application's
 * device facts and the order of the life cycle. BundleTest builds a temporary app directory
 * holding an Info.json, resources and an images subdirectory, with one more file beside the app
 * directory, so lookups can be checked both inside and outside it. Scoped helpers install a main
 * bundle, a fake application or a temporary home and then restore what was there before, and the
 * tests check that restoration. The life-cycle test records the state at each delegate call, which
 * shows whether each step changes the state before or after telling the delegate.
 */
#include "platform/application/application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/application/application_testing.h"
#include "platform/application/bundle.h"
#include "platform/application/device_profile.h"
#include "platform/application/folders.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"

namespace platform::application {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  // The file outside.json lies in the parent of the app directory, so the "../outside" case can
  // check that lookups do not climb out of it.
  void SetUp() override {
    app_dir_ = root_.path() / "app";
    ASSERT_TRUE(foundation::EnsureDirectory(app_dir_ / "images"));
    Write(app_dir_ / "Info.json",
          R"({"CFBundleShortVersionString": "3.2.1", "CFBundleVersion": "417",
              "CFBundleIdentifier": "com.example.App", "LogLevel": 4})");
    Write(app_dir_ / "env.json", "{}");
    Write(app_dir_ / "main.jsbundle", "bundle");
    Write(root_.path() / "outside.json", "secret");
  }
  // An ASSERT inside a void helper ends only the helper, not the calling test.
  static void Write(const std::filesystem::path& path, const std::string& text) {
    ASSERT_TRUE(foundation::WriteFileAtomically(path, text));
  }

  foundation::TempDirectory root_;
  std::filesystem::path app_dir_;
};

TEST_F(BundleTest, FindsOnlyRegularFilesInsideTheAppDirectory) {
  Bundle bundle(app_dir_);
  struct Case {
    const char* name;
    const char* type;
    bool found;
  };
  // Only regular files directly inside the app directory count: the images directory, names
  // through "..", and the empty name all give nothing.
  const Case cases[] = {
      {"env", "json", true}, {"main", "jsbundle", true},    {"missing", "json", false},
      {"images", "", false}, {"../outside", "json", false}, {"..", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "." + c.type);
    std::optional<std::filesystem::path> path = bundle.PathForResource(c.name, c.type);
    EXPECT_EQ(path.has_value(), c.found);
    if (path) {
      EXPECT_EQ(path->parent_path(), app_dir_);
    }
  }
  EXPECT_EQ(bundle.ReadResource("main", "jsbundle"), "bundle");
  EXPECT_FALSE(bundle.ReadResource("../outside", "json").has_value());
}

TEST_F(BundleTest, InfoValuesComeFromInfoJson) {
  Bundle bundle(app_dir_);
  EXPECT_EQ(bundle.ShortVersion(), "3.2.1");
  EXPECT_EQ(bundle.Version(), "417");
  EXPECT_EQ(bundle.Identifier(), "com.example.App");
  EXPECT_FALSE(bundle.AppIdentifierPrefix().has_value());
  EXPECT_EQ(bundle.InfoValue("LogLevel"), 4);
  // InfoString answers only for text values, so a numeric entry gives nullopt even though
  // InfoValue returns it.
  EXPECT_FALSE(bundle.InfoString("LogLevel").has_value()) << "a number is not text";
  EXPECT_TRUE(bundle.InfoValue("Missing").is_null());
}

TEST_F(BundleTest, MissingOrMalformedInfoGivesNoValues) {
  // Each case either deletes Info.json (the empty string) or writes malformed or non-object JSON;
  // every one must leave the info values empty.
  for (const char* info : {"", "not json", "[1, 2]", "null"}) {
    SCOPED_TRACE(info);
    if (*info) {
      Write(app_dir_ / "Info.json", info);
    } else {
      std::filesystem::remove(app_dir_ / "Info.json");
    }
    Bundle bundle(app_dir_);
    EXPECT_FALSE(bundle.ShortVersion().has_value());
    EXPECT_TRUE(bundle.InfoValue(Bundle::kIdentifierKey).is_null());
  }
  // A bundle with an empty directory path finds no resources.
  Bundle none{std::filesystem::path()};
  EXPECT_FALSE(none.PathForResource("env", "json").has_value());
}

TEST_F(BundleTest, ScopedMainBundleInstallsAndRestores) {
  std::shared_ptr<const Bundle> before = Bundle::Main();
  {
    ScopedMainBundle scoped(app_dir_);
    EXPECT_EQ(Bundle::Main()->directory(), app_dir_);
    EXPECT_EQ(Bundle::Main()->ShortVersion(), "3.2.1");
  }
  // Leaving the scope puts back the very bundle object that was main before.
  EXPECT_EQ(Bundle::Main(), before);
}

TEST(FoldersTest, StandardFoldersLieUnderTheHomeDirectory) {
  foundation::ScopedTempHome home;
  EXPECT_EQ(CachesDirectory(), home.path() / "Library" / "Caches");
  EXPECT_EQ(DocumentsDirectory(), home.path() / "Documents");
  EXPECT_EQ(AppGroupContainer("group.com.example.App"),
            home.path() / "AppGroup" / "group.com.example.App");
  // Group names that are empty, dot entries, contain a slash or are absolute give an empty path
  // rather than one outside AppGroup.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(AppGroupContainer(bad).empty());
  }
}

TEST(ApplicationTest, CountryCodeIsTheRegionOfTheLocaleName) {
  struct Case {
    const char* locale;
    std::optional<std::string> country;
  };
  // Codeset and modifier are ignored. Names with no underscore, or with nothing after it, such as
  // "C.UTF-8" and "en_", give no country.
  const Case cases[] = {
      {"en_US.UTF-8", "US"},       {"de_DE@euro", "DE"}, {"fr_CA", "CA"},
      {"sr_RS.UTF-8@latin", "RS"}, {"C", std::nullopt},  {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},     {"en", std::nullopt}, {"en_", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(CountryCodeFromLocaleName(c.locale), c.country);
  }
}

TEST(ApplicationTest, LinuxApplicationReportsAVersionAndLogsOpenSettings) {
  LinuxApplication linux_application;
  std::string version = linux_application.SystemVersion();
  EXPECT_FALSE(version.empty());
  // Only digits and dots are expected in the version text.
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;

  foundation::LogCapture log;
  linux_application.OpenSettings();
  EXPECT_EQ(log.Count("Open settings"), 1u);
}

TEST(ApplicationTest, ScopedFakeReplacesTheSharedApplicationAndRestoresIt) {
  std::shared_ptr<Application> before = Application::Shared();
  {
    ScopedFakeApplication fake;
    fake->SetSystemVersion("9.3");
    fake->SetCountryCode(std::nullopt);
    EXPECT_EQ(Application::Shared()->SystemVersion(), "9.3");
    EXPECT_FALSE(Application::Shared()->CurrentCountryCode().has_value());
    Application::Shared()->OpenSettings();
    EXPECT_EQ(fake->open_settings_count(), 1);
  }
  EXPECT_EQ(Application::Shared(), before);
}

TEST(ApplicationTest, VersionsCompareByTheirNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Each pair is checked both ways, so the order must flip sign. "10" against "10.0" is -1 because
  // "10" runs out first, and "10.0b" beats "10.0a" on its final letter.
  const Case cases[] = {
      {"9.3", "10.0", -1}, {"10.0", "10.0", 0}, {"10.3.1", "10.0", 1},
      {"10", "10.0", -1},  {"16.4", "10", 1},   {"010.0", "10.0", 0},
      {"9.10", "9.9", 1},  {"", "10", -1},      {"10.0b", "10.0a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order);
  }
}

TEST(ApplicationTest, LinuxApplicationReadsTheDeviceFactsFromTheProfile) {
  // In a fresh temporary home the first block expects every default: version 16.4, no notification
  // types, phone, 844-point height and scale 3.
  foundation::ScopedTempHome home;
  LinuxApplication device;
  EXPECT_EQ(device.SystemVersion(), "16.4");  // never the kernel's release
  EXPECT_EQ(device.CurrentUserNotificationTypes(), 0);
  EXPECT_EQ(device.userInterfaceIdiom(), kUserInterfaceIdiomPhone);
  EXPECT_EQ(device.ScreenBounds().height, 844);
  EXPECT_EQ(device.ScreenScale(), 3);
  // The state starts active, so background time is unlimited until the state is set to background
  // below.
  EXPECT_EQ(device.BackgroundTimeRemaining(), LinuxApplication::kBackgroundTimeUnlimited);
  EXPECT_FALSE(device.IsRegisteredForRemoteNotifications());

  ASSERT_TRUE(WriteDeviceProfile({{"system_version", "9.3"},
                                  {"notification_types", 5},
                                  {"user_interface_idiom", 1},
                                  {"background_time_remaining", 1.5},
                                  {"screen", {{"width", 320}, {"height", 568}, {"scale", 3}}}}));
  EXPECT_EQ(device.SystemVersion(), "9.3");
  EXPECT_EQ(device.CurrentUserNotificationTypes(), 5);
  EXPECT_EQ(device.userInterfaceIdiom(), kUserInterfaceIdiomPad);
  EXPECT_EQ(device.ScreenBounds().width, 320);
  EXPECT_EQ(device.ScreenBounds().height, 568);
  EXPECT_EQ(device.ScreenScale(), 3);
  // The profile's 1.5 seconds count only once the state is background.
  device.SetApplicationState(kApplicationStateBackground);
  EXPECT_EQ(device.BackgroundTimeRemaining(), 1.5);

  foundation::LogCapture log;
  device.RegisterForRemoteNotifications();
  EXPECT_TRUE(device.IsRegisteredForRemoteNotifications());
  // The address's query must not reach the log; only its scheme is written.
  EXPECT_FALSE(device.OpenURL("orvane://secret-path?token=abc"));
  EXPECT_EQ(log.Count("token=abc"), 0u);
}

class LifeCycleRecorder : public ApplicationDelegate {
 public:
  explicit LifeCycleRecorder(Application& application) : application_(application) {}
  void applicationDidBecomeActive() override { Record("didBecomeActive"); }
  void applicationWillResignActive() override { Record("willResignActive"); }
  void applicationDidEnterBackground() override { Record("didEnterBackground"); }
  void applicationWillEnterForeground() override { Record("willEnterForeground"); }
  void applicationWillTerminate() override { Record("willTerminate"); }

  std::vector<std::string> calls;

 private:
  void Record(const char* name) {
    // Appends the state at the moment of the call. For example, "willEnterForeground@2" shows the
    // delegate heard before the state left the background.
    calls.push_back(std::string(name) + "@" + std::to_string(application_.applicationState()));
  }
  Application& application_;
};

TEST(ApplicationTest, LifeCycleSetsTheStateAndTellsTheDelegate) {
  FakeApplication application;
  auto recorder = std::make_shared<LifeCycleRecorder>(application);
  application.SetDelegate(recorder);
  // Starting inactive makes BecomeActive's change to 0 visible in the first record.
  application.SetApplicationState(kApplicationStateInactive);
  application.BecomeActive();
  application.ResignActive();
  application.EnterBackground();
  application.EnterForeground();
  application.Terminate();
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{
                                 "didBecomeActive@0", "willResignActive@1", "didEnterBackground@2",
                                 "willEnterForeground@2", "willTerminate@1"}));
  // Terminate leaves the inactive state that EnterForeground set.
  EXPECT_EQ(application.applicationState(), kApplicationStateInactive);
  // The fetch interval holds the never-fetch value until it is set.
  EXPECT_EQ(application.MinimumBackgroundFetchInterval(),
            Application::kBackgroundFetchIntervalNever);
  application.SetMinimumBackgroundFetchInterval(900);
  EXPECT_EQ(application.MinimumBackgroundFetchInterval(), 900);
}

}  // namespace
}  // namespace platform::application
