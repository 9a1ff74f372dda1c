#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/location/location.h"

// The one shared location manager, the location permission, reverse geocoding and beacon-region
// listening. Platform status values are returned unchanged.
//
// The manager is made on the main queue after the first sharedInstance() (createLocationManager)
// and lives as long as the process; its delegate callbacks run on the main queue. The phone key
// monitors its beacon regions through locationManager().
class LocationServicesHelper : public platform::location::LocationManagerDelegate,
                               public std::enable_shared_from_this<LocationServicesHelper> {
 public:
  using AuthorizationStatus = platform::location::AuthorizationStatus;
  using AuthorizationCallback = std::function<void(AuthorizationStatus status)>;
  using PlacemarkHandler =
      std::function<void(const std::optional<platform::location::Placemark>& placemark)>;
  using FailureHandler = std::function<void(const platform::location::Error& error)>;

  // The process's helper; the first call makes it and starts createLocationManager.
  static LocationServicesHelper& sharedInstance();

  // The application uses sharedInstance(); tests make their own (as a shared_ptr, then call
  // createLocationManager themselves).
  LocationServicesHelper() = default;
  LocationServicesHelper(const LocationServicesHelper&) = delete;
  LocationServicesHelper& operator=(const LocationServicesHelper&) = delete;

  // The platform's status: 0 not determined, 1 restricted, 2 denied, 3 authorized always,
  // 4 authorized when in use.
  static AuthorizationStatus locationServicesPermissionStatus();

  // With the status already determined, calls `callback` at once, on this thread, with it.
  // Otherwise, on the main queue, keeps the callback and asks for always- (`always`) or
  // when-in-use authorization; the callback runs once, on the main queue, when the platform
  // reports a determined status. A request made while another waits joins it: both callbacks
  // run, each once, with that status.
  void requestLocationServicesPermission(bool always, AuthorizationCallback callback);

  // Reverse-geocodes `coordinate`. The geocoder's error goes to `failureHandler` alone;
  // otherwise `completionHandler` gets the first placemark, or nullopt when there is none.
  // Exactly one of the two runs, once, on the main queue.
  static void retrievePlacemarkForCoordinate(platform::location::Coordinate coordinate,
                                             PlacemarkHandler completionHandler,
                                             FailureHandler failureHandler);

  // "N", "NE", ... "NW" for the eight 45-degree sectors centred on the compass points (lower
  // bounds inclusive); nullopt for a negative heading or one that is not a number.
  static std::optional<std::string> headingStringForHeading(double heading);

  // true: background location updates on and automatic pausing off; false: the reverse (the pause
  // setting is written first). Made before the manager exists, the setting is kept and applied
  // when the manager is made.
  void triggerBeaconListening(bool listen);

  // Queues the manager's creation on the main queue (made once; this helper is its delegate).
  void createLocationManager();

  // "CLRegionStateUnknown", "CLRegionStateInside", "CLRegionStateOutside", else "UNKNOWN STATE".
  std::string regionStateName(platform::location::RegionState state) const;

  // nullptr until the main queue has made the manager.
  std::shared_ptr<platform::location::LocationManager> locationManager() const;
  void setLocationManager(std::shared_ptr<platform::location::LocationManager> manager);
  // The callback(s) waiting for a permission answer; empty when none waits.
  AuthorizationCallback locationServicesAuthorizationCallback() const;
  void setLocationServicesAuthorizationCallback(AuthorizationCallback callback);

  // Location-manager delegate: the authorization answer settles the waiting callback; the rest
  // only write "[LOCATION SERVICES]" lines to the system log.
  void DidChangeAuthorizationStatus(AuthorizationStatus status) override;
  void DidRangeBeacons(const std::vector<platform::location::Beacon>& beacons,
                       const platform::location::BeaconRegion& region) override;
  void RangingBeaconsDidFail(const platform::location::BeaconRegion& region,
                             const platform::location::Error& error) override;
  void DidEnterRegion(const platform::location::BeaconRegion& region) override;
  void DidExitRegion(const platform::location::BeaconRegion& region) override;
  void DidDetermineState(platform::location::RegionState state,
                         const platform::location::BeaconRegion& region) override;
  void DidStartMonitoring(const platform::location::BeaconRegion& region) override;
  void MonitoringDidFail(const platform::location::BeaconRegion& region,
                         const platform::location::Error& error) override;
  void DidFail(const platform::location::Error& error) override;
  void DidFinishDeferredUpdates(const std::optional<platform::location::Error>& error) override;
  void DidPauseLocationUpdates() override;
  void DidResumeLocationUpdates() override;

 private:
  // On the main queue: makes the manager when there is none and applies a kept beacon setting.
  std::shared_ptr<platform::location::LocationManager> EnsureLocationManager();
  static void ApplyBeaconListening(platform::location::LocationManager& manager, bool listen);

  mutable std::mutex mutex_;
  std::shared_ptr<platform::location::LocationManager> location_manager_;
  AuthorizationCallback authorization_callback_;
  std::optional<bool> pending_beacon_listening_;
};
