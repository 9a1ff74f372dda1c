#pragma once

#include <memory>
#include <vector>

#include "navmaps/nav_map_coordinate.h"
#include "navmaps/nav_map_shape.h"

// A polygon that the script draws on the map, made from its coordinates.
class NAVMapPolygon : public NAVMapShape {
 public:
  const std::vector<NAVMapCoordinate>& coordinates() const { return coordinates_; }
  // Stores the coordinates, makes a new polygon from them and a new renderer for it, then
  // `update`s.
  void setCoordinates(std::vector<NAVMapCoordinate> coordinates);
  const std::shared_ptr<platform::mapkit::Polygon>& polygon() const { return polygon_; }

 protected:
  std::shared_ptr<platform::mapkit::Overlay> Shape() const override { return polygon_; }

 private:
  std::vector<NAVMapCoordinate> coordinates_;
  std::shared_ptr<platform::mapkit::Polygon> polygon_;
};
