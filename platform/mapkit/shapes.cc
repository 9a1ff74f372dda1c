/*
 * Shape construction and bounds. A MultiPoint converts its coordinates to map points once, in the
 * constructor, and later derives coordinates, centre and bounds from those points. Circle keeps
 * its centre as a coordinate and derives its square bounds from it.
 */
#include "platform/mapkit/shapes.h"

#include <algorithm>

namespace platform::mapkit {

MultiPoint::MultiPoint(const std::vector<Coordinate>& coordinates) {
  points_.reserve(coordinates.size());
  for (const Coordinate& coordinate : coordinates) {
    // Converted once at construction, so later bounds work is done in map-point space.
    points_.push_back(MapPointForCoordinate(coordinate));
  }
}

std::vector<Coordinate> MultiPoint::Coordinates() const {
  std::vector<Coordinate> coordinates;
  coordinates.reserve(points_.size());
  for (const MapPoint& point : points_) coordinates.push_back(CoordinateForMapPoint(point));
  return coordinates;
}

Coordinate MultiPoint::coordinate() const {
  // Returned before any bounds work, because an empty shape's bounds are the zero rectangle.
  if (points_.empty()) return {0, 0};
  MapRect rect = BoundingMapRect();
  // The middle is taken in map points and then converted. For latitude this can differ from the
  // plain average of the two extreme latitudes.
  return CoordinateForMapPoint({rect.MidX(), rect.MidY()});
}

MapRect MultiPoint::BoundingMapRect() const {
  MapRect rect = MapRectNull();
  // Each point is joined as a zero-size rectangle. For one point at (5, 7), the result is origin
  // (5, 7) with size (0, 0).
  for (const MapPoint& point : points_) rect = MapRectUnion(rect, {point, {0, 0}});
  // Only with no points does the null rectangle survive the loop; it is returned as the zero
  // rectangle.
  return MapRectIsNull(rect) ? MapRect{} : rect;
}

std::shared_ptr<Polygon> Polygon::WithCoordinates(const std::vector<Coordinate>& coordinates) {
  // Uses `new` because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<Polygon>(new Polygon(coordinates));
}

std::shared_ptr<Polyline> Polyline::WithCoordinates(const std::vector<Coordinate>& coordinates) {
  return std::shared_ptr<Polyline>(new Polyline(coordinates));
}

std::shared_ptr<Circle> Circle::WithCenterCoordinate(const Coordinate& center, double radius) {
  return std::shared_ptr<Circle>(new Circle(center, radius));
}

MapRect Circle::BoundingMapRect() const {
  MapPoint middle = MapPointForCoordinate(center_);
  // A negative radius is clamped to 0, which gives a zero-size square at the centre.
  double half = std::max(radius_, 0.0) * MapPointsPerMeterAtLatitude(center_.latitude);
  return {{middle.x - half, middle.y - half}, {2 * half, 2 * half}};
}

}  // namespace platform::mapkit
