#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::application {

// Directions modes of the maps application's launch options.
inline constexpr std::string_view kDirectionsModeWalking = "MKLaunchOptionsDirectionsModeWalking";
inline constexpr std::string_view kDirectionsModeDriving = "MKLaunchOptionsDirectionsModeDriving";

// Map types of the launch options.
inline constexpr int64_t kMapTypeStandard = 0;
inline constexpr int64_t kMapTypeSatellite = 1;
inline constexpr int64_t kMapTypeHybrid = 2;

// A place to show: a coordinate in degrees (no address), and the name shown for it.
struct MapItem {
  double latitude = 0;
  double longitude = 0;
  std::optional<std::string> name;

  bool operator==(const MapItem&) const = default;
};

struct MapsLaunchOptions {
  std::string directions_mode;  // kDirectionsModeWalking or kDirectionsModeDriving
  int64_t map_type = kMapTypeStandard;

  bool operator==(const MapsLaunchOptions&) const = default;
};

// The system's maps application. One is installed for the process (the device's unless a test
// installed a fake). Thread-safe.
class MapsApplication {
 public:
  virtual ~MapsApplication() = default;

  static std::shared_ptr<MapsApplication> Shared();
  // Installs `maps` (nullptr: the device's). Returns the one installed before.
  static std::shared_ptr<MapsApplication> Install(std::shared_ptr<MapsApplication> maps);

  // Opens the maps application on `items` with `options` (with a directions mode: directions to
  // the last item from where the device is). True when it opened.
  virtual bool OpenMapsWithItems(const std::vector<MapItem>& items,
                                 const MapsLaunchOptions& options) = 0;
};

// The Linux device has no maps application: a request is written to the system log (its mode,
// map type and number of items; never a place or a name) and counts as opened.
class LinuxMapsApplication : public MapsApplication {
 public:
  bool OpenMapsWithItems(const std::vector<MapItem>& items,
                         const MapsLaunchOptions& options) override;
};

}  // namespace platform::application
