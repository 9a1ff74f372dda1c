/*
 * Renderers hold the style of one overlay for drawing; nothing here draws. OverlayRenderer keeps a
 * shared handle to the overlay and an alpha that starts at 1. OverlayPathRenderer adds fill and
 * stroke values with the defaults set below. Each shape renderer passes its shape up as a plain
 * Overlay and also keeps a typed handle to the same object, so callers get the concrete shape
 * without a cast.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/mapkit/shapes.h"

namespace platform::mapkit {

using graphics::Color;

// Line ends and joins, as the platform's drawing numbers them.
using LineCap = int32_t;
// Plain integers in the platform's own numbering. Setters pass them through unchecked, so any
// int32 value can be stored.
inline constexpr LineCap kLineCapButt = 0;
inline constexpr LineCap kLineCapRound = 1;
inline constexpr LineCap kLineCapSquare = 2;
using LineJoin = int32_t;
inline constexpr LineJoin kLineJoinMiter = 0;
inline constexpr LineJoin kLineJoinRound = 1;
inline constexpr LineJoin kLineJoinBevel = 2;

// Draws one overlay on the map. Main queue only.
class OverlayRenderer {
 public:
  // Shares ownership of the overlay, so the overlay lives at least as long as this renderer.
  explicit OverlayRenderer(std::shared_ptr<Overlay> overlay) : overlay_(std::move(overlay)) {}
  virtual ~OverlayRenderer() = default;
  const std::shared_ptr<Overlay>& overlay() const { return overlay_; }
  double alpha() const { return alpha_; }
  void set_alpha(double alpha) { alpha_ = alpha; }

 private:
  std::shared_ptr<Overlay> overlay_;
  // 1 is fully opaque; set_alpha neither clamps nor checks the value.
  double alpha_ = 1;
};

// A renderer that fills and strokes its overlay's outline with these style values. The platform's
// defaults: no colours, line width 0, butt caps, miter joins, miter limit 10, a solid line.
class OverlayPathRenderer : public OverlayRenderer {
 public:
  using OverlayRenderer::OverlayRenderer;

  const std::optional<Color>& fill_color() const { return fill_color_; }
  // std::nullopt means no fill, which is also the starting state.
  void set_fill_color(std::optional<Color> color) { fill_color_ = color; }
  const std::optional<Color>& stroke_color() const { return stroke_color_; }
  void set_stroke_color(std::optional<Color> color) { stroke_color_ = color; }
  double line_width() const { return line_width_; }
  void set_line_width(double width) { line_width_ = width; }
  LineCap line_cap() const { return line_cap_; }
  void set_line_cap(LineCap cap) { line_cap_ = cap; }
  LineJoin line_join() const { return line_join_; }
  void set_line_join(LineJoin join) { line_join_ = join; }
  double miter_limit() const { return miter_limit_; }
  void set_miter_limit(double limit) { miter_limit_ = limit; }
  double line_dash_phase() const { return line_dash_phase_; }
  void set_line_dash_phase(double phase) { line_dash_phase_ = phase; }
  // Lengths of dashes and gaps; none for a solid line.
  const std::optional<std::vector<double>>& line_dash_pattern() const { return line_dash_pattern_; }
  // Takes the vector by value and moves it in, so a caller that passes an rvalue avoids a copy.
  void set_line_dash_pattern(std::optional<std::vector<double>> pattern) {
    line_dash_pattern_ = std::move(pattern);
  }

 private:
  std::optional<Color> fill_color_;
  std::optional<Color> stroke_color_;
  double line_width_ = 0;
  LineCap line_cap_ = kLineCapButt;
  LineJoin line_join_ = kLineJoinMiter;
  double miter_limit_ = 10;
  double line_dash_phase_ = 0;
  std::optional<std::vector<double>> line_dash_pattern_;
};

class PolygonRenderer : public OverlayPathRenderer {
 public:
  // The base is initialised before polygon_, so it gets a copy of `polygon` before the move
  // empties the parameter. Both handles then own the same shape.
  explicit PolygonRenderer(std::shared_ptr<Polygon> polygon)
      : OverlayPathRenderer(polygon), polygon_(std::move(polygon)) {}
  const std::shared_ptr<Polygon>& polygon() const { return polygon_; }

 private:
  // The same object as overlay(), typed as Polygon.
  std::shared_ptr<Polygon> polygon_;
};

class PolylineRenderer : public OverlayPathRenderer {
 public:
  explicit PolylineRenderer(std::shared_ptr<Polyline> polyline)
      : OverlayPathRenderer(polyline), polyline_(std::move(polyline)) {}
  const std::shared_ptr<Polyline>& polyline() const { return polyline_; }

 private:
  std::shared_ptr<Polyline> polyline_;
};

class CircleRenderer : public OverlayPathRenderer {
 public:
  explicit CircleRenderer(std::shared_ptr<Circle> circle)
      : OverlayPathRenderer(circle), circle_(std::move(circle)) {}
  const std::shared_ptr<Circle>& circle() const { return circle_; }

 private:
  std::shared_ptr<Circle> circle_;
};

}  // namespace platform::mapkit
