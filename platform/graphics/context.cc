#include "platform/graphics/context.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::graphics {
namespace {

cairo_operator_t OperatorFor(BlendMode mode) {
  switch (mode) {
    case BlendMode::kLighten:
      return CAIRO_OPERATOR_LIGHTEN;
    case BlendMode::kOverlay:
      return CAIRO_OPERATOR_OVERLAY;
    case BlendMode::kDestinationIn:
      return CAIRO_OPERATOR_DEST_IN;
    case BlendMode::kNormal:
      break;
  }
  return CAIRO_OPERATOR_OVER;
}

// A transform that maps the image's pixels one to one onto whole device pixels, but for
// rounding, is made exact, so that cairo copies the pixels instead of filtering them.
// True when it did.
bool SnapToPixels(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  constexpr double kEpsilon = 1e-9;
  if (std::fabs(m.xx - 1) > kEpsilon || std::fabs(m.yy - 1) > kEpsilon || m.xy != 0 || m.yx != 0 ||
      std::fabs(m.x0 - std::round(m.x0)) > kEpsilon ||
      std::fabs(m.y0 - std::round(m.y0)) > kEpsilon) {
    return false;
  }
  cairo_matrix_init_translate(&m, std::round(m.x0), std::round(m.y0));
  cairo_set_matrix(cr, &m);
  return true;
}

// Whether cairo takes `dash` as a pattern: lengths finite and not negative, one above 0 (any other
// puts the context in an error state for good).
bool IsUsableDash(const std::vector<double>& dash) {
  if (dash.empty()) return false;
  bool any_length = false;
  for (double length : dash) {
    if (!std::isfinite(length) || length < 0) return false;
    any_length = any_length || length > 0;
  }
  return any_length;
}

}  // namespace

bool Context::IsAllowedSize(Size size, double scale) {
  if (!size.IsDrawable() || !std::isfinite(scale) || scale <= 0) return false;
  // Counted as doubles: a side past any int is no size to convert.
  const double width = std::ceil(size.width * scale);
  const double height = std::ceil(size.height * scale);
  return width * height <= static_cast<double>(kMaxImagePixels);
}

std::unique_ptr<Context> Context::Create(Size size, bool opaque, double scale) {
  if (!IsAllowedSize(size, scale)) return nullptr;
  const double width = std::ceil(size.width * scale);
  const double height = std::ceil(size.height * scale);
  internal::SurfacePtr surface =
      internal::NewSurface(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                           static_cast<int>(width), static_cast<int>(height));
  if (!surface) return nullptr;
  cairo_t* cr = cairo_create(surface.get());
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    return nullptr;
  }
  cairo_scale(cr, scale, scale);
  return std::unique_ptr<Context>(new Context(std::move(surface), cr, size, scale));
}

std::unique_ptr<Context> Context::CreateOpaqueOver(ImageRef image) {
  if (!image) return nullptr;
  const Size size = image->size();
  const double scale = image->scale();
  const int width = image->pixel_width();
  const int height = image->pixel_height();
  const int stride = image->stride();
  const Image::Format format = image->format();
  // Only pixels made as a cairo surface's memory are known to be writable; an image of another
  // stride would come out of a copy with a different layout.
  if (format == Image::Format::kRGBA &&
      std::get_deleter<internal::SurfaceOwner>(image->pixels_) != nullptr &&
      std::ceil(size.width * scale) == width && std::ceil(size.height * scale) == height &&
      stride == cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width)) {
    // The image goes first, so that a reference to it made meanwhile keeps the pixels shared.
    std::shared_ptr<const uint8_t> pixels = image->pixels_;
    image.reset();
    if (pixels.use_count() == 1) {
      // Read as RGB24, premultiplied pixels are exactly their colour over black.
      internal::SurfacePtr surface(cairo_image_surface_create_for_data(
          const_cast<uint8_t*>(pixels.get()), CAIRO_FORMAT_RGB24, width, height, stride));
      if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
      cairo_t* cr = cairo_create(surface.get());
      if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        return nullptr;
      }
      cairo_scale(cr, scale, scale);
      std::unique_ptr<Context> context(new Context(std::move(surface), cr, size, scale));
      context->adopted_pixels_ = std::move(pixels);
      return context;
    }
    image = std::make_shared<Image>(format, width, height, stride, scale, std::move(pixels));
  }
  std::unique_ptr<Context> context = Create(size, true, scale);
  if (context) context->DrawImage(*image, {{0, 0}, size});
  return context;
}

Context::Context(internal::SurfacePtr surface, cairo_t* cr, Size size, double scale)
    : surface_(std::move(surface)), cr_(cr), size_(size), scale_(scale) {}

Context::~Context() {
  if (cr_ != nullptr) cairo_destroy(cr_);
}

