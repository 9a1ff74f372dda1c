/*
 * Implements the shared Application object, version comparison and the Linux application, which
 * reads most device facts from the device profile on every call instead of caching them. A lazily
 * created slot holds the installed application and builds a LinuxApplication through its factory;
 * Shared and Install both go through that slot. The base class guards the delegate and the fetch
 * interval with a mutex and keeps the state atomic. The life-cycle methods copy the delegate out
 * under that lock before calling it, so a delegate is never called with the mutex held. Profile
 * values that are missing, of the wrong type or out of range fall back to defaults.
 */
#include "platform/application/application.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/application/device_profile.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/service_slot.h"

namespace platform::application {
namespace {

foundation::ServiceSlot<Application>& ApplicationSlot() {
  // The slot is created once and never destroyed, so it stays usable during static destruction;
  // its factory builds a LinuxApplication.
  static auto* const slot = new foundation::ServiceSlot<Application>(
      [] { return std::shared_ptr<Application>(std::make_shared<LinuxApplication>()); });
  return *slot;
}

// Casting to unsigned char keeps std::isdigit defined for negative char values.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The profile's `key` when it is a number.
std::optional<double> ProfileNumber(const foundation::Json& object, const char* key) {
  // Non-objects, missing keys and non-numbers all give nullopt, so callers fall back to their
  // defaults.
  if (!object.is_object()) return std::nullopt;
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_number()) return std::nullopt;
  return entry->get<double>();
}

}  // namespace

// Walks both texts together. Where both sides start a digit run, the runs are compared as numbers;
// any other characters are compared one by one. For "9.10" against "9.9", the 9s tie and the dots
// tie, then the run "10" is longer than "9", so the result is 1.
int CompareVersions(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t i_end = i;
      size_t j_end = j;
      while (i_end < a.size() && IsDigit(a[i_end])) ++i_end;
      while (j_end < b.size() && IsDigit(b[j_end])) ++j_end;
      std::string_view x = a.substr(i, i_end - i);
      std::string_view y = b.substr(j, j_end - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // With the zeros gone, a longer run is the larger number; runs of equal length compare digit
      // by digit.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
      i = i_end;
      j = j_end;
    } else {
      if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // When one text runs out first, the longer one is greater: "10" against "10.0" gives -1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool SystemVersionIsAtLeast(std::string_view version) {
  return CompareVersions(Application::Shared()->SystemVersion(), version) >= 0;
}

double Application::MinimumBackgroundFetchInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return minimum_background_fetch_interval_;
}

void Application::SetMinimumBackgroundFetchInterval(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  minimum_background_fetch_interval_ = seconds;
}

void Application::SetDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

// The state changes before the delegate hears, so the delegate sees the new state.
void Application::BecomeActive() {
  SetApplicationState(kApplicationStateActive);
  if (auto d = delegate()) d->applicationDidBecomeActive();
}

void Application::ResignActive() {
  SetApplicationState(kApplicationStateInactive);
  if (auto d = delegate()) d->applicationWillResignActive();
}

void Application::EnterBackground() {
  SetApplicationState(kApplicationStateBackground);
  if (auto d = delegate()) d->applicationDidEnterBackground();
}

// Here the delegate is told first, while the state is still background, and only then does the
// state become inactive.
void Application::EnterForeground() {
  if (auto d = delegate()) d->applicationWillEnterForeground();
  SetApplicationState(kApplicationStateInactive);
}

// Terminating leaves the state as it was.
void Application::Terminate() {
  if (auto d = delegate()) d->applicationWillTerminate();
}

std::shared_ptr<Application> Application::Shared() { return ApplicationSlot().Get(); }

std::shared_ptr<Application> Application::Install(std::shared_ptr<Application> application) {
  return ApplicationSlot().Install(std::move(application));
}

std::optional<std::string> CountryCodeFromLocaleName(std::string_view locale_name) {
  // Cuts off the codeset after '.' and the modifier after '@', then takes what follows the first
  // underscore, so "sr_RS.UTF-8@latin" gives "RS". Names without an underscore, or ending in one,
  // give nullopt.
  std::string_view name = locale_name.substr(0, locale_name.find_first_of(".@"));
  size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(underscore + 1));
}

