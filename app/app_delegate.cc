// Start-up, the tracked life-cycle state and opened URLs of the application's delegate.

#include "app/app_delegate.h"

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "client/calendar_helper.h"
#include "client/config_data_v3.h"
#include "client/keychain_access_helper.h"
#include "client/user_defaults_access_helper.h"
#include "platform/application/bundle.h"
#include "platform/calendar/event_store.h"
#include "platform/crashkit/crashkit.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"
#include "platform/foundation/result.h"

namespace {

using platform::application::Application;
using platform::foundation::Json;

// The launch image of each phone screen height, in points.
struct LaunchImage {
  double height;
  const char* name;
};
constexpr LaunchImage kLaunchImages[] = {
    {480, "LaunchImage-700@2x.png"},
    {568, "LaunchImage-700-568h@2x.png"},
    {667, "LaunchImage-800-667h@2x.png"},
    {736, "LaunchImage-800-Portrait-736h@3x.png"},
};

// A file URL of `path`: "file://" and the absolute path (a relative one taken from the working
// directory) with every byte outside the unreserved set and "/" percent-encoded. An error (the
// system's error number and its text) when the working directory cannot be read.
platform::foundation::Result<std::string> FileURL(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return platform::foundation::Error{error.value(), error.message()};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : absolute.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

void PutText(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

// Whether a settings suite found its file unreadable and moved it aside: the keys that tell a
// fresh install (the standard suite's legacy "UUIDKey", the group suite's
// APP_PREVIOUSLY_LAUNCHED) may have gone with it.
bool SettingsFileWasDamaged() {
  std::shared_ptr<platform::defaults::Defaults> group =
      UserDefaultsAccessHelper::sharedInstance().groupUserDefaults();
  return platform::defaults::Defaults::Standard()->WasRecoveredFromDamage() ||
         (group && group->WasRecoveredFromDamage());
}

// Records again that the application has launched before, so that the launch after this one
// does not take itself for a fresh install: APP_PREVIOUSLY_LAUNCHED becomes the version the last
// start-up stored (APP_VERSION, not yet updated by this one), else this bundle's version.
void RecordPreviousLaunch() {
  std::optional<std::string> version = OVClientNative::appVersion();
  if (!version) version = platform::application::Bundle::Main()->ShortVersion();
  if (!version) return;
  UserDefaultsAccessHelper::sharedInstance().storeSharedValue(
      Json(*version), ConfigDataV3::kAppPreviouslyLaunched.name, true);
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::Create(Environment environment) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
}

AppDelegate::AppDelegate(Environment environment)
    : environment_(std::move(environment)),
      background_fetch_handler_queue_(
          platform::dispatch::DispatchQueue::Create(kBackgroundFetchHandlerQueueName)) {}

AppDelegate::~AppDelegate() {
  if (calendar_observer_) {
    platform::dispatch::NotificationCenter::Default().RemoveObserver(*calendar_observer_);
  }
  if (background_task_timer_) background_task_timer_->Invalidate();
}

OVClientNative& AppDelegate::client() const {
  return environment_.client ? environment_.client() : OVClientNative::sharedInstance();
}

bool AppDelegate::didFinishLaunchingWithOptions(const Json& launch_options) {
  // 1. The crash kit.
  platform::crashkit::Start();
  // 2. The script bundle.
  std::shared_ptr<const platform::application::Bundle> bundle =
      platform::application::Bundle::Main();
  std::optional<std::filesystem::path> script = bundle->PathForResource("main", "jsbundle");
  // 3. The keychain layer.
  KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(kAppIdentifierPrefix,
                                                            kBundleIdentifier);
  // 4. The application-group defaults.
  UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(kAppGroupIdentifier);
  // 5. The widget channel; the native client's first use reads env.json and
  // ownerapi_endpoints.json.
  client().setUpWormholeWithGroupID(kAppGroupIdentifier);
  // 6. A fresh install starts from an empty keychain. A settings file that was there but could
  // not be read is no fresh install: the keychain stays and the launch is recorded again.
  if (!OVClientNative::hasV2LegacyData() && !OVClientNative::appHasPreviouslyLaunched()) {
    if (SettingsFileWasDamaged()) {
      platform::foundation::SystemLog(
          "[AppDelegate] A settings file was unreadable: not a fresh install, the keychain stays");
      RecordPreviousLaunch();
    } else {
      KeychainAccessHelper::sharedInstance().clearAllItems();
    }
  }
  // 7. The phone key.
  if (platform::application::SystemVersionIsAtLeast("10.0") && environment_.start_phone_key) {
    environment_.start_phone_key();
  }
  // 8. The version keys.
  setUpAppVersionKeys();
  // 9. The initial properties, and analytics when a tracking id is configured.
  Json initial_properties = InitialProperties();
  if (client().googleAnalyticsTrackingID()) {
    client().setShouldCaptureGAEvents(true);
    client().setGAAppVersion();
  }
  // 10. The image-cache generation.
  ClearImageCacheIfOutdated();
  // 11. Calendar changes.
  calendar_observer_ = platform::dispatch::NotificationCenter::Default().AddObserver(
      std::string(platform::calendar::EventStore::kChangedNotification),
      platform::dispatch::DispatchQueue::Main(),
      [weak = weak_from_this()](const platform::dispatch::Notification&) {
        if (std::shared_ptr<AppDelegate> self = weak.lock()) self->calendarChanged();
      });
  // 12. Background fetches.
  Application::Shared()->SetMinimumBackgroundFetchInterval(kMinimumBackgroundFetchInterval);
  // The notification centre's delegate from the start, so that no response that comes before
  // the device token is lost.
  if (platform::application::SystemVersionIsAtLeast("10")) {
    platform::notifications::UserNotificationCenter::Current()->SetDelegate(weak_from_this());
  }
  // 13. The launch options.
  Json options = launch_options.is_object() ? launch_options : Json::object();
  if (std::optional<LaunchNotification> notification =
          initialNotificationForLaunchOptions(options)) {
    if (notification->remote) {
      options[platform::application::kLaunchOptionsRemoteNotificationKey] = notification->value;
    }
  } else if (!options.contains(platform::application::kLaunchOptionsURLKey)) {
    client().trackGAEvent("app_launched_standard", "app_launch", std::nullopt, std::nullopt);
  }
  // 14. The root view.
  auto root_view = std::make_shared<RootView>();
  if (script) {
    platform::foundation::Result<std::string> url = FileURL(*script);
    if (url) {
      root_view->bundle_url = std::move(*url);
    } else {
      platform::foundation::SystemLogf("[AppDelegate] no file URL for a relative path: %s",
                                       url.error().message.c_str());
    }
  }
  root_view->module_name = kModuleName;
  root_view->initial_properties = std::move(initial_properties);
  root_view->launch_options = std::move(options);
  root_view->background_color = {0, 0, 0, 0.7};
  const platform::application::Rect screen = Application::Shared()->ScreenBounds();
  root_view->loading_view_frame = {0, 0, screen.width, screen.height};
  root_view->loading_image = loadingImageForRootView();
  if (environment_.create_root_view) environment_.create_root_view(*root_view);
  // 15. The window.
  auto window = std::make_shared<Window>();
  window->bounds = screen;
  window->root_view = std::move(root_view);
  window->key_and_visible = true;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    window_ = std::move(window);
  }
  // 16.
  return true;
}

Json AppDelegate::InitialProperties() const {
  OVClientNative& native = client();
  Json properties = Json::object();
  PutText(properties, "ownerAPIBaseURL", native.ownerAPIBaseURL());
  PutText(properties, "ownerAPIClientID", native.ownerAPIClientID());
  PutText(properties, "ownerAPIClientSecret", native.ownerAPIClientSecret());
  PutText(properties, "streamingServerBaseURL", native.streamingServerBaseURL());
  PutText(properties, "remoteNotificationDeviceType", native.remoteNotificationDeviceType());
  properties["launchedAppState"] =
      applicationStateString(Application::Shared()->applicationState());
  PutText(properties, "gitHash", native.gitHash());
  PutText(properties, "googleAnalyticsTrackerID", native.googleAnalyticsTrackingID());
  properties["mode"] = "PRODUCTION";
  properties["appStartTimestamp"] = static_cast<double>(platform::foundation::WallMillisNow());
  return properties;
}

void AppDelegate::ClearImageCacheIfOutdated() {
  const Text& build = client().colorizedImageDirectoryHash();
  const Text stored = OVClientNative::storedColorizedImageDirectoryHash();
  if (!stored || (build && *build != *stored)) client().clearColorizedImageDirectory();
  OVClientNative::setStoredColorizedImageDirectoryHash(build);
}

void AppDelegate::setUpAppVersionKeys() {
  std::shared_ptr<const platform::application::Bundle> bundle =
      platform::application::Bundle::Main();
  OVClientNative::setAppVersion(bundle->ShortVersion());
  OVClientNative::setAppBuildNumber(bundle->Version());
  const Text git_hash = bundle->InfoString(platform::application::Bundle::kGitHashKey);
  OVClientNative::setAppGitHash(git_hash);
  // setAppGitHash sets the shared client's; in the application that is this client.
  client().setGitHash(git_hash);
}

std::optional<std::filesystem::path> AppDelegate::loadingImageForRootView() const {
  std::shared_ptr<Application> application = Application::Shared();
  if (application->userInterfaceIdiom() != platform::application::kUserInterfaceIdiomPhone) {
    return std::nullopt;
  }
  const double height = application->ScreenBounds().height;
  for (const LaunchImage& image : kLaunchImages) {
    if (image.height == height) {
      return platform::application::Bundle::Main()->PathForResource(image.name, "");
    }
  }
  return std::nullopt;
}

std::string AppDelegate::applicationStateString(int64_t state) {
  switch (state) {
    case platform::application::kApplicationStateActive:
      return "active";
    case platform::application::kApplicationStateInactive:
      return "inactive";
    case platform::application::kApplicationStateBackground:
      return "background";
    default:
      return "unknown";
  }
}

void AppDelegate::setTrackedAppState(const char* state) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  tracked_app_state_ = state;
}

AppDelegate::Text AppDelegate::trackedAppState() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return tracked_app_state_;
}

std::shared_ptr<const Window> AppDelegate::window() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return window_;
}

void AppDelegate::applicationDidBecomeActive() { setTrackedAppState("active"); }
void AppDelegate::applicationWillResignActive() { setTrackedAppState("inactive"); }
void AppDelegate::applicationDidEnterBackground() { setTrackedAppState("background"); }
void AppDelegate::applicationWillEnterForeground() {
  setTrackedAppState("transitioning_to_foreground");
}

void AppDelegate::applicationWillTerminate() {
  if (calendar_observer_) {
    platform::dispatch::NotificationCenter::Default().RemoveObserver(*calendar_observer_);
    calendar_observer_.reset();
  }
}

bool AppDelegate::openURL(const std::string& url, const Text& source_application,
                          const Json& annotation) {
  return environment_.open_url ? environment_.open_url(url, source_application, annotation) : false;
}
