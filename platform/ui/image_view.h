#pragma once

#include <optional>
#include <string_view>

#include "platform/graphics/image.h"
#include "platform/ui/view.h"

namespace platform::ui {

// How an image view fits its image into its bounds (the platform's values).
enum class ContentMode {
  kScaleToFill = 0,      // stretched over the bounds
  kScaleAspectFit = 1,   // as large as fits whole, centred
  kScaleAspectFill = 2,  // as small as covers the bounds, centred, the rest cut off
  kRedraw = 3,           // drawn as kScaleToFill
  kCenter = 4,           // unscaled, centred
  kTop = 5,
  kBottom = 6,
  kLeft = 7,
  kRight = 8,
  kTopLeft = 9,
  kTopRight = 10,
  kBottomLeft = 11,
  kBottomRight = 12,
};

// Where the image goes inside `bounds` for `mode`.
Rect ImageRectForContentMode(ContentMode mode, const Rect& bounds, const Size& image_size);

// A view that shows one image.
class ImageView : public View {
 public:
  // An image view takes no touches (user interaction off), as the platform's: they go to the
  // view behind it.
  ImageView() { SetUserInteractionEnabled(false); }
  explicit ImageView(graphics::ImageRef image);
  std::string ClassName() const override { return "UIImageView"; }

  const graphics::ImageRef& image() const { return image_; }
  // Notifies "image".
  void SetImage(graphics::ImageRef image);
  ContentMode content_mode() const { return content_mode_; }
  void SetContentMode(ContentMode mode);

  void DrawContent(graphics::Context& context) const override;

 private:
  graphics::ImageRef image_;
  ContentMode content_mode_ = ContentMode::kScaleToFill;
};

}  // namespace platform::ui
