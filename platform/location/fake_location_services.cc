#include "platform/location/fake_location_services.h"

#include <utility>

#include "platform/dispatch/dispatch_queue.h"

namespace platform::location {

void FakeLocationServices::SetAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void FakeLocationServices::AnswerAuthorizationRequest(AuthorizationStatus status) {
  // The status is stored first, so a delegate that reads CurrentAuthorizationStatus inside its
  // callback sees the new value; the managers are copied under a separate lock, so no lock is held
  // while the callbacks are posted.
  SetAuthorizationStatus(status);
  for (const std::shared_ptr<LocationManager>& manager : managers()) {
    manager->PostToDelegate(
        [status](LocationManagerDelegate& d) { d.DidChangeAuthorizationStatus(status); });
  }
}

std::vector<bool> FakeLocationServices::authorization_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorization_requests_;
}

void FakeLocationServices::SetRegionState(const std::string& identifier, RegionState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  region_states_[identifier] = state;
}

void FakeLocationServices::QueueGeocodeAnswer(GeocodeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  geocode_answers_.push_back(std::move(answer));
}

std::vector<Coordinate> FakeLocationServices::geocode_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return geocode_requests_;
}

std::vector<std::shared_ptr<LocationManager>> FakeLocationServices::managers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<LocationManager>> alive;
  // Expired entries are skipped but never erased from managers_; returning strong pointers lets
  // callers keep using them after the lock is released.
  for (const std::weak_ptr<LocationManager>& weak : managers_) {
    if (std::shared_ptr<LocationManager> manager = weak.lock()) alive.push_back(manager);
  }
  return alive;
}

AuthorizationStatus FakeLocationServices::CurrentAuthorizationStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void FakeLocationServices::SetLocationServicesEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  location_services_enabled_ = enabled;
}

bool FakeLocationServices::LocationServicesEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return location_services_enabled_;
}

void FakeLocationServices::ReverseGeocode(Coordinate coordinate, GeocodeCompletion completion) {
  if (completion.name().empty()) completion.set_name("LocationServices.ReverseGeocode");
  GeocodeAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    geocode_requests_.push_back(coordinate);
    // Each call takes at most one queued answer, the oldest; with none queued the default answer
    // stays in place.
    if (!geocode_answers_.empty()) {
      answer = std::move(geocode_answers_.front());
      geocode_answers_.pop_front();
    }
  }
  if (answer.error) answer.placemarks.clear();  // an error comes alone, as on the device
  // The completion always runs later on the main queue, never inside this call, even when the
  // answer is already known; an empty completion is skipped.
  dispatch::DispatchQueue::Main()->Async(
      [completion = std::move(completion), answer = std::move(answer)]() mutable {
        if (completion) completion(answer.placemarks, answer.error);
      });
}

void FakeLocationServices::RequestAuthorization(LocationManager& /*manager*/, bool always) {
  std::lock_guard<std::mutex> lock(mutex_);
  authorization_requests_.push_back(always);
}

RegionState FakeLocationServices::StateForRegion(const BeaconRegion& region) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = region_states_.find(region.identifier);
  return state == region_states_.end() ? kRegionStateUnknown : state->second;
}

void FakeLocationServices::ManagerCreated(const std::shared_ptr<LocationManager>& manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  managers_.push_back(manager);
}

}  // namespace platform::location
