/*
 * Turns a JSON beacon description into a BeaconRegion and makes the location manager monitor it
 * while dropping every other monitored region. Each operation asks the manager source afresh on
 * every call. When the source yields no manager, only the log lines are written. A region that is
 * already monitored with the same UUID, major and minor is kept and only has its state requested,
 * instead of being restarted.
 */
#include "ble/region_monitor.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

using platform::location::BeaconRegion;

namespace {

// A number's integer value, lowest 16 bits; nullopt when absent or not a usable number.
std::optional<uint16_t> RegionNumber(const nlohmann::json& description, const char* key) {
  auto it = description.find(key);
  if (it == description.end() || !it->is_number()) return std::nullopt;
  uint64_t value = 0;
  if (it->is_number_unsigned()) {
    // Values already unsigned are used as they are before masking.
    value = it->get<uint64_t>();
  } else if (it->is_number_integer()) {
    // Signed values are cast to 64 bits unsigned, so -1 keeps all its bits set and its lowest 16
    // bits give 65535.
    value = static_cast<uint64_t>(it->get<int64_t>());
  } else {
    const double number = it->get<double>();
    // The bound keeps the double inside int64 range, so the cast toward zero is defined: 7.9
    // becomes 7, while 1e30 or an infinity counts as absent.
    if (!std::isfinite(number) || std::fabs(number) >= 9.0e18) return std::nullopt;
    value = static_cast<uint64_t>(static_cast<int64_t>(number));
  }
  return static_cast<uint16_t>(value & 0xFFFF);
}

std::optional<std::string> RegionText(const nlohmann::json& description, const char* key) {
  auto it = description.find(key);
  if (it == description.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The same beacons: proximity UUID, major and minor all given and equal.
bool SameBeacons(const BeaconRegion& a, const BeaconRegion& b) {
  // Both regions need a major and a minor, so a region without a minor never matches, not even an
  // identical one.
  return a.major && a.minor && b.major && b.minor && *a.major == *b.major && *a.minor == *b.minor &&
         a.proximity_uuid == b.proximity_uuid;
}

}  // namespace

RegionMonitor::RegionMonitor(ManagerSource manager, LogFunction log)
    : manager_(std::move(manager)), log_(std::move(log)) {}

std::optional<BeaconRegion> RegionMonitor::convertDictToBeaconRegion(
    const nlohmann::json& description) {
  if (!description.is_object()) return std::nullopt;
  std::optional<std::string> uuid = RegionText(description, "uuid");
  std::optional<std::string> identifier = RegionText(description, "identifier");
  if (!uuid || !identifier) return std::nullopt;
  std::optional<uint16_t> major = RegionNumber(description, "major");
  // Without a usable major, minor is not read at all, so a major given as text also leaves minor
  // absent.
  std::optional<uint16_t> minor =
      major ? RegionNumber(description, "minor") : std::optional<uint16_t>();
  return BeaconRegion::Make(*uuid, major, minor, *identifier);
}

void RegionMonitor::startMonitoringForRegion(const nlohmann::json& description) {
  std::optional<BeaconRegion> region = convertDictToBeaconRegion(description);
  if (!region) {
    log_("[DADOD] startMonitoringForRegion - the description makes no beacon region; ignored");
    return;
  }
  region->notify_on_entry = true;
  region->notify_entry_state_on_display = true;
  region->notify_on_exit = true;
  log_("[DADOD] startMonitoringForRegion " + region->Description());
  LocationManagerPtr manager = manager_ ? manager_() : nullptr;
  bool matched = false;
  if (manager) {
    // Matching regions stay and every other one is stopped, so the loop leaves at most the
    // matching regions monitored.
    for (const BeaconRegion& monitored : manager->MonitoredRegions()) {
      if (SameBeacons(monitored, *region)) {
        manager->RequestState(monitored);
        log_("[DADOD] is already monitoring " + monitored.Description() + "; skipping");
        matched = true;
      } else {
        log_("[DADOD] is monitoring " + monitored.Description() + "; removing");
        manager->StopMonitoring(monitored);
      }
    }
  }
  if (matched) return;
  log_("[DADOD] starting to monitor for " + region->Description());
  // Without a manager the "starting" line above is still logged, although nothing starts.
  if (manager) manager->StartMonitoring(*region);
}

void RegionMonitor::stopMonitoringForRegions() {
  LocationManagerPtr manager = manager_ ? manager_() : nullptr;
  // With no manager there is not even a log line here.
  if (!manager) return;
  for (const BeaconRegion& monitored : manager->MonitoredRegions()) {
    log_("[DADOD] stopMonitoringForRegion " + monitored.Description());
    manager->StopMonitoring(monitored);
  }
}

void RegionMonitor::startUpdatingLocation() {
  log_("[DADOD] startUpdatingLocation");
  LocationManagerPtr manager = manager_ ? manager_() : nullptr;
  if (manager) manager->StartUpdatingLocation();
}
