/*
 * Keeps a shape's style in fields and copies all of it onto the current renderer on every change,
 * so a renderer made later starts with the full style. Subclasses supply the overlay through
 * Shape() and the renderer through setRenderer, then call update. update re-adds a shape that its
 * map still lists, so the map fetches the renderer again. The geometry queries forward to Shape(),
 * with zero answers when there is none.
 */
#include "navmaps/nav_map_shape.h"

#include <algorithm>
#include <utility>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_coordinate.h"

std::vector<NAVMapShape::Coordinate> NAVMapShape::ShapeCoordinates(
    const std::vector<NAVMapCoordinate>& coordinates) {
  std::vector<Coordinate> points;
  // Reserves for the worst case; dropped entries only shrink the result, for example 3 in with 1
  // invalid gives 2 out, in order.
  points.reserve(coordinates.size());
  for (const NAVMapCoordinate& element : coordinates) {
    if (platform::mapkit::IsValidCoordinate(element.coordinate))
      points.push_back(element.coordinate);
  }
  return points;
}

void NAVMapShape::setFillColor(std::optional<Color> color) {
  fill_color_ = color;
  update();
}

void NAVMapShape::setStrokeColor(std::optional<Color> color) {
  stroke_color_ = color;
  update();
}

void NAVMapShape::setStrokeWidth(double width) {
  stroke_width_ = width;
  update();
}

void NAVMapShape::setLineCap(LineCap cap) {
  line_cap_ = cap;
  update();
}

void NAVMapShape::setLineJoin(LineJoin join) {
  line_join_ = join;
  update();
}

void NAVMapShape::setMiterLimit(double limit) {
  miter_limit_ = limit;
  update();
}

void NAVMapShape::setLineDashPhase(double phase) {
  line_dash_phase_ = phase;
  update();
}

void NAVMapShape::setLineDashPattern(std::optional<std::vector<double>> pattern) {
  line_dash_pattern_ = std::move(pattern);
  update();
}

void NAVMapShape::update() {
  // With no renderer yet, the style simply waits in the fields until setRenderer and update.
  if (!renderer_) return;
  renderer_->set_fill_color(fill_color_);
  renderer_->set_stroke_color(stroke_color_);
  renderer_->set_line_width(stroke_width_);
  renderer_->set_line_cap(line_cap_);
  renderer_->set_line_join(line_join_);
  renderer_->set_miter_limit(miter_limit_);
  renderer_->set_line_dash_phase(line_dash_phase_);
  renderer_->set_line_dash_pattern(line_dash_pattern_);

  // The map is held weakly; if it is gone, only the renderer was restyled.
  std::shared_ptr<NAVMap> map = map_.lock();
  if (!map) return;
  auto self = std::dynamic_pointer_cast<NAVMapShape>(shared_from_this());
  const auto& overlays = map->overlays();
  // Only a shape the map still lists is re-added; one the script removed keeps its map but stays
  // off.
  if (std::find(overlays.begin(), overlays.end(), self) == overlays.end()) return;
  // Removing first keeps a single entry in overlays and makes the map ask for the renderer again.
  map->RemoveOverlay(self);
  map->AddOverlay(self);
}

NAVMapShape::Coordinate NAVMapShape::coordinate() const {
  std::shared_ptr<platform::mapkit::Overlay> shape = Shape();
  return shape ? shape->coordinate() : Coordinate{0, 0};
}

NAVMapShape::MapRect NAVMapShape::BoundingMapRect() const {
  std::shared_ptr<platform::mapkit::Overlay> shape = Shape();
  return shape ? shape->BoundingMapRect() : MapRect{};
}

bool NAVMapShape::IntersectsMapRect(const MapRect& rect) const {
  std::shared_ptr<platform::mapkit::Overlay> shape = Shape();
  return shape ? shape->IntersectsMapRect(rect) : false;
}
