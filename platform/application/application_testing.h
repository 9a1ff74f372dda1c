#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/application/application.h"
#include "platform/application/maps.h"
#include "platform/application/proximity.h"
#include "platform/foundation/service_slot.h"

// Scriptable stand-ins of this folder's interfaces, for tests.

namespace platform::application {

// A scriptable application for tests.
class FakeApplication : public Application {
 public:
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

  void SetCountryCode(std::optional<std::string> code);
  void SetSystemVersion(std::string version);
  void SetDeviceName(std::string name);
  void SetRegisteredForRemoteNotifications(bool registered);
  void SetNotificationTypes(int64_t types);
  void SetBackgroundTimeRemaining(double seconds);
  void SetUserInterfaceIdiom(UserInterfaceIdiom idiom);
  void SetScreen(Rect bounds, double scale);
  int open_settings_count() const;
  int register_for_remote_notifications_count() const;
  std::vector<std::string> opened_urls() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> country_code_ = "US";
  std::string system_version_ = "10.3.1";
  std::string device_name_ = "Test Phone";
  bool registered_for_remote_notifications_ = true;
  int64_t notification_types_ =
      kUserNotificationTypeBadge | kUserNotificationTypeSound | kUserNotificationTypeAlert;
  double background_time_remaining_ = 30;
  UserInterfaceIdiom idiom_ = kUserInterfaceIdiomPhone;
  Rect screen_bounds_{0, 0, 375, 667};
  double screen_scale_ = 2;
  int open_settings_count_ = 0;
  int register_for_remote_notifications_count_ = 0;
  std::vector<std::string> opened_urls_;
};

// Installs a FakeApplication while alive and restores the previous application after.
using ScopedFakeApplication = foundation::ScopedFake<FakeApplication, Application>;

// A maps application for tests: records every request and opens unless told to refuse.
class FakeMapsApplication : public MapsApplication {
 public:
  struct Request {
    std::vector<MapItem> items;
    MapsLaunchOptions options;
  };

  void SetOpens(bool opens);  // true at first
  std::vector<Request> requests() const;

  bool OpenMapsWithItems(const std::vector<MapItem>& items,
                         const MapsLaunchOptions& options) override;

 private:
  mutable std::mutex mutex_;
  bool opens_ = true;
  std::vector<Request> requests_;
};

// Installs a FakeMapsApplication while alive and restores the previous one after.
using ScopedFakeMapsApplication = foundation::ScopedFake<FakeMapsApplication, MapsApplication>;

// A sensor for tests: it has the sensor unless told otherwise.
class FakeProximitySensor : public ProximitySensor {
 public:
  void SetHasSensor(bool has_sensor);
  bool HasSensor() const override;

 private:
  std::atomic<bool> has_sensor_{true};
};

// Installs a FakeProximitySensor while alive and restores the previous sensor after.
using ScopedFakeProximitySensor = foundation::ScopedFake<FakeProximitySensor, ProximitySensor>;

}  // namespace platform::application
