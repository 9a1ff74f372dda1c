/*
 * Each coordinate change builds a new polygon from the usable points and a new renderer, then
 * update restyles it.
 */
#include "navmaps/nav_map_polygon.h"

#include <utility>

void NAVMapPolygon::setCoordinates(std::vector<NAVMapCoordinate> coordinates) {
  coordinates_ = std::move(coordinates);
  polygon_ = platform::mapkit::Polygon::WithCoordinates(ShapeCoordinates(coordinates_));
  setRenderer(std::make_shared<platform::mapkit::PolygonRenderer>(polygon_));
  update();
}
