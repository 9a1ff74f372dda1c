/*
 * Works out where an image view's image is drawn and draws it. ImageRectForContentMode maps a
 * content mode, the view's bounds and the image size to a target rectangle, and DrawContent hands
 * that rectangle to the graphics context. The setters must run on the main queue and mark the view
 * for redrawing; SetImage also reports a change under "image".
 */
#include "platform/ui/image_view.h"

#include <algorithm>
#include <utility>

#include "platform/ui/main_queue.h"

namespace platform::ui {

Rect ImageRectForContentMode(ContentMode mode, const Rect& bounds, const Size& image) {
  const Point& o = bounds.origin;
  const Size& b = bounds.size;
  switch (mode) {
    case ContentMode::kScaleToFill:
    case ContentMode::kRedraw:
      return bounds;
    case ContentMode::kScaleAspectFit:
    case ContentMode::kScaleAspectFill: {
      // Without a drawable image size, the scales below could divide by zero, so the bounds are
      // returned instead.
      if (!image.IsDrawable()) return bounds;
      double sx = b.width / image.width;
      double sy = b.height / image.height;
      // Fit takes the smaller scale, so the whole image shows; fill takes the larger, so the image
      // covers the bounds. For bounds of 200x100 and an image of 100x100, sx is 2 and sy is 1. Fit
      // gives 100x100 at x+50, while fill gives 200x200 at y-50.
      double s = mode == ContentMode::kScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
      Size size{image.width * s, image.height * s};
      return {{o.x + (b.width - size.width) / 2, o.y + (b.height - size.height) / 2}, size};
    }
    default:
      break;
  }
  // Unscaled, placed by the mode.
  double left = o.x;
  double middle_x = o.x + (b.width - image.width) / 2;
  // When the image is larger than the bounds, right and bottom fall before the origin, so the
  // image overhangs on the left or top.
  double right = o.x + b.width - image.width;
  double top = o.y;
  double middle_y = o.y + (b.height - image.height) / 2;
  double bottom = o.y + b.height - image.height;
  // Any mode not matched below keeps this centred position.
  Point at{middle_x, middle_y};
  switch (mode) {
    case ContentMode::kTop:
      at = {middle_x, top};
      break;
    case ContentMode::kBottom:
      at = {middle_x, bottom};
      break;
    case ContentMode::kLeft:
      at = {left, middle_y};
      break;
    case ContentMode::kRight:
      at = {right, middle_y};
      break;
    case ContentMode::kTopLeft:
      at = {left, top};
      break;
    case ContentMode::kTopRight:
      at = {right, top};
      break;
    case ContentMode::kBottomLeft:
      at = {left, bottom};
      break;
    case ContentMode::kBottomRight:
      at = {right, bottom};
      break;
    default:
      break;
  }
  return {at, image};
}

// A view made for an image takes the image's size, as the platform's does.
ImageView::ImageView(graphics::ImageRef image)
    : View(image ? Rect{{0, 0}, image->size()} : Rect{}), image_(std::move(image)) {
  SetUserInteractionEnabled(false);
}

void ImageView::SetImage(graphics::ImageRef image) {
  CheckMainQueue("ImageView::SetImage");
  image_ = std::move(image);
  // Marking the view for redrawing makes DrawContent run again with the new image.
  SetNeedsDisplay();
  DidChange("image");
}

void ImageView::SetContentMode(ContentMode mode) {
  CheckMainQueue("ImageView::SetContentMode");
  content_mode_ = mode;
  // Changing only the mode causes a repaint but, unlike SetImage, reports no change.
  SetNeedsDisplay();
}

void ImageView::DrawContent(graphics::Context& context) const {
  if (!image_) return;
  // The rectangle is recomputed on every draw from the current bounds, so a resized view needs no
  // extra call to place the image.
  context.DrawImage(*image_, ImageRectForContentMode(content_mode_, bounds(), image_->size()));
}

}  // namespace platform::ui
