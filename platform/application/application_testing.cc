/*
 * Implements test doubles for the application, maps application and proximity sensor.
 * FakeApplication returns whatever its setters last stored and records what callers did: how often
 * settings were opened, how often notification registration was requested, and which URLs were
 * opened. FakeMapsApplication records each maps request and answers with a result the test sets.
 * Every FakeApplication and FakeMapsApplication method takes the object's mutex, so a test thread
 * can script values while code under test calls from another thread. Accessors hand back copies
 * taken under that lock, and FakeProximitySensor relies on an atomic flag instead of a mutex.
 */
#include "platform/application/application_testing.h"

#include <utility>

namespace platform::application {

std::optional<std::string> FakeApplication::CurrentCountryCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return country_code_;
}

std::string FakeApplication::SystemVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return system_version_;
}

std::string FakeApplication::DeviceName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_name_;
}

bool FakeApplication::IsRegisteredForRemoteNotifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_for_remote_notifications_;
}

void FakeApplication::OpenSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_settings_count_;
}

// Counts the call and also sets the registered flag to true, so IsRegisteredForRemoteNotifications
// reads true afterwards even if a test set it false before; SetRegisteredForRemoteNotifications
// changes only the flag, never this count.
void FakeApplication::RegisterForRemoteNotifications() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++register_for_remote_notifications_count_;
  registered_for_remote_notifications_ = true;
}

int64_t FakeApplication::CurrentUserNotificationTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notification_types_;
}

double FakeApplication::BackgroundTimeRemaining() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return background_time_remaining_;
}

UserInterfaceIdiom FakeApplication::userInterfaceIdiom() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idiom_;
}

Rect FakeApplication::ScreenBounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screen_bounds_;
}

double FakeApplication::ScreenScale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screen_scale_;
}

// Keeps every URL in call order, duplicates included, and always reports success; nothing here
// lets a test make an open fail.
bool FakeApplication::OpenURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  opened_urls_.push_back(url);
  return true;
}

void FakeApplication::SetNotificationTypes(int64_t types) {
  std::lock_guard<std::mutex> lock(mutex_);
  notification_types_ = types;
}

void FakeApplication::SetBackgroundTimeRemaining(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  background_time_remaining_ = seconds;
}

void FakeApplication::SetUserInterfaceIdiom(UserInterfaceIdiom idiom) {
  std::lock_guard<std::mutex> lock(mutex_);
  idiom_ = idiom;
}

// Bounds and scale change under one lock, so a reader never sees new bounds paired with the old
// scale.
void FakeApplication::SetScreen(Rect bounds, double scale) {
  std::lock_guard<std::mutex> lock(mutex_);
  screen_bounds_ = bounds;
  screen_scale_ = scale;
}

int FakeApplication::register_for_remote_notifications_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return register_for_remote_notifications_count_;
}

// Returns a copy made under the lock, so a test can walk it while other threads keep opening URLs.
std::vector<std::string> FakeApplication::opened_urls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_urls_;
}

// nullopt is accepted and makes CurrentCountryCode report no country.
void FakeApplication::SetCountryCode(std::optional<std::string> code) {
  std::lock_guard<std::mutex> lock(mutex_);
  country_code_ = std::move(code);
}

void FakeApplication::SetSystemVersion(std::string version) {
  std::lock_guard<std::mutex> lock(mutex_);
  system_version_ = std::move(version);
}

void FakeApplication::SetDeviceName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_name_ = std::move(name);
}

void FakeApplication::SetRegisteredForRemoteNotifications(bool registered) {
  std::lock_guard<std::mutex> lock(mutex_);
  registered_for_remote_notifications_ = registered;
}

int FakeApplication::open_settings_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_settings_count_;
}

void FakeMapsApplication::SetOpens(bool opens) {
  std::lock_guard<std::mutex> lock(mutex_);
  opens_ = opens;
}

std::vector<FakeMapsApplication::Request> FakeMapsApplication::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The request is stored before the answer is given, so a refused open after SetOpens(false) still
// shows up in requests().
bool FakeMapsApplication::OpenMapsWithItems(const std::vector<MapItem>& items,
                                            const MapsLaunchOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back({items, options});
  return opens_;
}

// No lock is needed because has_sensor_ is atomic; each set and read is one atomic operation.
void FakeProximitySensor::SetHasSensor(bool has_sensor) { has_sensor_ = has_sensor; }

bool FakeProximitySensor::HasSensor() const { return has_sensor_; }

}  // namespace platform::application
