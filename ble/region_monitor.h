#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "platform/location/location.h"

// Beacon-region monitoring and location updates of the phone key, on the shared location
// manager. It keeps no state of its own: the manager holds the monitored regions, and region
// events go to the manager's delegate, not here.
class RegionMonitor {
 public:
  using LocationManagerPtr = std::shared_ptr<platform::location::LocationManager>;
  // The shared location manager; nullptr while there is none (then nothing is monitored).
  using ManagerSource = std::function<LocationManagerPtr()>;
  using LogFunction = std::function<void(std::string_view line)>;

  RegionMonitor(ManagerSource manager, LogFunction log);

  // {"identifier", "uuid", "major", "minor"}: "major" and "minor" are numbers whose integer value,
  // lowest 16 bits, is used; "minor" counts only with "major". nullopt when the description makes
  // no region (not an object, no "identifier", or "uuid" not UUID text).
  static std::optional<platform::location::BeaconRegion> convertDictToBeaconRegion(
      const nlohmann::json& description);
  // Afterwards the manager monitors exactly one region: the one matching the description (same
  // UUID, major and minor, whose state is then requested) or the new one.
  void startMonitoringForRegion(const nlohmann::json& description);
  void stopMonitoringForRegions();
  void startUpdatingLocation();

 private:
  const ManagerSource manager_;
  const LogFunction log_;
};
