#pragma once

#include <optional>
#include <string>

#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"
#include "platform/location/location.h"

// The location script module "OVNativeLocationUtils": reverse geocoding, and directions to a
// destination in the maps application. Coordinates and places never reach a log.
class OVNativeLocationUtils final : public platform::bridge::Module {
 public:
  using Json = platform::bridge::Json;
  using Dictionary = platform::bridge::Dictionary;
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  // Walking up to this distance between the two ends, driving beyond.
  static constexpr double kWalkingDistanceMetres = 1000.0;

  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // {"result": "GEOCODING_ERROR_NO_ERROR"} with "street_prefix", "street_name", "city_name",
  // "region_name" and "country_name" where the place has them, or
  // {"result": "GEOCODING_ERROR_UNABLE_TO_REVERSE_GEOCODE"}. isChina changes nothing.
  void reverseGeocodeValueForCoordinate(double latitude, double longitude, bool isChina,
                                        Resolver resolve, Rejecter reject);

  // Opens the maps application with directions to `to` (its "latitude", "longitude" and "name"),
  // walking when `from` is at most kWalkingDistanceMetres away, else driving; the map hybrid when
  // mapType is "satelite" (sic), else standard. {"result": "DIRECTIONS_ERROR_NO_ERROR"},
  // "DIRECTIONS_ERROR_UNABLE_TO_LAUNCH" when the maps application did not open, or
  // "DIRECTIONS_ERROR_BAD_COORDINATES" when a coordinate is missing, not a number, or not a place
  // on the earth. isCoordinateInChina changes nothing.
  void openMapsWithDirections(std::optional<Dictionary> from, std::optional<Dictionary> to,
                              bool isCoordinateInChina, std::optional<std::string> mapType,
                              Resolver resolve, Rejecter reject);

  // The geocoding result of a placemark.
  static Json GeocodingResult(const platform::location::Placemark& placemark);
  // The coordinate of a location dictionary; nullopt without one, or when "latitude" or "longitude"
  // is missing or not a number, or together they are not a valid coordinate.
  static std::optional<platform::location::Coordinate> CoordinateOf(
      const std::optional<Dictionary>& location);
};