void Context::DrawPath(const std::vector<Point>& points, bool closed, const PathStyle& style,
                       double alpha) {
  if (cr_ == nullptr || points.empty()) return;
  const bool fill = style.fill && closed;
  const bool stroke = style.stroke && style.line_width > 0 && std::isfinite(style.line_width);
  auto trace = [&] {
    cairo_new_path(cr_);
    cairo_move_to(cr_, points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x, points[i].y);
    if (closed) cairo_close_path(cr_);
  };
  cairo_save(cr_);
  if (stroke) {
    cairo_set_line_width(cr_, style.line_width);
    cairo_set_line_cap(cr_, static_cast<cairo_line_cap_t>(std::clamp(style.line_cap, 0, 2)));
    cairo_set_line_join(cr_, static_cast<cairo_line_join_t>(std::clamp(style.line_join, 0, 2)));
    if (std::isfinite(style.miter_limit) && style.miter_limit >= 1) {
      cairo_set_miter_limit(cr_, style.miter_limit);
    }
    if (IsUsableDash(style.dash) && std::isfinite(style.dash_phase)) {
      cairo_set_dash(cr_, style.dash.data(), static_cast<int>(style.dash.size()), style.dash_phase);
    }
  }
  // The layer covers only what the fill and the stroke can reach (and a point more), not the
  // whole picture: a layer the picture's size costs more than the path.
  trace();
  double left = 0, top = 0, right = 0, bottom = 0;
  cairo_path_extents(cr_, &left, &top, &right, &bottom);
  if (stroke) {
    double stroke_left = 0, stroke_top = 0, stroke_right = 0, stroke_bottom = 0;
    cairo_stroke_extents(cr_, &stroke_left, &stroke_top, &stroke_right, &stroke_bottom);
    left = std::min(left, stroke_left);
    top = std::min(top, stroke_top);
    right = std::max(right, stroke_right);
    bottom = std::max(bottom, stroke_bottom);
  }
  cairo_new_path(cr_);
  cairo_rectangle(cr_, left - 1, top - 1, right - left + 2, bottom - top + 2);
  cairo_clip(cr_);

  cairo_push_group(cr_);
  trace();
  if (fill) {
    const Color& c = *style.fill;
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
    cairo_fill_preserve(cr_);
  }
  if (stroke) {
    const Color& c = *style.stroke;
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
    cairo_stroke(cr_);
  }
  cairo_new_path(cr_);
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, Color::Clamp01(alpha));
  cairo_restore(cr_);
}

void Context::FillRect(const Rect& rect, const Color& color, BlendMode mode) {
  if (cr_ == nullptr) return;
  cairo_save(cr_);
  cairo_set_operator(cr_, OperatorFor(mode));
  cairo_set_source_rgba(cr_, color.red, color.green, color.blue, color.alpha);
  cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  if (mode == BlendMode::kDestinationIn) {
    // Outside the rectangle a destination-in source is transparent: the clip keeps it local.
    cairo_clip(cr_);
    cairo_paint(cr_);
  } else {
    cairo_fill(cr_);
  }
  cairo_restore(cr_);
}

void Context::DrawImage(const Image& image, const Rect& rect, BlendMode mode, double alpha) {
  if (cr_ == nullptr || !rect.size.IsDrawable()) return;
  ImageRef rgba;  // a grey image draws as an opaque grey picture
  const Image* source_image = &image;
  if (image.format() == Image::Format::kGrey) {
    internal::SurfacePtr grey = internal::SurfaceOver(image);
    internal::SurfacePtr surface =
        internal::NewSurface(CAIRO_FORMAT_RGB24, image.pixel_width(), image.pixel_height());
    if (!surface) return;
    cairo_t* cr = cairo_create(surface.get());
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_mask_surface(cr, grey.get(), 0, 0);
    cairo_destroy(cr);
    rgba = internal::ImageFromSurface(std::move(surface), image.scale(), Image::Format::kRGBA);
    if (!rgba) return;
    source_image = rgba.get();
  }
  internal::SurfacePtr source = internal::SurfaceOver(*source_image);
  cairo_save(cr_);
  cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_clip(cr_);
  cairo_translate(cr_, rect.origin.x, rect.origin.y);
  cairo_scale(cr_, rect.size.width / source_image->pixel_width(),
              rect.size.height / source_image->pixel_height());
  bool pixel_exact = SnapToPixels(cr_);
  cairo_set_source_surface(cr_, source.get(), 0, 0);
  // Edges stretch their own pixels; a scaled image is interpolated bilinearly (cairo's "good"
  // filter convolves, many times slower when shrinking).
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  if (!pixel_exact) cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BILINEAR);
  cairo_set_operator(cr_, OperatorFor(mode));
  cairo_paint_with_alpha(cr_, Color::Clamp01(alpha));
  cairo_restore(cr_);
}

void Context::Save() {
  if (cr_ != nullptr) cairo_save(cr_);
}

void Context::Restore() {
  if (cr_ != nullptr) cairo_restore(cr_);
}

void Context::Translate(double dx, double dy) {
  if (cr_ != nullptr) cairo_translate(cr_, dx, dy);
}

void Context::ScaleBy(double sx, double sy) {
  if (cr_ != nullptr && std::isfinite(sx) && std::isfinite(sy) && sx != 0 && sy != 0) {
    cairo_scale(cr_, sx, sy);
  }
}

void Context::Rotate(double radians) {
  if (cr_ != nullptr && std::isfinite(radians)) cairo_rotate(cr_, radians);
}

void Context::ClipToRect(const Rect& rect) {
  if (cr_ == nullptr) return;
  cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_clip(cr_);
}

void Context::BeginTransparencyLayer() {
  if (cr_ != nullptr) cairo_push_group(cr_);
}

void Context::EndTransparencyLayer(double alpha) {
  if (cr_ == nullptr) return;
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, Color::Clamp01(alpha));
}

ImageRef Context::TakeImage() {
  if (cr_ == nullptr) return nullptr;
  bool ok = cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr_);
  cr_ = nullptr;
  if (!ok) return nullptr;
  return internal::ImageFromSurface(std::move(surface_), scale_, Image::Format::kRGBA,
                                    std::move(adopted_pixels_));
}

}  // namespace platform::graphics
