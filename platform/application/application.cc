#include "platform/application/application.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/foundation/log.h"

namespace platform::application {
namespace {

std::mutex& SharedMutex() {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  return mutex;
}

std::shared_ptr<Application>& SharedSlot() {
  // Never destroyed: used until exit.
  static auto& application = *new std::shared_ptr<Application>();
  return application;
}

}  // namespace

std::shared_ptr<Application> Application::Shared() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  std::shared_ptr<Application>& slot = SharedSlot();
  if (!slot) slot = std::make_shared<LinuxApplication>();
  return slot;
}

std::shared_ptr<Application> Application::Install(std::shared_ptr<Application> application) {
  std::lock_guard<std::mutex> lock(SharedMutex());
  std::shared_ptr<Application> previous = std::move(SharedSlot());
  SharedSlot() = std::move(application);
  return previous;
}

std::optional<std::string> CountryCodeFromLocaleName(std::string_view locale_name) {
  std::string_view name = locale_name.substr(0, locale_name.find_first_of(".@"));
  size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(underscore + 1));
}

std::optional<std::string> LinuxApplication::CurrentCountryCode() const {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): read only
    if (value && *value) return CountryCodeFromLocaleName(value);
  }
  return std::nullopt;
}

std::string LinuxApplication::SystemVersion() const {
  struct utsname names {};
  if (::uname(&names) != 0) return std::string();
  std::string_view release(names.release);
  return std::string(release.substr(0, release.find_first_not_of("0123456789.")));
}

std::string LinuxApplication::DeviceName() const {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

bool LinuxApplication::IsRegisteredForRemoteNotifications() const { return false; }

void LinuxApplication::OpenSettings() {
  foundation::SystemLog("[Application] Open settings requested; this system has no settings page");
}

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

ScopedFakeApplication::ScopedFakeApplication()
    : fake_(std::make_shared<FakeApplication>()), previous_(Application::Install(fake_)) {}

ScopedFakeApplication::~ScopedFakeApplication() { Application::Install(previous_); }

}  // namespace platform::application
