/*
 * Builds a small test image by painting each given pixel as a 1×1 rectangle into a drawing context
 * of the image's pixel size, then taking the context's image at the requested scale.
 */
#include "platform/graphics/graphics_testing.h"

#include "platform/graphics/context.h"

namespace platform::graphics {

ImageRef MakeImage(int w, int h, const std::vector<Pixel>& pixels, double scale) {
  auto context = Context::Create({static_cast<double>(w), static_cast<double>(h)}, false, 1);
  // A pixel list whose length is not w × h gives nullptr, as does a context that cannot be made;
  // e.g. a 2×2 image needs exactly 4 pixels.
  if (!context || pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) return nullptr;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Pixel& p = pixels[static_cast<size_t>(y * w + x)];
      // Colour bytes become fractions for Color, e.g. 255 gives 1.0.
      context->FillRect(MakeRect(x, y, 1, 1),
                        Color::FromRGBA(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0));
    }
  }
  ImageRef image = context->TakeImage();
  return image ? image->WithScale(scale) : nullptr;
}

}  // namespace platform::graphics
