/*
 * Tests EndpointScan together with a real EndpointRegistry on the environment's cbcentral queue;
 * the registry's strength source always answers RssiMonitor::kNoRssi. Calls meant for the owner's
 * queue are wrapped in OnQueue. Record builds completions that append a label and the result to
 * answers_, so a test can check which completion received which result, and in what order. The
 * environment's clock is advanced explicitly, which lets the time-out window be checked at its
 * exact edge.
 */
#include "ble/endpoint_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/endpoint_registry.h"
#include "ble/rssi_monitor.h"
#include "ble/testing/phone_key_test_environment.h"
#include "ble/testing/radio_peripherals.h"
#include "platform/bluetooth/peripheral.h"
#include "sim/vehicle/vehicle_endpoints.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kScanVin = "5YJ3E1EA7KF317001";

class EndpointScanTest : public ::testing::Test {
 protected:
  // Runs `task` on the owner's queue, where the scan's state lives.
  template <typename Task>
  void OnQueue(Task task) {
    // The tests read values the task set right after this returns, which relies on Sync running
    // the task to completion first.
    environment_.queues.cbcentral->Sync(task);
  }
  EndpointScan::ScanCompletionHandler Record(std::string label) {
    // The label is captured by value, so the completion stays usable after Record returns.
    return [this, label](const json& result) { answers_.emplace_back(label, result); };
  }

  PhoneKeyTestEnvironment environment_;
  RadioPeripherals peripherals_{environment_};
  platform::bluetooth::PeripheralDelegate delegate_;
  EndpointRegistry registry_{environment_.queues.cbcentral, &delegate_,
                             [](const std::string&) { return RssiMonitor::kNoRssi; }};
  EndpointScan scan_{environment_.queues.cbcentral, registry_};
  std::vector<std::pair<std::string, json>> answers_;
};

TEST_F(EndpointScanTest, VinIdentifierIsTheSha1PrefixOfAVinOfAnyLength) {
  // A 300-character VIN checks that inputs of any length hash the same way; its expected value
  // comes from sim::VehicleEndpoints::VinIdentifier.
  const std::string long_vin(300, 'V');
  const struct {
    std::string vin;
    std::string identifier;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d"},
      {"abc", "a9993e364706816a"},
      {kScanVin, sim::VehicleEndpoints::VinIdentifier(kScanVin)},
      {long_vin, sim::VehicleEndpoints::VinIdentifier(long_vin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vin.size());
    EXPECT_EQ(EndpointScan::VinIdentifier(c.vin), c.identifier);
    // Each case also goes through the stored-identifier path, which must hold exactly what
    // VinIdentifier returns.
    scan_.updateDesiredVinIdentifier(c.vin);
    EXPECT_EQ(scan_.desiredVINIdentifier(), c.identifier);
  }
  // No VIN stores the identifier of the empty text, the same as the first case.
  scan_.updateDesiredVinIdentifier(std::nullopt);
  EXPECT_EQ(scan_.desiredVINIdentifier(), "da39a3ee5e6b4b0d");
}

TEST_F(EndpointScanTest, APeripheralBelongsWhenItsNameCarriesTheIdentifierAndEndsInAPosition) {
  const std::string id = EndpointScan::VinIdentifier(kScanVin);
  // A VIN differing in its last character gives another identifier, so a name carrying it must be
  // rejected.
  const std::string other = EndpointScan::VinIdentifier("5YJ3E1EA7KF317002");
  const struct {
    std::string name;
    bool belongs;
  } cases[] = {
      {"S" + id + "C", true},
      {"S" + id + "R", true},
      {id + "-front-P", true},  // anywhere in the name
      {"S" + id + "F", false},  // no endpoint position
      {"S" + id, false},
      {"S" + other + "C", false},
      {"", false},
  };
  scan_.updateDesiredVinIdentifier(kScanVin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_.belongsToVehicle(*peripherals_.Add(c.name)), c.belongs);
  }
}

