#pragma once

#include <memory>

#include "navmaps/nav_map_shape.h"

// A circle that the script draws on the map: made once both its centre and its radius have
// been given, and made anew at every later change of either.
class NAVMapCircle : public NAVMapShape {
 public:
  const Coordinate& centerCoordinate() const { return center_coordinate_; }
  // A centre that is no coordinate counts as no centre.
  void setCenterCoordinate(const Coordinate& center);
  double radius() const { return radius_; }
  // A radius that is negative or not finite counts as no radius.
  void setRadius(double radius);
  const std::shared_ptr<platform::mapkit::Circle>& circle() const { return circle_; }

  // With both centre and radius given: a new circle and a new renderer for it.
  void createCircleAndRendererIfPossible();

 protected:
  std::shared_ptr<platform::mapkit::Overlay> Shape() const override { return circle_; }

 private:
  Coordinate center_coordinate_{0, 0};
  double radius_ = 0;
  std::shared_ptr<platform::mapkit::Circle> circle_;
  bool center_set_ = false;
  bool radius_set_ = false;
};
