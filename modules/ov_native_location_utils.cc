/*
 * Implements the script-facing location module: it binds two bridge selectors to member functions,
 * turns a coordinate into a geocoding result through LocationServicesHelper, and turns two
 * location dictionaries into a launch of the maps application. Both methods report every outcome,
 * success or failure, by resolving with an object whose "result" key holds a code. Dictionaries
 * pass through CoordinateOf, which reads numbers with NumberMember and drops incomplete or invalid
 * coordinates, before any distance is measured or the maps application is asked to open.
 */
#include "modules/ov_native_location_utils.h"

#include <cmath>
#include <utility>
#include <vector>

#include "client/location_services_helper.h"
#include "platform/application/maps.h"

using platform::application::MapItem;
using platform::application::MapsApplication;
using platform::application::MapsLaunchOptions;
using platform::bridge::FromScript;
using platform::location::Coordinate;
using platform::location::Placemark;

namespace {

// Builds the single-key answer used for every failure code and for the bare success code of
// directions.
void ResolveLocationResult(const platform::bridge::Resolver& resolve, const char* code) {
  resolve(platform::bridge::Json{{"result", code}});
}

// An absent key gives nullopt; a present value is handed to FromScript<double>, and the tests
// expect null, text and boolean values to end as bad coordinates.
std::optional<double> NumberMember(const platform::bridge::Dictionary& dictionary,
                                   const char* key) {
  auto entry = dictionary.find(key);
  if (entry == dictionary.end()) return std::nullopt;
  return FromScript<double>(entry->second);
}

}  // namespace

// Each selector's argument parts follow the parameter order of the member function it binds, with
// resolver and rejecter last.
void OVNativeLocationUtils::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("reverseGeocodeValueForCoordinate:longitude:isChina:resolver:rejecter:", this,
                 &OVNativeLocationUtils::reverseGeocodeValueForCoordinate);
  methods.Export("openMapsWithDirections:to:isCoordinateInChina:mapType:resolver:rejecter:", this,
                 &OVNativeLocationUtils::openMapsWithDirections);
}

OVNativeLocationUtils::Json OVNativeLocationUtils::GeocodingResult(const Placemark& placemark) {
  Json result = {{"result", "GEOCODING_ERROR_NO_ERROR"}};
  // Pairs each output key with a pointer into the placemark so one loop copies the present fields;
  // placemark fields outside this table, such as name, are never passed on.
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"street_prefix", &placemark.sub_thoroughfare},
      {"street_name", &placemark.thoroughfare},
      {"city_name", &placemark.locality},
      {"region_name", &placemark.administrative_area},
      {"country_name", &placemark.country},
  };
  for (const auto& [key, value] : members) {
    // An empty optional leaves its key out rather than writing null, so a placemark with only a
    // country yields exactly two keys.
    if (*value) result[key] = **value;
  }
  return result;
}

void OVNativeLocationUtils::reverseGeocodeValueForCoordinate(double latitude, double longitude,
                                                             bool /*isChina*/, Resolver resolve,
                                                             Rejecter /*reject*/) {
  // Both callbacks capture resolve by value so they can still answer after this method has
  // returned.
  LocationServicesHelper::retrievePlacemarkForCoordinate(
      {latitude, longitude},
      [resolve](const std::optional<Placemark>& placemark) {
        // A lookup that succeeds but finds no placemark reports the same failure code as an error
        // does.
        if (placemark) {
          resolve(GeocodingResult(*placemark));
        } else {
          ResolveLocationResult(resolve, "GEOCODING_ERROR_UNABLE_TO_REVERSE_GEOCODE");
        }
      },
      [resolve](const platform::location::Error& /*error*/) {
        // The error's details are dropped; the script side only ever sees the failure code.
        ResolveLocationResult(resolve, "GEOCODING_ERROR_UNABLE_TO_REVERSE_GEOCODE");
      });
}

std::optional<Coordinate> OVNativeLocationUtils::CoordinateOf(
    const std::optional<Dictionary>& location) {
  // A missing dictionary, as when script passes null, is treated like a bad coordinate.
  if (!location) return std::nullopt;
  std::optional<double> latitude = NumberMember(*location, "latitude");
  std::optional<double> longitude = NumberMember(*location, "longitude");
  if (!latitude || !longitude) return std::nullopt;
  const Coordinate coordinate{*latitude, *longitude};
  // The range check runs only once both numbers exist; for example latitude 90.5 or longitude
  // -180.01 is rejected, while -90 and 180 pass.
  if (!platform::location::IsValidCoordinate(coordinate)) return std::nullopt;
  return coordinate;
}

void OVNativeLocationUtils::openMapsWithDirections(std::optional<Dictionary> from,
                                                   std::optional<Dictionary> to,
                                                   bool /*isCoordinateInChina*/,
                                                   std::optional<std::string> mapType,
                                                   Resolver resolve, Rejecter /*reject*/) {
  // Both ends are parsed before either is checked, and one bad end is enough to skip the launch.
  std::optional<Coordinate> start = CoordinateOf(from);
  std::optional<Coordinate> destination = CoordinateOf(to);
  if (!start || !destination) {
    ResolveLocationResult(resolve, "DIRECTIONS_ERROR_BAD_COORDINATES");
    return;
  }
  std::optional<std::string> name;
  // to holds a value here because CoordinateOf returned nullopt for an empty dictionary.
  if (auto entry = to->find("name"); entry != to->end()) {
    name = FromScript<std::string>(entry->second);
  }

  MapsLaunchOptions options;
  // A distance that is not a number drives.
  const double distance = platform::location::DistanceBetween(*start, *destination);
  // The comparison is inclusive: a destination exactly 1000 metres away walks, one at 1000.1
  // metres drives.
  options.directions_mode = distance <= kWalkingDistanceMetres
                                ? std::string(platform::application::kDirectionsModeWalking)
                                : std::string(platform::application::kDirectionsModeDriving);
  // "satelite", spelled so, shows the hybrid map; every other value the standard one.
  options.map_type = mapType == "satelite" ? platform::application::kMapTypeHybrid
                                           : platform::application::kMapTypeStandard;

  // Only the destination becomes a map item; the start serves only to choose the directions mode.
  const std::vector<MapItem> items = {{destination->latitude, destination->longitude, name}};
  // The boolean from the launch alone decides which code is resolved.
  if (MapsApplication::Shared()->OpenMapsWithItems(items, options)) {
    ResolveLocationResult(resolve, "DIRECTIONS_ERROR_NO_ERROR");
  } else {
    ResolveLocationResult(resolve, "DIRECTIONS_ERROR_UNABLE_TO_LAUNCH");
  }
}
