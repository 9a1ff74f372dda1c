#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/mapkit/annotation_view.h"
#include "platform/mapkit/renderer.h"
#include "platform/mapkit/shapes.h"

struct NAVMapCoordinate;

class NAVMap;

// What the map's three shapes (polygon, polyline, circle) share: a view that the framework
// places inside the map and that the map shows as an overlay; its style, which its renderer
// receives; and the map that holds it. Main queue only.
class NAVMapShape : public platform::mapkit::AnnotationView, public platform::mapkit::Overlay {
 public:
  using Color = platform::graphics::Color;
  using Coordinate = platform::mapkit::Coordinate;
  using LineCap = platform::mapkit::LineCap;
  using LineJoin = platform::mapkit::LineJoin;
  using MapRect = platform::mapkit::MapRect;
  using Renderer = platform::mapkit::OverlayPathRenderer;

  // Each setter stores its value, then `update`s.
  const std::optional<Color>& fillColor() const { return fill_color_; }
  void setFillColor(std::optional<Color> color);
  const std::optional<Color>& strokeColor() const { return stroke_color_; }
  void setStrokeColor(std::optional<Color> color);
  double strokeWidth() const { return stroke_width_; }
  void setStrokeWidth(double width);
  LineCap lineCap() const { return line_cap_; }
  void setLineCap(LineCap cap);
  LineJoin lineJoin() const { return line_join_; }
  void setLineJoin(LineJoin join);
  double miterLimit() const { return miter_limit_; }
  void setMiterLimit(double limit);
  double lineDashPhase() const { return line_dash_phase_; }
  void setLineDashPhase(double phase);
  const std::optional<std::vector<double>>& lineDashPattern() const { return line_dash_pattern_; }
  void setLineDashPattern(std::optional<std::vector<double>> pattern);

  // The map that holds the shape (kept weakly); none until the map inserts it.
  std::shared_ptr<NAVMap> map() const { return map_.lock(); }
  void setMap(const std::shared_ptr<NAVMap>& map) { map_ = map; }
  // Draws the current shape; none until the shape exists.
  const std::shared_ptr<Renderer>& renderer() const { return renderer_; }

  // Gives the renderer every style value and, while the shape is on its map, takes it off the
  // map and adds it again so that the map asks for the (possibly new) renderer. A shape that
  // its map no longer shows (the script removed it) is not put back.
  void update();

  // The current MapKit shape's answers; zero, the zero rectangle and NO without one.
  Coordinate coordinate() const override;
  MapRect BoundingMapRect() const override;
  bool IntersectsMapRect(const MapRect& rect) const override;
  bool CanReplaceMapContent() const override { return false; }

 protected:
  // The coordinates from which a polygon or polyline is made: each element's, in order, less
  // those that are no coordinate (a record without latitude or longitude).
  static std::vector<Coordinate> ShapeCoordinates(const std::vector<NAVMapCoordinate>& coordinates);

  // The current MapKit shape, or none.
  virtual std::shared_ptr<platform::mapkit::Overlay> Shape() const = 0;
  void setRenderer(std::shared_ptr<Renderer> renderer) { renderer_ = std::move(renderer); }

 private:
  std::optional<Color> fill_color_;
  std::optional<Color> stroke_color_;
  double stroke_width_ = 0;
  LineCap line_cap_ = platform::mapkit::kLineCapButt;
  LineJoin line_join_ = platform::mapkit::kLineJoinMiter;
  double miter_limit_ = 0;
  double line_dash_phase_ = 0;
  std::optional<std::vector<double>> line_dash_pattern_;
  std::weak_ptr<NAVMap> map_;
  std::shared_ptr<Renderer> renderer_;
};
