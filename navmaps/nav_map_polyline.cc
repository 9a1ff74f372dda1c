/*
 * Each coordinate change builds a new polyline from the usable coordinates and a new renderer,
 * then lets update restyle it and refresh the map.
 */
#include "navmaps/nav_map_polyline.h"

#include <utility>

void NAVMapPolyline::setCoordinates(std::vector<NAVMapCoordinate> coordinates) {
  coordinates_ = std::move(coordinates);
  polyline_ = platform::mapkit::Polyline::WithCoordinates(ShapeCoordinates(coordinates_));
  setRenderer(std::make_shared<platform::mapkit::PolylineRenderer>(polyline_));
  update();
}
