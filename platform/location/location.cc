/*
 * Coordinate checks, great-circle distance, beacon regions, the per-client LocationManager, and
 * the process-wide LocationServices held in a replaceable service slot. A LocationManager keeps
 * its settings and monitored regions under its own mutex and sends authorization and region-state
 * questions to the services that created it. Every delegate notification is posted to the main
 * queue and dropped if the manager or its delegate is gone by then. DeviceLocationServices answers
 * from the device profile and permission helpers: the "location" permission and its prompt, an
 * enabled flag, and reverse geocoding against a placemark list in the profile.
 */
#include "platform/location/location.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/application/device_profile.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/service_slot.h"
#include "platform/foundation/uuid.h"

namespace platform::location {
namespace {

foundation::ServiceSlot<LocationServices>& Slot() {
  // The slot is allocated once and never deleted, so it outlives other statics that may call
  // Shared during shutdown; its factory makes a DeviceLocationServices.
  static auto* const slot = new foundation::ServiceSlot<LocationServices>(
      [] { return std::shared_ptr<LocationServices>(std::make_shared<DeviceLocationServices>()); });
  return *slot;
}

std::string OptionalNumber(const std::optional<uint16_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

// A missing key and a value of the wrong JSON type both give nullopt, so a malformed profile entry
// reads as a missing field and never reaches get with the wrong type.
std::optional<std::string> TextEntry(const foundation::Json& object, const char* key) {
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

std::optional<double> NumberEntry(const foundation::Json& object, const char* key) {
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_number()) return std::nullopt;
  return entry->get<double>();
}

}  // namespace

// Both bounds are inclusive, so the poles (±90) and the antimeridian (±180) are valid.
bool IsValidCoordinate(Coordinate coordinate) {
  return std::isfinite(coordinate.latitude) && std::isfinite(coordinate.longitude) &&
         std::fabs(coordinate.latitude) <= 90 && std::fabs(coordinate.longitude) <= 180;
}

double DistanceBetween(Coordinate from, Coordinate to) {
  if (!IsValidCoordinate(from) || !IsValidCoordinate(to)) {
    // Any invalid endpoint gives NaN rather than a distance, so callers must test the result
    // before comparing it.
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Haversine: well conditioned for the short distances that matter most here.
  constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
  const double lat1 = from.latitude * kRadiansPerDegree;
  const double lat2 = to.latitude * kRadiansPerDegree;
  const double half_dlat = (to.latitude - from.latitude) * kRadiansPerDegree / 2;
  const double half_dlon = (to.longitude - from.longitude) * kRadiansPerDegree / 2;
  const double a = std::sin(half_dlat) * std::sin(half_dlat) +
                   std::cos(lat1) * std::cos(lat2) * std::sin(half_dlon) * std::sin(half_dlon);
  // The clamp keeps rounding from pushing a above 1, where asin would give NaN for nearly
  // antipodal points. Example: from (0, 0) to (0, 1), half_dlon ≈ 0.008727 rad and a ≈ 7.6e-5, so
  // the result is kEarthRadiusMetres × 0.017453, one degree of arc.
  return 2 * kEarthRadiusMetres * std::asin(std::sqrt(std::min(1.0, a)));
}

std::string Error::Description() const {
  return foundation::StringPrintf("location error %d: %s", code, message.c_str());
}

std::optional<BeaconRegion> BeaconRegion::Make(std::string_view proximity_uuid,
                                               std::optional<uint16_t> major,
                                               std::optional<uint16_t> minor,
                                               std::string identifier) {
  // Fails on an empty identifier or a malformed UUID; the UUID is then upper-cased, so the same
  // UUID written in different case compares equal.
  if (identifier.empty() || !foundation::IsUuidString(proximity_uuid)) return std::nullopt;
  BeaconRegion region;
  region.identifier = std::move(identifier);
  region.proximity_uuid = std::string(proximity_uuid);
  for (char& c : region.proximity_uuid) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  region.major = major;
  // A minor is kept only when a major is given: Make(uuid, nullopt, 7, id) leaves both unset.
  if (major) region.minor = minor;
  return region;
}

std::string BeaconRegion::Description() const {
  return "BeaconRegion (identifier:'" + identifier + "', uuid:" + proximity_uuid +
         ", major:" + OptionalNumber(major) + ", minor:" + OptionalNumber(minor) + ")";
}

LocationManager::LocationManager(std::shared_ptr<LocationServices> services)
    : services_(std::move(services)) {}

void LocationManager::SetDelegate(std::weak_ptr<LocationManagerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<LocationManagerDelegate> LocationManager::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void LocationManager::RequestAlwaysAuthorization() { RequestAuthorization(true); }

void LocationManager::RequestWhenInUseAuthorization() { RequestAuthorization(false); }

void LocationManager::RequestAuthorization(bool always) {
  services_->RequestAuthorization(*this, always);
}

void LocationManager::SetAllowsBackgroundLocationUpdates(bool allows) {
  std::lock_guard<std::mutex> lock(mutex_);
  allows_background_location_updates_ = allows;
}

bool LocationManager::allows_background_location_updates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allows_background_location_updates_;
}

void LocationManager::SetPausesLocationUpdatesAutomatically(bool pauses) {
  std::lock_guard<std::mutex> lock(mutex_);
  pauses_location_updates_automatically_ = pauses;
}

bool LocationManager::pauses_location_updates_automatically() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pauses_location_updates_automatically_;
}

void LocationManager::StartUpdatingLocation() {
  std::lock_guard<std::mutex> lock(mutex_);
  updating_location_ = true;
}

void LocationManager::StopUpdatingLocation() {
  std::lock_guard<std::mutex> lock(mutex_);
  updating_location_ = false;
}

bool LocationManager::updating_location() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updating_location_;
}

std::vector<BeaconRegion> LocationManager::MonitoredRegions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monitored_regions_;
}

