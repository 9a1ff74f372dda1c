/*
 * Implements the spherical Web Mercator conversions between coordinates and map points on the
 * 2^28-point square world. It also implements the rectangle helpers built on them. A null
 * rectangle is marked by an infinite origin, and union, intersection and containment treat it
 * specially. Regions convert to and from rectangles through their corners. Padding and view-point
 * conversions scale each axis linearly between a visible map rectangle and view bounds.
 */
#include "platform/mapkit/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace platform::mapkit {
namespace {

constexpr double kPi = std::numbers::pi;

// These convert between degrees and the radians that std::sin and std::cos take.
double Radians(double degrees) { return degrees * kPi / 180.0; }
double Degrees(double radians) { return radians * 180.0 / kPi; }

// The latitude of the top edge of the square world (the bottom edge is its negative).
constexpr double kMaxMercatorLatitude = 85.051128779806592;

}  // namespace

bool IsValidRegion(const CoordinateRegion& region) {
  const CoordinateSpan& span = region.span;
  // A NaN delta fails isfinite, so NaN spans are rejected along with negative and oversized ones.
  return IsValidCoordinate(region.center) && std::isfinite(span.latitude_delta) &&
         std::isfinite(span.longitude_delta) && span.latitude_delta >= 0 &&
         span.longitude_delta >= 0 && span.latitude_delta <= 180 && span.longitude_delta <= 360;
}

MapRect MapRectNull() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // An infinite origin marks the rectangle as null. MapRectIsNull checks that origin, not the
  // size.
  return {{kInf, kInf}, {0, 0}};
}

bool MapRectIsNull(const MapRect& rect) {
  return std::isinf(rect.origin.x) || std::isinf(rect.origin.y);
}

MapRect MapRectWorld() { return {{0, 0}, {kMapWorldSize, kMapWorldSize}}; }

MapRect MapRectUnion(const MapRect& a, const MapRect& b) {
  // The null rectangle is the identity of a union. Unioning many rectangles into MapRectNull gives
  // their bounds.
  if (MapRectIsNull(a)) return b;
  if (MapRectIsNull(b)) return a;
  double min_x = std::min(a.MinX(), b.MinX());
  double min_y = std::min(a.MinY(), b.MinY());
  double max_x = std::max(a.MaxX(), b.MaxX());
  double max_y = std::max(a.MaxY(), b.MaxY());
  // For example, the points (10, 20) and (30, 5) give origin (10, 5) and size (20, 15).
  return {{min_x, min_y}, {max_x - min_x, max_y - min_y}};
}

bool MapRectIntersectsRect(const MapRect& a, const MapRect& b) {
  if (MapRectIsNull(a) || MapRectIsNull(b)) return false;
  // The comparisons are inclusive, so rectangles sharing only an edge or a corner intersect.
  return a.MinX() <= b.MaxX() && b.MinX() <= a.MaxX() && a.MinY() <= b.MaxY() &&
         b.MinY() <= a.MaxY();
}

bool MapRectContainsPoint(const MapRect& rect, const MapPoint& point) {
  if (MapRectIsNull(rect)) return false;
  return point.x >= rect.MinX() && point.x <= rect.MaxX() && point.y >= rect.MinY() &&
         point.y <= rect.MaxY();
}

MapPoint MapPointForCoordinate(const Coordinate& coordinate) {
  // Longitude maps linearly onto x. For example, −180 gives 0 and 0 gives 2^27, the middle.
  double x = (coordinate.longitude + 180.0) / 360.0 * kMapWorldSize;
  // Clamping keeps sin_lat away from ±1, where the logarithm below would diverge. Latitudes past
  // the edge land on y 0 or kMapWorldSize.
  double latitude = std::clamp(coordinate.latitude, -kMaxMercatorLatitude, kMaxMercatorLatitude);
  double sin_lat = std::sin(Radians(latitude));
  // At the equator sin_lat is 0 and the log is 0, so y is half the world. North gives smaller y.
  double y = (0.5 - std::log((1 + sin_lat) / (1 - sin_lat)) / (4 * kPi)) * kMapWorldSize;
  return {x, y};
}

