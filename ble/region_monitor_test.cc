/*
 * Tests how RegionMonitor parses descriptions and how it monitors regions. Conversions are checked
 * through each region's Description() text. Monitoring is checked through the recorded log lines
 * and through the regions that a real LocationManager over fake location services reports.
 */
#include "ble/region_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ble/testing/phone_key_test_values.h"
#include "platform/dispatch/manual_time.h"
#include "platform/location/fake_location_services.h"

namespace {

using nlohmann::json;
using platform::location::BeaconRegion;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using phone_key_test_values::kBeaconUuid;

class RegionMonitorTest : public ::testing::Test {
 protected:
  // Each monitor gets a source that always returns `manager`, null included, and a log that
  // appends every line to logs_ in order.
  RegionMonitor Monitor(std::shared_ptr<platform::location::LocationManager> manager) {
    return RegionMonitor([manager] { return manager; },
                         [this](std::string_view line) { logs_.emplace_back(line); });
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::location::ScopedFakeLocationServices services_;
  // A real manager over the fake services, so the monitored regions can be read back after each
  // call.
  std::shared_ptr<platform::location::LocationManager> manager_ =
      std::make_shared<platform::location::LocationManager>(services_.fake().shared_from_this());
  std::vector<std::string> logs_;
};

TEST_F(RegionMonitorTest, DescriptionsBecomeRegionsByTheirLowest16BitsOrNone) {
  // In this table a negative number wraps to its lowest 16 bits (-1 gives 65535) and a fraction is
  // cut toward zero (7.9 gives 7). A major too large for 64 bits, or given as text, counts as
  // absent, and that also drops minor.
  const struct {
    const char* name;
    json description;
    std::optional<std::string> region;  // its Description(); nullopt: no region
  } cases[] = {
      {"all four",
       {{"identifier", "car"}, {"uuid", kBeaconUuid}, {"major", 1}, {"minor", 2}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:1, "
       "minor:2)"},
      {"lower-case UUID text",
       {{"identifier", "car"}, {"uuid", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:none, "
       "minor:none)"},
      {"negative and fractional numbers",
       {{"identifier", "car"}, {"uuid", kBeaconUuid}, {"major", -1}, {"minor", 7.9}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:65535, "
       "minor:7)"},
      {"a major beyond 64 bits as a double counts as absent",
       {{"identifier", "car"}, {"uuid", kBeaconUuid}, {"major", 1e30}, {"minor", 2}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:none, "
       "minor:none)"},
      {"a major that is text counts as absent",
       {{"identifier", "car"}, {"uuid", kBeaconUuid}, {"major", "1"}, {"minor", 2}},
       "BeaconRegion (identifier:'car', uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:none, "
       "minor:none)"},
      {"no identifier", {{"uuid", kBeaconUuid}, {"major", 1}}, std::nullopt},
      {"an empty identifier", {{"identifier", ""}, {"uuid", kBeaconUuid}}, std::nullopt},
      {"no uuid", {{"identifier", "car"}, {"major", 1}}, std::nullopt},
      {"not UUID text", {{"identifier", "car"}, {"uuid", "1122"}}, std::nullopt},
      {"not an object", json::array({"car", kBeaconUuid}), std::nullopt},
      {"null", json(), std::nullopt},
  };
  // SCOPED_TRACE puts the failing case's name into each assertion message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BeaconRegion> region = RegionMonitor::convertDictToBeaconRegion(c.description);
    // ASSERT rather than EXPECT, so a missing region is never dereferenced for its Description().
    ASSERT_EQ(region.has_value(), c.region.has_value());
    if (region) {
      EXPECT_EQ(region->Description(), *c.region);
    }
  }
}

// stopMonitoringForRegions returns before logging when there is no manager, so three lines remain,
// the "starting" line included although nothing was started.
TEST_F(RegionMonitorTest, WithoutALocationManagerOnlyTheLogLinesRemain) {
  RegionMonitor monitor = Monitor(nullptr);
  monitor.startMonitoringForRegion({{"identifier", "car"}, {"uuid", kBeaconUuid}});
  monitor.stopMonitoringForRegions();
  monitor.startUpdatingLocation();
  EXPECT_THAT(logs_,
              ElementsAre("[DADOD] startMonitoringForRegion BeaconRegion (identifier:'car', "
                          "uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:none, minor:none)",
                          "[DADOD] starting to monitor for BeaconRegion (identifier:'car', "
                          "uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F, major:none, minor:none)",
                          "[DADOD] startUpdatingLocation"));
}

TEST_F(RegionMonitorTest, ARegionWithoutMinorNeverMatchesAndIsReplaced) {
  RegionMonitor monitor = Monitor(manager_);
  const json door = {{"identifier", "door"}, {"uuid", kBeaconUuid}, {"major", 1}};
  // The first call monitors the region. Because it has no minor, the second call cannot match it,
  // so it removes the region and starts the new one.
  monitor.startMonitoringForRegion(door);
  // Cleared so that the expected lines are those of the second call only.
  logs_.clear();
  monitor.startMonitoringForRegion(door);
  std::vector<BeaconRegion> regions = manager_->MonitoredRegions();
  // Exactly one region survives the replacement, not two.
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].identifier, "door");
  EXPECT_THAT(logs_, ElementsAre(::testing::HasSubstr("[DADOD] startMonitoringForRegion"),
                                 ::testing::HasSubstr("[DADOD] is monitoring"),
                                 ::testing::HasSubstr("[DADOD] starting to monitor for")));
  // Stopping removes every monitored region.
  monitor.stopMonitoringForRegions();
  EXPECT_THAT(manager_->MonitoredRegions(), IsEmpty());
}

}  // namespace
