#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics/cairo_support.h"
#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

namespace platform::graphics {

// How what is drawn combines with what is there, as the separable blend modes and the
// Porter-Duff operators define them.
enum class BlendMode {
  kNormal,         // source over
  kLighten,        // the lighter of each component
  kOverlay,        // multiply or screen, by the backdrop
  kDestinationIn,  // keeps the backdrop where the source is opaque, weighted by its alpha
};

// An RGBA drawing context over a bitmap of `size` points at `scale` pixels a point. Coordinates
// are in points, origin top left, y down. Not thread-safe: one thread draws into it.
class Context {
 public:
  // nullptr when the size is not drawable (Size::IsDrawable), the scale is not finite and
  // positive, or the bitmap would have more than kMaxImagePixels pixels (image.h). `opaque`: no
  // alpha channel (starts black); otherwise it starts transparent.
  static std::unique_ptr<Context> Create(Size size, bool opaque, double scale);
  // Whether Create takes this size and scale (the bitmap's pixels are counted, not made).
  static bool IsAllowedSize(Size size, double scale);
  // An opaque context of `image`'s size and scale that starts as the image over black: the same
  // as Create(image->size(), true, image->scale()) with the image drawn over it. When the image
  // is kRGBA, its pixels are whole points at its scale, and neither it nor its pixels are shared
  // (this holds the only reference), the context draws on the image's own pixels instead of a
  // copy; otherwise it copies them. nullptr when the image is null or Create gives nullptr.
  static std::unique_ptr<Context> CreateOpaqueOver(ImageRef image);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Size size() const { return size_; }
  double scale() const { return scale_; }

  void FillRect(const Rect& rect, const Color& color, BlendMode mode = BlendMode::kNormal);
  // A line through `points` (closed back to the first when `closed`): its inside filled with
  // `fill`, then the line stroked `line_width` points wide with `stroke`, each when given, the two
  // landing on the picture as one layer with `alpha` (0..1). Ends and joins are cairo's numbering
  // (butt, round, square; miter, round, bevel).
  struct PathStyle {
    std::optional<Color> fill;
    std::optional<Color> stroke;
    double line_width = 0;
    int line_cap = 0;
    int line_join = 0;
    double miter_limit = 10;
    // Lengths of dashes and gaps, and how far into them the line starts; empty for a solid
    // line, as is a pattern with a length that is negative or not finite, or none above 0.
    std::vector<double> dash;
    double dash_phase = 0;
  };
  void DrawPath(const std::vector<Point>& points, bool closed, const PathStyle& style,
                double alpha = 1.0);
  // Draws the image stretched over `rect`, with `alpha` (0..1) applied.
  void DrawImage(const Image& image, const Rect& rect, BlendMode mode = BlendMode::kNormal,
                 double alpha = 1.0);

  // The graphics state: transform and clip.
  void Save();
  void Restore();
  void Translate(double dx, double dy);
  void ScaleBy(double sx, double sy);
  void Rotate(double radians);
  void ClipToRect(const Rect& rect);
  // What is drawn between the two lands on the picture as one layer with `alpha`.
  void BeginTransparencyLayer();
  void EndTransparencyLayer(double alpha);

  // The picture drawn so far, at the context's scale. The context is finished after it: later
  // drawing is ignored and a second call gives nullptr.
  ImageRef TakeImage();

 private:
  Context(internal::SurfacePtr surface, cairo_t* cr, Size size, double scale);

  std::shared_ptr<const uint8_t> adopted_pixels_;  // what surface_ draws on, when taken over
  internal::SurfacePtr surface_;
  cairo_t* cr_;
  Size size_;
  double scale_;
};

}  // namespace platform::graphics