void LocationManager::StartMonitoring(const BeaconRegion& region) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Regions are keyed by identifier alone. Monitoring one whose identifier is already present
    // replaces the old entry and moves it to the end, and the delegate still hears
    // DidStartMonitoring.
    auto same =
        std::find_if(monitored_regions_.begin(), monitored_regions_.end(),
                     [&](const BeaconRegion& r) { return r.identifier == region.identifier; });
    if (same != monitored_regions_.end()) monitored_regions_.erase(same);
    monitored_regions_.push_back(region);
  }
  // Posted after the lock is released, so the mutex is never held while the task is queued.
  PostToDelegate([region](LocationManagerDelegate& d) { d.DidStartMonitoring(region); });
}

void LocationManager::StopMonitoring(const BeaconRegion& region) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matches by identifier only, ignoring UUID, major and minor; no delegate call follows.
  std::erase_if(monitored_regions_,
                [&](const BeaconRegion& r) { return r.identifier == region.identifier; });
}

void LocationManager::RequestState(const BeaconRegion& region) {
  // The state is looked up now, on the calling thread; only its delivery waits for the main queue.
  RegionState state = services_->StateForRegion(region);
  PostToDelegate(
      [state, region](LocationManagerDelegate& d) { d.DidDetermineState(state, region); });
}

void LocationManager::PostToDelegate(std::function<void(LocationManagerDelegate&)> callback) {
  // The task holds the manager weakly, so a queued callback never keeps it alive. The delegate is
  // looked up when the task runs, not when it is posted, so a delegate set in between receives the
  // call. weak_from_this needs the manager to be owned by a shared_ptr, as CreateManager makes it.
  dispatch::DispatchQueue::Main()->Async(
      [weak_self = weak_from_this(), callback = std::move(callback)] {
        std::shared_ptr<LocationManager> self = weak_self.lock();
        if (!self) return;
        std::shared_ptr<LocationManagerDelegate> delegate = self->delegate();
        if (delegate) callback(*delegate);
      });
}

std::shared_ptr<LocationServices> LocationServices::Shared() { return Slot().Get(); }

std::shared_ptr<LocationServices> LocationServices::Install(
    std::shared_ptr<LocationServices> services) {
  return Slot().Install(std::move(services));
}

