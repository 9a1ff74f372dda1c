/*
 * Tests ServiceSlot in two ways. One slot has a device factory and a currency check, both reading
 * two globals. The other slot has neither. The first test nests a ScopedInstall and a ScopedFake
 * over the device object and bumps the generation while they hide it. The second test checks what
 * Get and Install return.
 */
#include "platform/foundation/service_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace platform::foundation {
namespace {

// A stand-in interface as the platform folders declare one.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}
  virtual ~Service() = default;
  const std::string& name() const { return name_; }

  static std::shared_ptr<Service> Install(std::shared_ptr<Service> next);

 private:
  std::string name_;
};

class FakeService : public Service {
 public:
  FakeService() : Service("fake") {}
};

// What the device's object depends on; a made one serves while it matches.
int device_generation = 0;
int devices_made = 0;

std::shared_ptr<Service> MakeDevice() {
  ++devices_made;
  return std::make_shared<Service>("device " + std::to_string(device_generation));
}

bool DeviceIsCurrent(const Service& device) {
  return device.name() == "device " + std::to_string(device_generation);
}

ServiceSlot<Service>& Slot() {
  // Kept in a never-destroyed static, as the slot's rules ask. Service::Install routes here so
  // that the scope templates can name it.
  static auto* const slot = new ServiceSlot<Service>(MakeDevice, DeviceIsCurrent);
  return *slot;
}

std::shared_ptr<Service> Service::Install(std::shared_ptr<Service> next) {
  return Slot().Install(std::move(next));
}

// The first Get makes device 0 (one made), and the second reuses it. Once both scopes end,
// generation 1 makes device 0 stale, so one more is made and then reused: two in all.
TEST(ServiceSlotTest, InstalledObjectsNestOverTheDevicesWhichIsMadeOnceWhileCurrent) {
  device_generation = 0;
  devices_made = 0;
  const std::shared_ptr<Service> device = Slot().Get();
  EXPECT_EQ(device->name(), "device 0");
  EXPECT_EQ(Slot().Get(), device);
  {
    auto given = std::make_shared<Service>("given");
    ScopedInstall<Service, &Service::Install> outer(given);
    EXPECT_EQ(Slot().Get(), given);
    {
      ScopedFake<FakeService, Service> inner;
      EXPECT_EQ(Slot().Get().get(), &inner.fake());
      device_generation = 1;  // an installed object stays whatever the device's would be
      EXPECT_EQ(Slot().Get()->name(), "fake");
    }
    EXPECT_EQ(Slot().Get(), given);
  }
  EXPECT_EQ(Slot().Get()->name(), "device 1");  // remade: the earlier one no longer serves
  EXPECT_EQ(Slot().Get()->name(), "device 1");
  EXPECT_EQ(devices_made, 2);
}

TEST(ServiceSlotTest, WithoutADeviceObjectAnswersOnlyWhatIsInstalled) {
  ServiceSlot<const int> slot;
  EXPECT_EQ(slot.Get(), nullptr);
  auto seven = std::make_shared<const int>(7);
  // Install hands back the object it replaces: null here, and seven on the later call.
  EXPECT_EQ(slot.Install(seven), nullptr);
  EXPECT_EQ(*slot.Get(), 7);
  EXPECT_EQ(slot.Install(nullptr), seven);
  EXPECT_EQ(slot.Get(), nullptr);
}

}  // namespace
}  // namespace platform::foundation
