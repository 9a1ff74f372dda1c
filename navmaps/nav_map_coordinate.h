#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bridge/values.h"
#include "platform/mapkit/geometry.h"
#include "platform/mapkit/map_view.h"
#include "platform/mapkit/renderer.h"

// A coordinate holder: the elements of the coordinate lists of polygons and polylines.
struct NAVMapCoordinate {
  platform::mapkit::Coordinate coordinate = platform::mapkit::kInvalidCoordinate;
};

// One position sample of the vehicle or the phone.
struct LocationInfo {
  platform::mapkit::Coordinate coordinate = platform::mapkit::kInvalidCoordinate;
  float heading = 0;     // degrees
  double timestamp = 0;  // milliseconds since 1970
  bool isUserLocation = false;
};

// The map's conversions of the script's values, next to the framework's own. Each takes the
// script's raw value.
class NAVMapValueConverter {
 public:
  using Coordinate = platform::mapkit::Coordinate;
  using Json = platform::bridge::Json;

  // The coordinate record {"latitude", "longitude"} (degrees). A value that is no record, or a
  // record without a number for either key, is no coordinate: kInvalidCoordinate.
  static Coordinate CLLocationCoordinate2D(const Json& json);
  // Degrees: a number; anything else is 0.
  static double CLLocationDegrees(const Json& json);

  // "latitudeDelta" and "longitudeDelta" of the record, in degrees.
  static platform::mapkit::CoordinateSpan MKCoordinateSpan(const Json& json);
  // The centre from the record's "latitude" and "longitude", the span from the same record.
  static platform::mapkit::CoordinateRegion MKCoordinateRegion(const Json& json);
  // "standard" 0, "satellite" 1, "hybrid" 2; any other value gives 0 and an error line.
  static platform::mapkit::MapType MKMapType(const Json& json);
  static ::NAVMapCoordinate NAVMapCoordinate(const Json& json);
  // An array of coordinate records; a value that is no array gives none (and an error line,
  // unless it is null).
  static std::vector<::NAVMapCoordinate> NAVMapCoordinateArray(const Json& json);
  // A position sample of the vehicle: the coordinate record, "heading" (degrees) and
  // "timestamp" (milliseconds); `isUserLocation` NO.
  static std::shared_ptr<::LocationInfo> LocationInfo(const Json& json);

  // Line ends ("butt", "round", "square") and joins ("miter", "round", "bevel").
  static platform::mapkit::LineCap CGLineCap(const Json& json);
  static platform::mapkit::LineJoin CGLineJoin(const Json& json);
};
