/*
 * Keeps a circle overlay in step with its centre and radius: each setter records whether its value
 * is valid, rebuilds the circle and renderer once both are valid, then calls update.
 */
#include "navmaps/nav_map_circle.h"

#include <cmath>

void NAVMapCircle::setCenterCoordinate(const Coordinate& center) {
  center_coordinate_ = center;
  center_set_ = platform::mapkit::IsValidCoordinate(center);
  createCircleAndRendererIfPossible();
  update();
}

void NAVMapCircle::setRadius(double radius) {
  radius_ = radius;
  radius_set_ = std::isfinite(radius) && radius >= 0;
  createCircleAndRendererIfPossible();
  update();
}

void NAVMapCircle::createCircleAndRendererIfPossible() {
  // Until both are valid, any earlier circle stays; for example, a later negative radius leaves
  // the old circle and renderer in place.
  if (!center_set_ || !radius_set_) return;
  circle_ = platform::mapkit::Circle::WithCenterCoordinate(center_coordinate_, radius_);
  setRenderer(std::make_shared<platform::mapkit::CircleRenderer>(circle_));
}
