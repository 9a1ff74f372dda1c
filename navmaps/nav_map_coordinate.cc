/*
 * Turns the script's JSON values into map types. A missing or non-number value becomes
 * kInvalidCoordinate for a coordinate and 0 for degrees, so callers tell "no coordinate" from 0 N
 * 0 E by validity. Enum names go through EnumFromScript, which gives a default and logs an error.
 * A region reads its centre and its span from one record.
 */
#include "navmaps/nav_map_coordinate.h"

#include "platform/bridge/module.h"
#include "platform/bridge/ui_values.h"

using platform::bridge::EnumFromScript;
using platform::bridge::EnumTable;
using platform::bridge::Json;

platform::mapkit::Coordinate NAVMapValueConverter::CLLocationCoordinate2D(const Json& json) {
  if (!json.is_object()) return platform::mapkit::kInvalidCoordinate;
  auto latitude = json.find("latitude");
  auto longitude = json.find("longitude");
  // Both keys must be present and numbers; a string such as "59.3" is rejected, not parsed.
  if (latitude == json.end() || longitude == json.end() || !latitude->is_number() ||
      !longitude->is_number()) {
    return platform::mapkit::kInvalidCoordinate;
  }
  return Coordinate{latitude->get<double>(), longitude->get<double>()};
}

double NAVMapValueConverter::CLLocationDegrees(const Json& json) {
  // A 0 here reaches NAVMap::SetRegion as a delta it ignores, so the map keeps its current span.
  return json.is_number() ? json.get<double>() : 0;
}

platform::mapkit::CoordinateSpan NAVMapValueConverter::MKCoordinateSpan(const Json& json) {
  // A value that is not a record gives a default span.
  if (!json.is_object()) return {};
  // value with a null default turns a missing key into null, which then becomes 0.
  return {CLLocationDegrees(json.value("latitudeDelta", Json())),
          CLLocationDegrees(json.value("longitudeDelta", Json()))};
}

platform::mapkit::CoordinateRegion NAVMapValueConverter::MKCoordinateRegion(const Json& json) {
  return {CLLocationCoordinate2D(json), MKCoordinateSpan(json)};
}

platform::mapkit::MapType NAVMapValueConverter::MKMapType(const Json& json) {
  static const EnumTable kTypes = {
      {"standard", static_cast<int64_t>(platform::mapkit::MapType::kStandard)},
      {"satellite", static_cast<int64_t>(platform::mapkit::MapType::kSatellite)},
      {"hybrid", static_cast<int64_t>(platform::mapkit::MapType::kHybrid)},
  };
  // An unknown name falls back to the standard map, and EnumFromScript logs the error line.
  return static_cast<platform::mapkit::MapType>(EnumFromScript(
      "MKMapType", kTypes, static_cast<int64_t>(platform::mapkit::MapType::kStandard), json));
}

::NAVMapCoordinate NAVMapValueConverter::NAVMapCoordinate(const Json& json) {
  return ::NAVMapCoordinate{CLLocationCoordinate2D(json)};
}

std::vector<::NAVMapCoordinate> NAVMapValueConverter::NAVMapCoordinateArray(const Json& json) {
  std::vector<::NAVMapCoordinate> coordinates;
  if (!json.is_array()) {
    // Null gives an empty list with no log line; any other non-array value logs its kind.
    if (!json.is_null()) {
      platform::bridge::LogError("JSON value of type " + platform::bridge::KindOf(json) +
                                 " cannot be converted to NAVMapCoordinateArray");
    }
    return coordinates;
  }
  coordinates.reserve(json.size());
  // Invalid elements are kept as invalid coordinates, so the list keeps its length and positions.
  for (const Json& element : json) coordinates.push_back(NAVMapCoordinate(element));
  return coordinates;
}

std::shared_ptr<::LocationInfo> NAVMapValueConverter::LocationInfo(const Json& json) {
  auto info = std::make_shared<::LocationInfo>();
  info->coordinate = CLLocationCoordinate2D(json);
  // For a value that is not a record, heading and timestamp stay 0; a missing or non-number field
  // also gives 0.
  if (json.is_object()) {
    // The heading is narrowed from double to float.
    info->heading = static_cast<float>(CLLocationDegrees(json.value("heading", Json())));
    info->timestamp = CLLocationDegrees(json.value("timestamp", Json()));
  }
  info->isUserLocation = false;
  return info;
}

platform::mapkit::LineCap NAVMapValueConverter::CGLineCap(const Json& json) {
  static const EnumTable kCaps = {{"butt", platform::mapkit::kLineCapButt},
                                  {"round", platform::mapkit::kLineCapRound},
                                  {"square", platform::mapkit::kLineCapSquare}};
  return static_cast<platform::mapkit::LineCap>(
      EnumFromScript("CGLineCap", kCaps, platform::mapkit::kLineCapButt, json));
}

platform::mapkit::LineJoin NAVMapValueConverter::CGLineJoin(const Json& json) {
  static const EnumTable kJoins = {{"miter", platform::mapkit::kLineJoinMiter},
                                   {"round", platform::mapkit::kLineJoinRound},
                                   {"bevel", platform::mapkit::kLineJoinBevel}};
  return static_cast<platform::mapkit::LineJoin>(
      EnumFromScript("CGLineJoin", kJoins, platform::mapkit::kLineJoinMiter, json));
}
