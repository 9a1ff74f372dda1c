#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/completion.h"
#include "platform/foundation/authorization_status.h"

namespace platform::location {

// The application's permission to use the device's location.
using AuthorizationStatus = foundation::AuthorizationStatus;
inline constexpr AuthorizationStatus kNotDetermined = 0;
inline constexpr AuthorizationStatus kRestricted = 1;
inline constexpr AuthorizationStatus kDenied = 2;
inline constexpr AuthorizationStatus kAuthorizedAlways = 3;
inline constexpr AuthorizationStatus kAuthorizedWhenInUse = 4;

// Where the device is relative to a region.
using RegionState = int64_t;
inline constexpr RegionState kRegionStateUnknown = 0;
inline constexpr RegionState kRegionStateInside = 1;
inline constexpr RegionState kRegionStateOutside = 2;

// Error codes of the location services.
inline constexpr int kErrorLocationUnknown = 0;
inline constexpr int kErrorDenied = 1;
inline constexpr int kErrorNetwork = 2;
inline constexpr int kErrorRegionMonitoringFailure = 5;
inline constexpr int kErrorGeocodeFoundNoResult = 8;

struct Error {
  int code = kErrorLocationUnknown;
  std::string message;  // says what failed; carries no place or personal data

  // "location error 8: invalid coordinate", for log lines.
  std::string Description() const;
};

struct Coordinate {
  double latitude = 0;   // degrees
  double longitude = 0;  // degrees
};

// Whether `coordinate` is a place on the earth: both values finite, |latitude| <= 90 and
// |longitude| <= 180.
bool IsValidCoordinate(Coordinate coordinate);

// The radius of the sphere on which the platform measures distances (and draws its maps), metres.
inline constexpr double kEarthRadiusMetres = 6378137.0;

// The great-circle distance in metres between two coordinates on that sphere; NaN when either is
// not a valid coordinate.
double DistanceBetween(Coordinate from, Coordinate to);

// A reverse-geocoding answer: the parts of an address that are known.
struct Placemark {
  Coordinate coordinate;
  std::optional<std::string> name;
  std::optional<std::string> sub_thoroughfare;     // the house number
  std::optional<std::string> thoroughfare;         // the street
  std::optional<std::string> locality;             // the city
  std::optional<std::string> administrative_area;  // the state or region
  std::optional<std::string> country;
};

// A region of Bluetooth beacons: every beacon with the proximity UUID, narrowed by major and by
// minor when they are given.
struct BeaconRegion {
  std::string identifier;
  std::string proximity_uuid;  // upper-case UUID text
  std::optional<uint16_t> major;
  std::optional<uint16_t> minor;
  bool notify_on_entry = true;
  bool notify_on_exit = true;
  bool notify_entry_state_on_display = false;

  // A region, or nullopt when `proximity_uuid` is not UUID text or `identifier` is empty. A minor
  // without a major is dropped, as the region cannot be narrowed by minor alone.
  static std::optional<BeaconRegion> Make(std::string_view proximity_uuid,
                                          std::optional<uint16_t> major,
                                          std::optional<uint16_t> minor, std::string identifier);

  // "BeaconRegion (identifier:'car', uuid:…, major:1, minor:none)", for log lines.
  std::string Description() const;
};

// A beacon seen while ranging.
struct Beacon {
  std::string proximity_uuid;
  uint16_t major = 0;
  uint16_t minor = 0;
  int rssi = 0;
};

// What a location manager reports. Every callback runs on the main queue. Each has an empty
// default, so a delegate answers only what it wants.
class LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  virtual void DidChangeAuthorizationStatus(AuthorizationStatus /*status*/) {}
  virtual void DidRangeBeacons(const std::vector<Beacon>& /*beacons*/,
                               const BeaconRegion& /*region*/) {}
  virtual void RangingBeaconsDidFail(const BeaconRegion& /*region*/, const Error& /*error*/) {}
  virtual void DidEnterRegion(const BeaconRegion& /*region*/) {}
  virtual void DidExitRegion(const BeaconRegion& /*region*/) {}
  virtual void DidDetermineState(RegionState /*state*/, const BeaconRegion& /*region*/) {}
  virtual void DidStartMonitoring(const BeaconRegion& /*region*/) {}
  virtual void MonitoringDidFail(const BeaconRegion& /*region*/, const Error& /*error*/) {}
  virtual void DidFail(const Error& /*error*/) {}
  virtual void DidFinishDeferredUpdates(const std::optional<Error>& /*error*/) {}
  virtual void DidPauseLocationUpdates() {}
  virtual void DidResumeLocationUpdates() {}
};

class LocationServices;