Coordinate CoordinateForMapPoint(const MapPoint& point) {
  double longitude = point.x / kMapWorldSize * 360.0 - 180.0;
  // This inverts the Mercator y. y 0 gives the top latitude and kMapWorldSize / 2 gives 0.
  double latitude = Degrees(std::atan(std::sinh(kPi * (1 - 2 * point.y / kMapWorldSize))));
  return {latitude, longitude};
}

double MetersPerMapPointAtLatitude(double latitude) {
  // The earth's circumference at this latitude spread over the world's width. At 60° the cosine is
  // 0.5, so a map point covers half the metres it covers at the equator.
  return std::cos(Radians(latitude)) * 2 * kPi * location::kEarthRadiusMetres / kMapWorldSize;
}

double MapPointsPerMeterAtLatitude(double latitude) {
  return 1.0 / MetersPerMapPointAtLatitude(latitude);
}

MapRect MapRectForCoordinateRegion(const CoordinateRegion& region) {
  const Coordinate& c = region.center;
  // The north-west corner is the centre plus half the latitude span and minus half the longitude
  // span. y grows south, so it is the rectangle's origin.
  MapPoint top_left = MapPointForCoordinate(
      {c.latitude + region.span.latitude_delta / 2, c.longitude - region.span.longitude_delta / 2});
  MapPoint bottom_right = MapPointForCoordinate(
      {c.latitude - region.span.latitude_delta / 2, c.longitude + region.span.longitude_delta / 2});
  return {top_left, {bottom_right.x - top_left.x, bottom_right.y - top_left.y}};
}

CoordinateRegion CoordinateRegionForMapRect(const MapRect& rect) {
  Coordinate top_left = CoordinateForMapPoint(rect.origin);
  Coordinate bottom_right = CoordinateForMapPoint({rect.MaxX(), rect.MaxY()});
  return {{(top_left.latitude + bottom_right.latitude) / 2,
           (top_left.longitude + bottom_right.longitude) / 2},
          {top_left.latitude - bottom_right.latitude, bottom_right.longitude - top_left.longitude}};
}

MapRect MapRectWithEdgePadding(const MapRect& rect, const EdgeInsets& padding,
                               const Size& view_size) {
  MapRect result = rect;
  double inner_width = view_size.width - padding.left - padding.right;
  if (inner_width > 0 && std::isfinite(inner_width)) {
    // Map units for each view point inside the padding. For example, 100 over 300 − 50 − 50 = 200
    // gives 0.5, so the origin moves 25 left and the width becomes 150.
    double per_point = rect.size.width / inner_width;
    result.origin.x = rect.origin.x - padding.left * per_point;
    result.size.width = view_size.width * per_point;
  }
  double inner_height = view_size.height - padding.top - padding.bottom;
  if (inner_height > 0 && std::isfinite(inner_height)) {
    double per_point = rect.size.height / inner_height;
    result.origin.y = rect.origin.y - padding.top * per_point;
    result.size.height = view_size.height * per_point;
  }
  return result;
}

Point PointForMapPoint(const MapPoint& point, const MapRect& visible, const Rect& bounds) {
  // An empty visible rectangle puts every map point at the middle of the bounds instead of
  // dividing by zero.
  double x = visible.size.width > 0
                 ? (point.x - visible.origin.x) / visible.size.width * bounds.size.width
                 : bounds.size.width / 2;
  double y = visible.size.height > 0
                 ? (point.y - visible.origin.y) / visible.size.height * bounds.size.height
                 : bounds.size.height / 2;
  return {bounds.origin.x + x, bounds.origin.y + y};
}

MapPoint MapPointForPoint(const Point& point, const MapRect& visible, const Rect& bounds) {
  // This is the inverse of PointForMapPoint. Empty bounds map every point to the middle of the
  // visible rectangle.
  double fx = bounds.size.width > 0 ? (point.x - bounds.origin.x) / bounds.size.width : 0.5;
  double fy = bounds.size.height > 0 ? (point.y - bounds.origin.y) / bounds.size.height : 0.5;
  return {visible.origin.x + fx * visible.size.width, visible.origin.y + fy * visible.size.height};
}

}  // namespace platform::mapkit
