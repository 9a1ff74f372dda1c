/*
 * Tests that the fake sensor keeps and notifies changes only while monitoring is on. It also tests
 * that monitoring stays off without a sensor, both on the fake and on the device sensor reading a
 * temporary home's profile.
 */
#include "platform/application/proximity.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/application/application_testing.h"
#include "platform/application/device_profile.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/test_support.h"

namespace platform::application {
namespace {

// Counts the sensor's change notifications (delivered on the posting thread).
class NotificationCount {
 public:
  // count_ is declared before token_, so it is already zero when the observer is registered.
  NotificationCount()
      : token_(dispatch::NotificationCenter::Default().AddObserver(
            std::string(kProximityStateDidChangeNotification), nullptr,
            [this](const dispatch::Notification&) { ++count_; })) {}
  // Removing the observer keeps the centre from calling into a destroyed counter.
  ~NotificationCount() { dispatch::NotificationCenter::Default().RemoveObserver(token_); }
  int count() const { return count_; }

 private:
  int count_ = 0;
  dispatch::NotificationCenter::Token token_;
};

TEST(ProximitySensorTest, ChangesAreKeptAndNotifiedOnlyWhileMonitoring) {
  FakeProximitySensor sensor;
  NotificationCount notifications;

  sensor.ReportProximityState(true);  // monitoring is off at first
  EXPECT_FALSE(sensor.proximity_state());
  EXPECT_EQ(notifications.count(), 0);

  sensor.SetProximityMonitoringEnabled(true);
  EXPECT_TRUE(sensor.proximity_monitoring_enabled());
  sensor.ReportProximityState(true);
  sensor.ReportProximityState(true);  // no change, no notification
  EXPECT_TRUE(sensor.proximity_state());
  EXPECT_EQ(notifications.count(), 1);
  sensor.ReportProximityState(false);
  EXPECT_EQ(notifications.count(), 2);

  sensor.ReportProximityState(true);
  // The true report just above was the third notification; switching off resets the state to far
  // without a fourth.
  sensor.SetProximityMonitoringEnabled(false);  // off: reads far, without a notification
  EXPECT_FALSE(sensor.proximity_state());
  EXPECT_EQ(notifications.count(), 3);
}

TEST(ProximitySensorTest, MonitoringStaysOffWithoutTheSensor) {
  FakeProximitySensor sensor;
  sensor.SetHasSensor(false);
  sensor.SetProximityMonitoringEnabled(true);
  EXPECT_FALSE(sensor.proximity_monitoring_enabled());

  // Points the home directory at a temporary one, so the profile written below stays inside the
  // test.
  foundation::ScopedTempHome home;
  DeviceProximitySensor device;
  // There is no profile file yet, so the sensor counts as present.
  EXPECT_TRUE(device.HasSensor());  // no profile
  ASSERT_TRUE(WriteDeviceProfile({{"proximity_sensor", false}}));
  EXPECT_FALSE(device.HasSensor());
  device.SetProximityMonitoringEnabled(true);
  EXPECT_FALSE(device.proximity_monitoring_enabled());
}

}  // namespace
}  // namespace platform::application
