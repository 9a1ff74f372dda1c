#pragma once

#include <memory>
#include <vector>

#include "platform/mapkit/annotation.h"

namespace platform::mapkit {

// A shape made of coordinates, kept as map points. Immutable once made.
class MultiPoint : public Overlay {
 public:
  const std::vector<MapPoint>& points() const { return points_; }
  std::vector<Coordinate> Coordinates() const;

  // The middle of the bounding rectangle; (0, 0) for a shape without points.
  Coordinate coordinate() const override;
  // The rectangle around the points; the zero rectangle for a shape without points.
  MapRect BoundingMapRect() const override;

 protected:
  explicit MultiPoint(const std::vector<Coordinate>& coordinates);

 private:
  std::vector<MapPoint> points_;
};

// A closed area.
class Polygon : public MultiPoint {
 public:
  static std::shared_ptr<Polygon> WithCoordinates(const std::vector<Coordinate>& coordinates);

 private:
  using MultiPoint::MultiPoint;
};

// An open line through the coordinates.
class Polyline : public MultiPoint {
 public:
  static std::shared_ptr<Polyline> WithCoordinates(const std::vector<Coordinate>& coordinates);

 private:
  using MultiPoint::MultiPoint;
};

// A circle of `radius` metres around a centre.
class Circle : public Overlay {
 public:
  static std::shared_ptr<Circle> WithCenterCoordinate(const Coordinate& center, double radius);

  Coordinate coordinate() const override { return center_; }
  double radius() const { return radius_; }
  // The square of map points around the centre whose half side is the radius in map points at
  // the centre's latitude.
  MapRect BoundingMapRect() const override;

 private:
  Circle(const Coordinate& center, double radius) : center_(center), radius_(radius) {}

  Coordinate center_;
  double radius_;
};

}  // namespace platform::mapkit
