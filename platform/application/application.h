#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::application {

// The application's state: active (0), inactive (1) or in the background (2).
using ApplicationState = int64_t;
inline constexpr ApplicationState kApplicationStateActive = 0;
inline constexpr ApplicationState kApplicationStateInactive = 1;
inline constexpr ApplicationState kApplicationStateBackground = 2;

// The kind of device: a phone (0) or a tablet (1).
using UserInterfaceIdiom = int64_t;
inline constexpr UserInterfaceIdiom kUserInterfaceIdiomPhone = 0;
inline constexpr UserInterfaceIdiom kUserInterfaceIdiomPad = 1;

// The notification types the owner allows (the settings of systems before version 10): a bit set.
inline constexpr int64_t kUserNotificationTypeBadge = 1;
inline constexpr int64_t kUserNotificationTypeSound = 2;
inline constexpr int64_t kUserNotificationTypeAlert = 4;

// The launch options' keys: the remote notification's payload, the local notification, the URL.
inline constexpr const char* kLaunchOptionsRemoteNotificationKey = "remoteNotification";
inline constexpr const char* kLaunchOptionsLocalNotificationKey = "localNotification";
inline constexpr const char* kLaunchOptionsURLKey = "url";

// A rectangle in points.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The device's main screen as the device profile's "screen" entry gives it:
//   "screen": {"width": 390, "height": 844, "scale": 3}   (these defaults)
// A value that is not a finite positive number reads as its default. The one reading of the
// screen: LinuxApplication's screen facts and the views' main screen (platform/ui) both use it.
struct DeviceScreen {
  static constexpr double kDefaultWidth = 390;
  static constexpr double kDefaultHeight = 844;
  static constexpr double kDefaultScale = 3;

  Rect bounds{0, 0, kDefaultWidth, kDefaultHeight};
  double scale = kDefaultScale;  // pixels per point
};
DeviceScreen ReadDeviceScreen();

// Told of the application's life-cycle changes, on the thread that makes them (the main queue).
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidBecomeActive() {}
  virtual void applicationWillResignActive() {}
  virtual void applicationDidEnterBackground() {}
  virtual void applicationWillEnterForeground() {}
  virtual void applicationWillTerminate() {}
};

// Compares version texts with their digit runs as numbers ("10.3.1" > "9.3", "10.0" > "10"):
// negative, 0 or positive.
int CompareVersions(std::string_view a, std::string_view b);
// Whether the installed application's SystemVersion() compares as not lower than `version`.
bool SystemVersionIsAtLeast(std::string_view version);

// What the application asks of the system about itself and the device it runs on. One object is
// installed for the process; tests install a FakeApplication. Implementations are thread-safe.
class Application {
 public:
  virtual ~Application() = default;

  // The installed application (the Linux one unless another was installed).
  static std::shared_ptr<Application> Shared();
  // Installs `application` (nullptr: the Linux one). Returns the one installed before.
  static std::shared_ptr<Application> Install(std::shared_ptr<Application> application);

  // The current locale's country code ("US"), or nullopt when the locale names none.
  virtual std::optional<std::string> CurrentCountryCode() const = 0;
  // The operating system's version text ("16.4").
  virtual std::string SystemVersion() const = 0;
  // The device's user-visible name ("Alex's phone").
  virtual std::string DeviceName() const = 0;
  // True when the application is registered for remote notifications.
  virtual bool IsRegisteredForRemoteNotifications() const = 0;
  // Asks the system to show the application's page of the settings.
  virtual void OpenSettings() = 0;
  // Asks the system for a device token; it arrives later (on Linux: from the host's "os" line).
  virtual void RegisterForRemoteNotifications() = 0;
  // The notification types the owner allows (kUserNotificationType* bits).
  virtual int64_t CurrentUserNotificationTypes() const = 0;
  // Seconds of background time the system still grants.
  virtual double BackgroundTimeRemaining() const = 0;
  virtual UserInterfaceIdiom userInterfaceIdiom() const = 0;
  virtual Rect ScreenBounds() const = 0;
  virtual double ScreenScale() const = 0;
  // Asks the system to open `url` in the application that handles it; whether one did.
  virtual bool OpenURL(const std::string& url) = 0;

  // ---- The same for every implementation ----
  ApplicationState applicationState() const { return state_.load(); }
  // The system side: sets the state without telling the delegate (the launch state).
  void SetApplicationState(ApplicationState state) { state_.store(state); }

  // Background fetches come no more often than this (seconds); the never-fetch value until set.
  static constexpr double kBackgroundFetchIntervalNever = std::numeric_limits<double>::max();
  double MinimumBackgroundFetchInterval() const;
  void SetMinimumBackgroundFetchInterval(double seconds);

  void SetDelegate(std::shared_ptr<ApplicationDelegate> delegate);
  std::shared_ptr<ApplicationDelegate> delegate() const;

  // The system side of the life cycle, each on the calling thread (the main queue): sets the
  // state and tells the delegate. Becoming active and resigning set the state first; entering
  // the background sets it first; entering the foreground tells the delegate while the state is
  // still background and then sets inactive. Terminating only tells the delegate.
  void BecomeActive();
  void ResignActive();
  void EnterBackground();
  void EnterForeground();
  void Terminate();

 private:
  std::atomic<ApplicationState> state_{kApplicationStateActive};
  mutable std::mutex mutex_;
  double minimum_background_fetch_interval_ = kBackgroundFetchIntervalNever;  // guarded
  std::shared_ptr<ApplicationDelegate> delegate_;                             // guarded
};

// The Linux stand-in: the locale from $LC_ALL, $LC_MESSAGES or $LANG; the host name as the
// device name; the device facts from the device profile (device_profile.h):
//
//   "system_version": "16.4"            the operating system's version (this default when absent)
//   "notification_types": 7             the allowed types; 0 (none) when absent
//   "background_time_remaining": 30     seconds granted in the background (30 when absent; while
//                                       not in the background: kBackgroundTimeUnlimited)
//   "user_interface_idiom": 0           0 phone (the default), 1 tablet
//   "screen": {"width": 390, "height": 844, "scale": 3}   (ReadDeviceScreen)
//
// There is no push service: registering for remote notifications marks the application
// registered and logs that the token comes from the host. There is no settings application and
// no other application: OpenSettings and OpenURL only write a log line (OpenURL answers false).
class LinuxApplication : public Application {
 public:
  static constexpr const char* kDefaultSystemVersion = "16.4";
  static constexpr double kBackgroundTimeUnlimited = std::numeric_limits<double>::max();

  std::optional<std::string> CurrentCountryCode() const override;
  std::string SystemVersion() const override;
  std::string DeviceName() const override;
  bool IsRegisteredForRemoteNotifications() const override;
  void OpenSettings() override;
  void RegisterForRemoteNotifications() override;
  int64_t CurrentUserNotificationTypes() const override;
  double BackgroundTimeRemaining() const override;
  UserInterfaceIdiom userInterfaceIdiom() const override;
  Rect ScreenBounds() const override;
  double ScreenScale() const override;
  bool OpenURL(const std::string& url) override;

 private:
  std::atomic<bool> registered_for_remote_notifications_{false};
};

// The device profile's "notification_types" (0..7), nullopt when absent (not yet determined).
std::optional<int64_t> DeviceNotificationTypes();
// Writes "notification_types" into the device profile. False when it could not be written.
bool SetDeviceNotificationTypes(int64_t types);

// The country part of a POSIX locale name: "en_US.UTF-8" gives "US"; "C" and "POSIX" give none.
std::optional<std::string> CountryCodeFromLocaleName(std::string_view locale_name);

}  // namespace platform::application