std::optional<std::string> LinuxApplication::CurrentCountryCode() const {
  // The first variable that is set and non-empty decides, even when it names no country; later
  // variables are then not consulted.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): read only
    if (value && *value) return CountryCodeFromLocaleName(value);
  }
  return std::nullopt;
}

std::string LinuxApplication::SystemVersion() const {
  foundation::Json profile = ReadDeviceProfile();
  auto version = profile.find("system_version");
  // An absent, non-text or empty version falls back to kDefaultSystemVersion.
  if (version == profile.end() || !version->is_string() || version->empty()) {
    return kDefaultSystemVersion;
  }
  return version->get<std::string>();
}

std::string LinuxApplication::DeviceName() const {
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last zero byte, so the name stays terminated
  // even if gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

bool LinuxApplication::IsRegisteredForRemoteNotifications() const {
  return registered_for_remote_notifications_.load();
}

void LinuxApplication::OpenSettings() {
  foundation::SystemLog("[Application] Open settings requested; this system has no settings page");
}

void LinuxApplication::RegisterForRemoteNotifications() {
  registered_for_remote_notifications_.store(true);
  foundation::SystemLog(
      "[Application] Registered for remote notifications; the device token comes from the host");
}

std::optional<int64_t> DeviceNotificationTypes() {
  foundation::Json profile = ReadDeviceProfile();
  auto types = profile.find("notification_types");
  if (types == profile.end() || !types->is_number_integer()) return std::nullopt;
  const int64_t value = types->get<int64_t>();
  // Only values from 0 to the three bits together (7) are accepted; anything else reads as not
  // determined.
  const int64_t all =
      kUserNotificationTypeBadge | kUserNotificationTypeSound | kUserNotificationTypeAlert;
  if (value < 0 || value > all) return std::nullopt;
  return value;
}

bool SetDeviceNotificationTypes(int64_t types) {
  foundation::Json profile = ReadDeviceProfile();
  // The whole profile is read, changed and written back, so its other entries are kept in what is
  // written.
  profile["notification_types"] = types;
  return WriteDeviceProfile(profile);
}

int64_t LinuxApplication::CurrentUserNotificationTypes() const {
  return DeviceNotificationTypes().value_or(0);
}

double LinuxApplication::BackgroundTimeRemaining() const {
  // Outside the background the time is unlimited; in the background, a missing or negative profile
  // value gives 30 seconds.
  if (applicationState() != kApplicationStateBackground) return kBackgroundTimeUnlimited;
  std::optional<double> seconds = ProfileNumber(ReadDeviceProfile(), "background_time_remaining");
  return seconds && *seconds >= 0 ? *seconds : 30.0;
}

UserInterfaceIdiom LinuxApplication::userInterfaceIdiom() const {
  std::optional<double> idiom = ProfileNumber(ReadDeviceProfile(), "user_interface_idiom");
  return idiom ? static_cast<UserInterfaceIdiom>(*idiom) : kUserInterfaceIdiomPhone;
}

DeviceScreen ReadDeviceScreen() {
  const foundation::Json profile = ReadDeviceProfile();
  // A missing "screen" entry reads as an empty object, so each dimension takes its default.
  const foundation::Json entry = profile.value("screen", foundation::Json::object());
  auto positive_or = [&entry](const char* key, double fallback) {
    std::optional<double> value = ProfileNumber(entry, key);
    // Zero, negative, infinite or NaN values take the fallback.
    return value && std::isfinite(*value) && *value > 0 ? *value : fallback;
  };
  DeviceScreen screen;
  screen.bounds.width = positive_or("width", DeviceScreen::kDefaultWidth);
  screen.bounds.height = positive_or("height", DeviceScreen::kDefaultHeight);
  screen.scale = positive_or("scale", DeviceScreen::kDefaultScale);
  return screen;
}

Rect LinuxApplication::ScreenBounds() const { return ReadDeviceScreen().bounds; }

double LinuxApplication::ScreenScale() const { return ReadDeviceScreen().scale; }

bool LinuxApplication::OpenURL(const std::string& url) {
  // The address may carry anything; only its scheme goes to the log.
  const std::string scheme = url.substr(0, url.find(':'));
  foundation::SystemLogf(
      "[Application] Open a \"%s\" address requested; no application here opens it",
      scheme.c_str());
  return false;
}

}  // namespace platform::application