// A location manager: its settings, the regions it monitors and its delegate. Made by
// LocationServices::CreateManager; the services answer its authorization and state requests.
// Thread-safe; delegate callbacks are posted to the main queue and reach the delegate only while
// it is alive (the manager keeps it weakly).
class LocationManager : public std::enable_shared_from_this<LocationManager> {
 public:
  explicit LocationManager(std::shared_ptr<LocationServices> services);

  void SetDelegate(std::weak_ptr<LocationManagerDelegate> delegate);
  std::shared_ptr<LocationManagerDelegate> delegate() const;

  // Ask the owner for permission; the answer arrives as DidChangeAuthorizationStatus. Nothing
  // happens when the status is already determined.
  void RequestAlwaysAuthorization();
  void RequestWhenInUseAuthorization();

  void SetAllowsBackgroundLocationUpdates(bool allows);
  bool allows_background_location_updates() const;
  void SetPausesLocationUpdatesAutomatically(bool pauses);
  bool pauses_location_updates_automatically() const;  // true at first

  void StartUpdatingLocation();
  void StopUpdatingLocation();
  bool updating_location() const;

  // The monitored regions, in the order monitoring started. Monitoring a region whose identifier
  // is already monitored replaces that region.
  std::vector<BeaconRegion> MonitoredRegions() const;
  void StartMonitoring(const BeaconRegion& region);  // then DidStartMonitoring
  void StopMonitoring(const BeaconRegion& region);   // by identifier
  // The region's current state arrives as DidDetermineState.
  void RequestState(const BeaconRegion& region);

  // Posts `callback` to the main queue, to run with the delegate if it is still alive then. Used
  // by the services (and by tests through the fake) to report events.
  void PostToDelegate(std::function<void(LocationManagerDelegate&)> callback);

 private:
  void RequestAuthorization(bool always);

  std::shared_ptr<LocationServices> services_;
  mutable std::mutex mutex_;
  std::weak_ptr<LocationManagerDelegate> delegate_;
  bool allows_background_location_updates_ = false;
  bool pauses_location_updates_automatically_ = true;
  bool updating_location_ = false;
  std::vector<BeaconRegion> monitored_regions_;
};

// The device's location services: the permission, managers, region states and reverse geocoding.
// One object is installed for the process (the device's unless a test installed a fake).
// Implementations are thread-safe.
class LocationServices : public std::enable_shared_from_this<LocationServices> {
 public:
  // Called exactly once, on the main queue.
  using GeocodeCompletion =
      dispatch::Completion<void(std::vector<Placemark> placemarks, std::optional<Error> error)>;

  virtual ~LocationServices() = default;

  static std::shared_ptr<LocationServices> Shared();
  // Installs `services` (nullptr: the device's). Returns the ones installed before.
  static std::shared_ptr<LocationServices> Install(std::shared_ptr<LocationServices> services);

  virtual AuthorizationStatus CurrentAuthorizationStatus() const = 0;
  // Whether location services are switched on for the whole device.
  virtual bool LocationServicesEnabled() const = 0;

  // A new manager bound to these services.
  std::shared_ptr<LocationManager> CreateManager();

  // Reverse-geocodes `coordinate`. `completion` runs exactly once, on the main queue, with the
  // placemarks found (possibly none) and no error, or with an error and no placemarks.
  virtual void ReverseGeocode(Coordinate coordinate, GeocodeCompletion completion) = 0;

 protected:
  friend class LocationManager;
  // A manager's permission request; the answer goes to `manager`'s delegate.
  virtual void RequestAuthorization(LocationManager& manager, bool always) = 0;
  // A manager's state request.
  virtual RegionState StateForRegion(const BeaconRegion& region) const = 0;
  // Called for each new manager.
  virtual void ManagerCreated(const std::shared_ptr<LocationManager>& /*manager*/) {}
};

// The Linux device. There are no sensors; the device profile (platform/application/
// device_profile.h) holds the permission under "permissions"/"location" (0..4) and the owner's
// answer to a request under "permission_answers"/"location", whether location services are on
// under "location_services_enabled" (a boolean; on when absent), and the places that reverse
// geocoding knows under "placemarks". No beacon is ever seen, so region states are unknown.
class DeviceLocationServices : public LocationServices {
 public:
  // Placemarks within this many degrees of latitude and of longitude answer a coordinate.
  static constexpr double kPlacemarkToleranceDegrees = 0.01;

  AuthorizationStatus CurrentAuthorizationStatus() const override;
  bool LocationServicesEnabled() const override;
  void ReverseGeocode(Coordinate coordinate, GeocodeCompletion completion) override;

 protected:
  void RequestAuthorization(LocationManager& manager, bool always) override;
  RegionState StateForRegion(const BeaconRegion& region) const override;
};

}  // namespace platform::location
