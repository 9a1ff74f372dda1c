/*
 * Exercises EndpointRegistry on the test environment's cbcentral queue with RadioPeripherals
 * fakes: position parsing, behaviour before Open, adding and removing with the delegate hand-over,
 * detaching and destruction, and the ordering rules of the endpoint map and the command endpoint.
 * Each test builds its own registry through MakeRegistry, whose strength source reads the
 * fixture's rssi_ map, so a test stores readings by identifier before asking for the status. The
 * fixture's center_ and rear_ have identifiers ending in 1 and 2, which fixes their order in the
 * registry regardless of the order they are added.
 */
#include "ble/endpoint_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ble/rssi_monitor.h"
#include "ble/testing/phone_key_test_environment.h"
#include "ble/testing/radio_peripherals.h"
#include "platform/bluetooth/peripheral.h"

namespace {

using nlohmann::json;
using platform::bluetooth::PeripheralDelegate;
using PeripheralPtr = EndpointRegistry::PeripheralPtr;

constexpr const char* kFirstId = "00000000-0000-4000-8000-000000000001";
constexpr const char* kSecondId = "00000000-0000-4000-8000-000000000002";
constexpr const char* kThirdId = "00000000-0000-4000-8000-000000000003";

// Each test builds its own registry from these members, so readings stored in rssi_ and delegates
// set on center_ and rear_ apply only to that test.
class EndpointRegistryTest : public ::testing::Test {
 protected:
  // A registry reading strengths from `rssi_`, opened unless told otherwise.
  std::unique_ptr<EndpointRegistry> MakeRegistry(bool open = true) {
    auto registry = std::make_unique<EndpointRegistry>(
        environment_.queues.cbcentral, &delegate_, [this](const std::string& identifier) {
          // Identifiers missing from rssi_ read as RssiMonitor::kNoRssi, so a test only stores the
          // readings it checks.
          auto it = rssi_.find(identifier);
          return it == rssi_.end() ? RssiMonitor::kNoRssi : it->second;
        });
    // Opening by default suits most tests; the test of the unopened state passes false.
    if (open) registry->Open();
    return registry;
  }

  PhoneKeyTestEnvironment environment_;
  RadioPeripherals peripherals_{environment_};
  // Two distinct delegates let the tests tell the registry's own delegate from one set by someone
  // else.
  PeripheralDelegate delegate_;
  PeripheralDelegate other_delegate_;
  std::map<std::string, int> rssi_;
  // Two endpoints of one vehicle, in this order by identifier.
  const PeripheralPtr center_ = peripherals_.Add("SidC", kFirstId);
  const PeripheralPtr rear_ = peripherals_.Add("SidR", kSecondId);
};

TEST_F(EndpointRegistryTest, ThePositionIsTheLastLetterOfTheNameWhenItIsOne) {
  const struct {
    const char* name;
    const char* position;
  } cases[] = {
      {"S1a2b3c4d5e6f7a8bR", "R"},
      {"S1a2b3c4d5e6f7a8bD", "D"},
      {"S1a2b3c4d5e6f7a8bP", "P"},
      {"S1a2b3c4d5e6f7a8bC", "C"},
      {"C", "C"},
      {"S1a2b3c4d5e6f7a8bF", "X"},  // the front endpoint of older vehicles is no position
      {"S1a2b3c4d5e6f7a8bc", "X"},  // letters count in upper case only
      {"CX", "X"},                  // only the last letter counts
      {"", "X"},
  };
  // SCOPED_TRACE labels a failure with the name; each case checks a freshly added peripheral.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndpointRegistry::getPeripheralPosition(*peripherals_.Add(c.name)), c.position);
  }
}

TEST_F(EndpointRegistryTest, BeforeItIsOpenedTheRegistryHoldsNothing) {
  std::unique_ptr<EndpointRegistry> registry = MakeRegistry(/*open=*/false);
  EXPECT_FALSE(registry->IsOpen());
  // Adding to an unopened registry stores nothing, as the zero count below shows, and Empty there
  // neither fails nor opens it.
  registry->addPeripheral(center_);
  registry->Empty();
  EXPECT_FALSE(registry->IsOpen());
  EXPECT_FALSE(registry->hasSeenPeripheral(*center_));
  EXPECT_EQ(registry->getPeripheralCount(), 0);
  EXPECT_TRUE(registry->getPeripherals().empty());
  EXPECT_EQ(registry->getCommandPeripheral(), nullptr);
  EXPECT_EQ(registry->getPeripheralStatus(), json::object());

  // Opening afterwards gives an empty map with no trace of the earlier add, so the same endpoint
  // is counted once.
  registry->Open();
  EXPECT_TRUE(registry->IsOpen());
  registry->addPeripheral(center_);
  EXPECT_EQ(registry->getPeripheralCount(), 1);
}