std::shared_ptr<LocationManager> LocationServices::CreateManager() {
  // shared_from_this needs these services to be held by a shared_ptr; ManagerCreated then lets a
  // subclass record the new manager.
  auto manager = std::make_shared<LocationManager>(shared_from_this());
  ManagerCreated(manager);
  return manager;
}

AuthorizationStatus DeviceLocationServices::CurrentAuthorizationStatus() const {
  return application::DevicePermissionStatus("location", kAuthorizedWhenInUse);
}

bool DeviceLocationServices::LocationServicesEnabled() const {
  const foundation::Json profile = application::ReadDeviceProfile();
  auto enabled = profile.find("location_services_enabled");
  // Only an explicit boolean false turns location services off; a missing key or a non-boolean
  // value counts as enabled.
  return enabled == profile.end() || !enabled->is_boolean() || enabled->get<bool>();
}

void DeviceLocationServices::RequestAuthorization(LocationManager& manager, bool /*always*/) {
  application::PermissionPrompt prompt =
      application::PromptForDevicePermission("location", kAuthorizedWhenInUse);
  // The "always" flag is ignored, and when no prompt was shown the delegate hears nothing, so only
  // an answered prompt produces DidChangeAuthorizationStatus.
  if (!prompt.prompted) return;
  AuthorizationStatus status = prompt.status;
  manager.PostToDelegate(
      [status](LocationManagerDelegate& d) { d.DidChangeAuthorizationStatus(status); });
}

RegionState DeviceLocationServices::StateForRegion(const BeaconRegion& /*region*/) const {
  // Every region answers unknown here.
  return kRegionStateUnknown;
}

void DeviceLocationServices::ReverseGeocode(Coordinate coordinate, GeocodeCompletion completion) {
  if (completion.name().empty()) completion.set_name("LocationServices.ReverseGeocode");
  std::vector<Placemark> found;
  std::optional<Error> error;
  if (!IsValidCoordinate(coordinate)) {
    // An invalid coordinate reports kErrorGeocodeFoundNoResult without reading the profile.
    error = Error{kErrorGeocodeFoundNoResult, "invalid coordinate"};
  } else {
    foundation::Json profile = application::ReadDeviceProfile();
    auto entries = profile.find("placemarks");
    // best_distance is read only once found holds a match, so its starting value never rejects the
    // first candidate.
    double best_distance = 0;
    if (entries != profile.end() && entries->is_array()) {
      for (const foundation::Json& entry : *entries) {
        if (!entry.is_object()) continue;
        std::optional<double> latitude = NumberEntry(entry, "latitude");
        std::optional<double> longitude = NumberEntry(entry, "longitude");
        if (!latitude || !longitude) continue;
        double d_lat = std::fabs(*latitude - coordinate.latitude);
        double d_lon = std::fabs(*longitude - coordinate.longitude);
        // A candidate must lie within kPlacemarkToleranceDegrees on each axis separately, a square
        // box rather than a circle.
        if (d_lat > kPlacemarkToleranceDegrees || d_lon > kPlacemarkToleranceDegrees) continue;
        double distance = d_lat * d_lat + d_lon * d_lon;
        // The smallest squared difference in degrees wins, and a tie keeps the earlier entry.
        // Example with a tolerance of 0.01 and a request at (10, 20): (10.004, 20.003) scores
        // 2.5e-5 and is then replaced by (10.002, 20.002), which scores 8e-6.
        if (!found.empty() && distance >= best_distance) continue;
        best_distance = distance;
        found.assign(1, Placemark{{*latitude, *longitude},
                                  TextEntry(entry, "name"),
                                  TextEntry(entry, "sub_thoroughfare"),
                                  TextEntry(entry, "thoroughfare"),
                                  TextEntry(entry, "locality"),
                                  TextEntry(entry, "administrative_area"),
                                  TextEntry(entry, "country")});
      }
    }
  }
  // Delivered later on the main queue even for an immediate error, and never inside this call.
  dispatch::DispatchQueue::Main()->Async([completion = std::move(completion),
                                          found = std::move(found),
                                          error = std::move(error)]() mutable {
    if (completion) completion(found, error);
  });
}

}  // namespace platform::location
