/*
 * Implements a process-wide helper that makes one location manager on the main queue, routes
 * permission prompts through it, reverse-geocodes coordinates and switches beacon-listening
 * settings. mutex_ guards location_manager_, authorization_callback_ and
 * pending_beacon_listening_, which are touched both from callers' threads and from the main queue.
 * A request that must prompt first stores its callback and then asks the manager.
 * DidChangeAuthorizationStatus later takes the stored callback out under the lock and runs it
 * outside the lock with the determined status. A beacon setting made before the manager exists
 * waits in pending_beacon_listening_ until EnsureLocationManager applies it; the other delegate
 * methods only log.
 */
#include "client/location_services_helper.h"

#include <cmath>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"

using platform::dispatch::DispatchQueue;
using platform::foundation::SystemLogf;
using platform::location::BeaconRegion;
using platform::location::Error;
using platform::location::LocationManager;
using platform::location::LocationServices;

namespace {

// Gives "(null)" for an absent error, so the deferred-updates log line always has text.
std::string Describe(const std::optional<Error>& error) {
  return error ? error->Description() : std::string("(null)");
}

}  // namespace

LocationServicesHelper& LocationServicesHelper::sharedInstance() {
  // Held for the life of the process; blocks queued on the main queue hold it too.
  static std::shared_ptr<LocationServicesHelper>* const instance = [] {
    // The holder is heap-allocated and never deleted, so the helper outlives static destruction.
    // It is owned by a shared_ptr before createLocationManager runs, which that method's
    // shared_from_this needs.
    auto* holder =
        new std::shared_ptr<LocationServicesHelper>(std::make_shared<LocationServicesHelper>());
    (*holder)->createLocationManager();
    return holder;
  }();
  return **instance;
}

LocationServicesHelper::AuthorizationStatus
LocationServicesHelper::locationServicesPermissionStatus() {
  return LocationServices::Shared()->CurrentAuthorizationStatus();
}

void LocationServicesHelper::requestLocationServicesPermission(bool always,
                                                               AuthorizationCallback callback) {
  // A determined status (1 to 4) is answered at once, with no prompt and no main-queue block.
  AuthorizationStatus status = locationServicesPermissionStatus();
  if (status != platform::location::kNotDetermined) {
    if (callback) callback(status);
    return;
  }
  // Capturing shared_from_this keeps the helper alive until the block runs. The callback is moved
  // into the block, so it is answered either here or through the stored callback, not both.
  DispatchQueue::Main()->Async(
      [self = shared_from_this(), always, callback = std::move(callback)]() mutable {
        // An answer that arrived since the check above is not asked for again by the platform,
        // so it is given here.
        AuthorizationStatus now = locationServicesPermissionStatus();
        if (now != platform::location::kNotDetermined) {
          if (callback) callback(now);
          return;
        }
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          AuthorizationCallback& waiting = self->authorization_callback_;
          // With nothing waiting, the new callback is stored as it is, even if empty.
          if (!waiting) {
            waiting = std::move(callback);
          } else if (callback) {
            // Chains the waiting and new callbacks into one. If request A waits and B arrives, one
            // answer runs A(answer) and then B(answer). An empty new callback leaves the waiting
            // one unchanged.
            waiting = [first = std::move(waiting),
                       second = std::move(callback)](AuthorizationStatus answer) {
              first(answer);
              second(answer);
            };
          }
        }
        // The manager is made here if the queued creation has not run yet. The callback is already
        // stored before the request is sent, so DidChangeAuthorizationStatus finds it.
        std::shared_ptr<LocationManager> manager = self->EnsureLocationManager();
        if (always) {
          manager->RequestAlwaysAuthorization();
        } else {
          manager->RequestWhenInUseAuthorization();
        }
      });
}

void LocationServicesHelper::retrievePlacemarkForCoordinate(
    platform::location::Coordinate coordinate, PlacemarkHandler completionHandler,
    FailureHandler failureHandler) {
  // Both handlers are moved into the completion. An error goes only to failureHandler, whatever
  // placemarks came with it.
  LocationServices::Shared()->ReverseGeocode(
      coordinate,
      [completionHandler = std::move(completionHandler),
       failureHandler = std::move(failureHandler)](
          std::vector<platform::location::Placemark> placemarks, std::optional<Error> error) {
        if (error) {
          if (failureHandler) failureHandler(*error);
          return;
        }
        // Without a completion handler, a successful result is dropped.
        if (!completionHandler) return;
        // Only the first placemark is passed on: [Oslo, Bergen] gives Oslo, and an empty list
        // gives nullopt.
        if (placemarks.empty()) {
          completionHandler(std::nullopt);
        } else {
          completionHandler(placemarks.front());
        }
      });
}

std::optional<std::string> LocationServicesHelper::headingStringForHeading(double heading) {
  // NaN fails every comparison below and would fall through to "NW", so it is rejected here.
  if (std::isnan(heading) || heading < 0) return std::nullopt;
  // Sectors are 45 degrees wide and centred on each point, with north wrapping around 0. There is
  // no modulo, so 337.5 and anything above, including 360 and 720, is N; 22.5 gives NE.
  if (heading >= 337.5 || heading < 22.5) return "N";
  if (heading < 67.5) return "NE";
  if (heading < 112.5) return "E";
  if (heading < 157.5) return "SE";
  if (heading < 202.5) return "S";
  if (heading < 247.5) return "SW";
  if (heading < 292.5) return "W";
  return "NW";
}