TEST_F(EndpointRegistryTest, RegisteredEndpointsReportToTheDelegateUntilTheyLeave) {
  std::unique_ptr<EndpointRegistry> registry = MakeRegistry();
  const PeripheralPtr stranger = peripherals_.Add("SotherC", kThirdId);
  stranger->set_delegate(&other_delegate_);

  // rear_ is added before center_, yet the snapshot lists center_ first because the map orders by
  // identifier.
  registry->addPeripheral(rear_);
  registry->addPeripheral(center_);
  registry->addPeripheral(center_);  // the same identifier takes the same entry
  EXPECT_EQ(registry->getPeripheralCount(), 2);
  EXPECT_EQ(center_->delegate(), &delegate_);
  EXPECT_EQ(rear_->delegate(), &delegate_);
  EXPECT_EQ(registry->getPeripherals(), (std::vector<PeripheralPtr>{center_, rear_}));

  registry->removePeripheral(rear_);
  registry->removePeripheral(stranger);  // not registered: left alone
  EXPECT_EQ(rear_->delegate(), nullptr);
  EXPECT_EQ(stranger->delegate(), &other_delegate_);
  EXPECT_FALSE(registry->hasSeenPeripheral(*rear_));
  EXPECT_TRUE(registry->hasSeenPeripheral(*center_));

  registry->Empty();
  EXPECT_TRUE(registry->IsOpen()) << "emptied, the registry stays";
  EXPECT_EQ(registry->getPeripheralCount(), 0);
}

TEST_F(EndpointRegistryTest, DetachingAndTheRegistrysEndReleaseOnlyItsOwnDelegate) {
  std::unique_ptr<EndpointRegistry> registry = MakeRegistry();
  registry->addPeripheral(center_);
  registry->addPeripheral(rear_);
  rear_->set_delegate(&other_delegate_);  // someone else took it over since

  registry->DetachDelegate();
  EXPECT_EQ(center_->delegate(), nullptr);
  EXPECT_EQ(rear_->delegate(), &other_delegate_);
  EXPECT_EQ(registry->getPeripheralCount(), 2) << "detached endpoints stay registered";

  // Re-adding center_ makes delegate_ its delegate again, so destruction has something to release,
  // while rear_ keeps other_delegate_.
  registry->addPeripheral(center_);
  registry.reset();
  EXPECT_EQ(center_->delegate(), nullptr);
  EXPECT_EQ(rear_->delegate(), &other_delegate_);
}

TEST_F(EndpointRegistryTest, EndpointMapAndCommandEndpointFollowTheRegistrysOrder) {
  std::unique_ptr<EndpointRegistry> registry = MakeRegistry();
  // A second endpoint claims "C", after the first in the registry's order.
  const PeripheralPtr second_center = peripherals_.Add("SidC", kThirdId);
  // Only second_center is connected, so its -55 appears, while rear_'s stored -60 is replaced by
  // kNoRssi.
  peripherals_.Connect(second_center);
  rssi_[kThirdId] = -55;
  rssi_[kSecondId] = -60;  // a reading left from an earlier link counts only while connected
  // Added first but with the largest identifier, second_center sorts after center_, so it
  // overwrites center_ under "C" in the status but not in the command role.
  registry->addPeripheral(second_center);
  registry->addPeripheral(rear_);
  registry->addPeripheral(center_);

  EXPECT_EQ(registry->getCommandPeripheral(), center_);
  EXPECT_EQ(
      registry->getPeripheralStatus(),
      (json{{"C", {{"name", "SidC"}, {"connected", true}, {"identifier", kThirdId}, {"rssi", -55}}},
            {"R",
             {{"name", "SidR"},
              {"connected", false},
              {"identifier", kSecondId},
              {"rssi", RssiMonitor::kNoRssi}}}}));

  // With center_ gone, the only remaining "C" endpoint becomes the command endpoint.
  registry->removePeripheral(center_);
  EXPECT_EQ(registry->getCommandPeripheral(), second_center);
}

}  // namespace