TEST_F(EndpointScanTest, OneSlotHoldsTheLatestScansCompletionAndItsResultCountsItsDiscoveries) {
  // The registry is opened and given one endpoint so that the result's "peripherals" part is not
  // empty.
  registry_.Open();
  registry_.addPeripheral(peripherals_.Add("S" + EndpointScan::VinIdentifier(kScanVin) + "C",
                                           "00000000-0000-4000-8000-000000000001"));
  OnQueue([&] {
    // The slot starts empty, so the first Begin displaces nothing.
    EXPECT_FALSE(scan_.Begin(kScanVin, Record("first")));
    scan_.CountDiscovery();
    scan_.CountDiscovery();
  });
  EXPECT_EQ(scan_.desiredVINIdentifier(), EndpointScan::VinIdentifier(kScanVin));
  const json first_result = scan_.createScanResult(std::nullopt);
  // The two CountDiscovery calls after Begin give a total of 2.
  EXPECT_EQ(first_result["total_found"], 2);
  EXPECT_EQ(first_result["success"], true);
  EXPECT_FALSE(first_result.contains("error"));
  EXPECT_EQ(first_result["peripherals"], registry_.getPeripheralStatus());

  // A new scan displaces the waiting completion and counts from zero.
  OnQueue([&] {
    EndpointScan::ScanCompletionHandler displaced = scan_.Begin(std::nullopt, Record("second"));
    ASSERT_TRUE(displaced);
    // Begin has already reset the count, so the displaced completion's error result reports
    // total_found 0 rather than 2.
    displaced(scan_.createScanResult("PHONE_KEY_SCAN_IN_PROGRESS"));
    EndpointScan::ScanCompletionHandler latest = scan_.TakeCompletionHandler();
    ASSERT_TRUE(latest);
    EXPECT_FALSE(scan_.TakeCompletionHandler()) << "the slot is empty once taken";
    latest(scan_.createScanResult(std::nullopt));
  });
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0].first, "first");
  EXPECT_EQ(answers_[0].second, (json{{"peripherals", registry_.getPeripheralStatus()},
                                      {"total_found", 0},
                                      {"success", false},
                                      {"error", "PHONE_KEY_SCAN_IN_PROGRESS"}}));
  EXPECT_EQ(answers_[1].first, "second");
  EXPECT_EQ(answers_[1].second["total_found"], 0);
  // Begin with no VIN set the desired identifier to that of the empty text.
  EXPECT_EQ(scan_.desiredVINIdentifier(), EndpointScan::VinIdentifier(""));
}

TEST_F(EndpointScanTest, ATimeOutIsHonouredOnlyLaterThanItsWindowAfterTheLatestStart) {
  bool honoured = false;
  auto check = [&] { OnQueue([&] { honoured = scan_.TimeOutHonoured(); }); };

  // After Reset, 1 ms is enough for a time-out to be honoured.
  OnQueue([&] { scan_.Reset(); });
  environment_.time.FastForwardBy(1ms);
  check();
  EXPECT_TRUE(honoured) << "after set-up, before any scan";

  // Two scans a second apart: the first one's time-out comes exactly at the end of the second
  // one's window, and is ignored; the second one's is honoured.
  OnQueue([&] { scan_.MarkStarted(); });
  environment_.time.FastForwardBy(1s);
  OnQueue([&] { scan_.MarkStarted(); });
  // The clock is now 5 s after the first start and exactly the second start plus kScanValidAfter,
  // so the strict comparison gives false.
  environment_.time.FastForwardBy(EndpointScan::kScanTimeout - 1s);
  check();
  EXPECT_FALSE(honoured);
  // At 6 s after the first start the window has passed; this is when the second scan's own
  // time-out fires.
  environment_.time.FastForwardBy(1s);
  check();
  EXPECT_TRUE(honoured);
}

}  // namespace
