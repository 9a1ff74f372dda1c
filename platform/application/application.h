#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::application {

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
  // The operating system's version text ("6.1.0").
  virtual std::string SystemVersion() const = 0;
  // The device's user-visible name ("Alex's phone").
  virtual std::string DeviceName() const = 0;
  // True when the application is registered for remote notifications.
  virtual bool IsRegisteredForRemoteNotifications() const = 0;
  // Asks the system to show the application's page of the settings.
  virtual void OpenSettings() = 0;
};

// The Linux stand-in: the locale from $LC_ALL, $LC_MESSAGES or $LANG; the version from the
// kernel release; the host name as the device name; never registered for remote notifications,
// as this system has no push service; OpenSettings only writes a log line, as there is no
// settings application.
class LinuxApplication : public Application {
 public:
  std::optional<std::string> CurrentCountryCode() const override;
  std::string SystemVersion() const override;
  std::string DeviceName() const override;
  bool IsRegisteredForRemoteNotifications() const override;
  void OpenSettings() override;
};

// The country part of a POSIX locale name: "en_US.UTF-8" gives "US"; "C" and "POSIX" give none.
std::optional<std::string> CountryCodeFromLocaleName(std::string_view locale_name);

// A scriptable application for tests.
class FakeApplication : public Application {
 public:
  std::optional<std::string> CurrentCountryCode() const override;
  std::string SystemVersion() const override;
  std::string DeviceName() const override;
  bool IsRegisteredForRemoteNotifications() const override;
  void OpenSettings() override;

  void SetCountryCode(std::optional<std::string> code);
  void SetSystemVersion(std::string version);
  void SetDeviceName(std::string name);
  void SetRegisteredForRemoteNotifications(bool registered);
  int open_settings_count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> country_code_ = "US";
  std::string system_version_ = "10.3.1";
  std::string device_name_ = "Test Phone";
  bool registered_for_remote_notifications_ = true;
  int open_settings_count_ = 0;
};

// Installs a FakeApplication while alive and restores the previous application after.
class ScopedFakeApplication {
 public:
  ScopedFakeApplication();
  ~ScopedFakeApplication();
  ScopedFakeApplication(const ScopedFakeApplication&) = delete;
  ScopedFakeApplication& operator=(const ScopedFakeApplication&) = delete;

  FakeApplication& fake() { return *fake_; }
  FakeApplication* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeApplication> fake_;
  std::shared_ptr<Application> previous_;
};

}  // namespace platform::application