void LocationServicesHelper::triggerBeaconListening(bool listen) {
  // Holding the lock makes the check and the store one step against EnsureLocationManager, so the
  // setting is either applied to the existing manager or kept for the new one.
  std::lock_guard<std::mutex> lock(mutex_);
  if (location_manager_) {
    ApplyBeaconListening(*location_manager_, listen);
  } else {
    // A later call before the manager exists overwrites the kept value, so only the last setting
    // is applied.
    pending_beacon_listening_ = listen;
  }
}

void LocationServicesHelper::ApplyBeaconListening(LocationManager& manager, bool listen) {
  manager.SetPausesLocationUpdatesAutomatically(!listen);
  manager.SetAllowsBackgroundLocationUpdates(listen);
}

void LocationServicesHelper::createLocationManager() {
  // Only queues the creation. Repeated calls reuse the first manager through
  // EnsureLocationManager.
  DispatchQueue::Main()->Async([self = shared_from_this()] { self->EnsureLocationManager(); });
}

std::shared_ptr<LocationManager> LocationServicesHelper::EnsureLocationManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Made only once; later calls return the existing manager.
  if (!location_manager_) {
    location_manager_ = LocationServices::Shared()->CreateManager();
    // Passes a weak reference, so the manager gains no ownership of the helper through its
    // delegate.
    location_manager_->SetDelegate(weak_from_this());
    // Applies the setting kept by triggerBeaconListening and clears it, so it is applied once.
    if (pending_beacon_listening_) {
      ApplyBeaconListening(*location_manager_, *pending_beacon_listening_);
      pending_beacon_listening_.reset();
    }
  }
  return location_manager_;
}

std::string LocationServicesHelper::regionStateName(platform::location::RegionState state) const {
  switch (state) {
    case platform::location::kRegionStateUnknown:
      return "CLRegionStateUnknown";
    case platform::location::kRegionStateInside:
      return "CLRegionStateInside";
    case platform::location::kRegionStateOutside:
      return "CLRegionStateOutside";
    // Any other value, such as 3 or -1, gets the fallback.
    default:
      return "UNKNOWN STATE";
  }
}

std::shared_ptr<LocationManager> LocationServicesHelper::locationManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return location_manager_;
}

// Replaces the manager without setting its delegate or applying a kept beacon setting.
void LocationServicesHelper::setLocationManager(std::shared_ptr<LocationManager> manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  location_manager_ = std::move(manager);
}

LocationServicesHelper::AuthorizationCallback
LocationServicesHelper::locationServicesAuthorizationCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorization_callback_;
}

void LocationServicesHelper::setLocationServicesAuthorizationCallback(
    AuthorizationCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  authorization_callback_ = std::move(callback);
}

void LocationServicesHelper::DidChangeAuthorizationStatus(AuthorizationStatus status) {
  // A not-determined report is no answer, so the waiting callbacks stay stored.
  if (status == platform::location::kNotDetermined) return;
  AuthorizationCallback waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the callback out under the lock and calling it after unlocking lets it call methods
    // that lock mutex_. It also clears the slot, so each stored callback runs once and later
    // changes reach nobody.
    waiting = std::exchange(authorization_callback_, nullptr);
  }
  if (waiting) waiting(status);
}

void LocationServicesHelper::DidRangeBeacons(const std::vector<platform::location::Beacon>& beacons,
                                             const BeaconRegion& /*region*/) {
  // Logs only the count; the region is unused.
  SystemLogf("[LOCATION SERVICES] beacons in range: %lu",
             static_cast<unsigned long>(beacons.size()));
}

void LocationServicesHelper::RangingBeaconsDidFail(const BeaconRegion& region, const Error& error) {
  SystemLogf("[LOCATION SERVICES] rangingBeaconsDidFailForRegion %s error: %s",
             region.Description().c_str(), error.Description().c_str());
}

void LocationServicesHelper::DidEnterRegion(const BeaconRegion& region) {
  SystemLogf("[LOCATION SERVICES] didEnterRegion %s", region.Description().c_str());
}

void LocationServicesHelper::DidExitRegion(const BeaconRegion& region) {
  SystemLogf("[LOCATION SERVICES] didExitRegion %s", region.Description().c_str());
}

void LocationServicesHelper::DidDetermineState(platform::location::RegionState state,
                                               const BeaconRegion& region) {
  SystemLogf("[LOCATION SERVICES] didDetermineState: %s for region %s",
             regionStateName(state).c_str(), region.Description().c_str());
}

void LocationServicesHelper::DidStartMonitoring(const BeaconRegion& region) {
  SystemLogf("[LOCATION SERVICES] didStartMonitoringForRegion %s", region.Description().c_str());
}

void LocationServicesHelper::MonitoringDidFail(const BeaconRegion& region, const Error& error) {
  SystemLogf("[LOCATION SERVICES] monitoringDidFaiForRegion %s error: %s",
             region.Description().c_str(), error.Description().c_str());
}

void LocationServicesHelper::DidFail(const Error& error) {
  SystemLogf("[LOCATION SERVICES] didFailWithError %s", error.Description().c_str());
}

void LocationServicesHelper::DidFinishDeferredUpdates(const std::optional<Error>& error) {
  SystemLogf("[LOCATION SERVICES] didFinishDeferredUpdatesWithError %s", Describe(error).c_str());
}

void LocationServicesHelper::DidPauseLocationUpdates() {
  SystemLogf("[LOCATION SERVICES] locationManagerDidPauseLocationUpdates");
}

void LocationServicesHelper::DidResumeLocationUpdates() {
  SystemLogf("[LOCATION SERVICES] locationManagerDidResumeLocationUpdates");
}
