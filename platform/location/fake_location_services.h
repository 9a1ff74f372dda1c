#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/service_slot.h"
#include "platform/location/location.h"

namespace platform::location {

// Scriptable location services for tests. A permission request stays open until the test
// answers it with AnswerAuthorizationRequest, as a prompt waits for the owner. Thread-safe.
class FakeLocationServices : public LocationServices {
 public:
  struct GeocodeAnswer {
    std::vector<Placemark> placemarks;
    std::optional<Error> error;
  };

  void SetAuthorizationStatus(AuthorizationStatus status);
  void SetLocationServicesEnabled(bool enabled);  // on at first
  // The owner answers the open prompt: the status becomes `status`, and every live manager's
  // delegate hears DidChangeAuthorizationStatus (on the main queue).
  void AnswerAuthorizationRequest(AuthorizationStatus status);
  // Each request made, true for "always"; requests made while the status was determined too.
  std::vector<bool> authorization_requests() const;

  // What RequestState answers for the region with `identifier` (unknown when not set).
  void SetRegionState(const std::string& identifier, RegionState state);

  // The answer of the next reverse geocoding; several calls queue answers in order. With the
  // queue empty the answer is no placemark and no error.
  void QueueGeocodeAnswer(GeocodeAnswer answer);
  std::vector<Coordinate> geocode_requests() const;

  // The managers made and still alive, oldest first.
  std::vector<std::shared_ptr<LocationManager>> managers() const;

  AuthorizationStatus CurrentAuthorizationStatus() const override;
  bool LocationServicesEnabled() const override;
  void ReverseGeocode(Coordinate coordinate, GeocodeCompletion completion) override;

 protected:
  void RequestAuthorization(LocationManager& manager, bool always) override;
  RegionState StateForRegion(const BeaconRegion& region) const override;
  void ManagerCreated(const std::shared_ptr<LocationManager>& manager) override;

 private:
  mutable std::mutex mutex_;
  AuthorizationStatus status_ = kNotDetermined;
  bool location_services_enabled_ = true;
  std::vector<bool> authorization_requests_;
  std::map<std::string, RegionState> region_states_;
  std::deque<GeocodeAnswer> geocode_answers_;
  std::vector<Coordinate> geocode_requests_;
  std::vector<std::weak_ptr<LocationManager>> managers_;
};

// Installs a FakeLocationServices while alive and restores the previous services after.
using ScopedFakeLocationServices = foundation::ScopedFake<FakeLocationServices, LocationServices>;

}  // namespace platform::location
