#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/geometry.h"

namespace platform::graphics {

// The most pixels a picture may have: 4096 × 4096, 64 MiB as RGBA. A phone screen at scale 3
// (1290 × 2796, 3.6 million) fits well within it. Decoding a picture that declares more, and
// making a bitmap or a drawing context of more, is refused.
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 24;

// Whether `width` × `height` pixels is a picture that may be made: both positive and their
// product at most kMaxImagePixels.
inline bool IsAllowedPixelSize(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImagePixels / height;
}

// An immutable bitmap with a scale (pixels per point). Two formats:
//   kRGBA  four bytes a pixel, premultiplied alpha, in cairo's ARGB32 layout (one native-endian
//          32-bit word a pixel: alpha in the high byte);
//   kGrey  one byte a pixel, no alpha (0 black, 255 white): masks.
// Images are shared read-only between threads; nothing changes one after it is made.
class Image {
 public:
  enum class Format { kRGBA, kGrey };

  // `pixels` holds `height` rows of `stride` bytes; it is kept alive as long as the image.
  Image(Format format, int pixel_width, int pixel_height, int stride, double scale,
        std::shared_ptr<const uint8_t> pixels);

  // A blank (all zero: transparent, or black for grey) image, or nullptr when the size is not
  // positive or too large (IsAllowedPixelSize).
  static std::shared_ptr<const Image> Blank(Format format, int pixel_width, int pixel_height,
                                            double scale = 1);
  // PNG or JPEG data. An 8-bit grey PNG without transparency, and a one-component JPEG, give a
  // kGrey image; everything else kRGBA. nullptr when the data is neither, does not decode, or
  // declares a size that IsAllowedPixelSize refuses (checked before any pixel is decoded).
  static std::shared_ptr<const Image> Decode(std::string_view data, double scale = 1);
  static std::shared_ptr<const Image> FromFile(const std::filesystem::path& path, double scale = 1);
  // The image named `name` in the app directory (platform/application/bundle.h), as the platform
  // finds one: "<stem>@<n>x<ext>" for n = `preferred_scale` (rounded), 3, 2 in turn, with scale
  // n, then "<name>" itself with scale 1 (the extension is ".png" when the name has none).
  // nullptr when none is there or it does not decode; a name with a directory finds nothing.
  static std::shared_ptr<const Image> Named(std::string_view name, double preferred_scale);

  Format format() const { return format_; }
  int pixel_width() const { return pixel_width_; }
  int pixel_height() const { return pixel_height_; }
  int stride() const { return stride_; }
  double scale() const { return scale_; }
  // The size in points: the pixel size divided by the scale.
  Size size() const { return {pixel_width_ / scale_, pixel_height_ / scale_}; }
  const uint8_t* data() const { return pixels_.get(); }

  // The same pixels under another scale (shared, not copied).
  std::shared_ptr<const Image> WithScale(double scale) const;
  // An 8-bit grey copy: the luminance (Rec. 601 weights) of the colour over black. A grey image
  // gives itself.
  std::shared_ptr<const Image> ToGrey() const;

  // The pixel at (x, y) with straight (not premultiplied) components, red, green, blue, alpha;
  // a grey pixel reads as an opaque grey. For tests and tools.
  std::array<uint8_t, 4> PixelRGBA(int x, int y) const;

  // PNG data: 8-bit grey for kGrey; for kRGBA 8-bit RGB when every pixel is opaque, else RGBA.
  // nullopt on failure; std::bad_alloc when memory runs out.
  std::optional<std::string> EncodePNG() const;
  // Baseline JPEG data at `quality` from 0 (smallest) to 1 (best); outside that range it is
  // clamped. Transparent areas come out black (the colour is taken premultiplied).
  std::optional<std::string> EncodeJPEG(double quality) const;

 private:
  friend class Context;  // takes over the pixels of an image nothing else shares

  Format format_;
  int pixel_width_;
  int pixel_height_;
  int stride_;
  double scale_;
  std::shared_ptr<const uint8_t> pixels_;
};

using ImageRef = std::shared_ptr<const Image>;

// The picture cut out by an image mask, as an image mask works: a mask sample S (0..1) lets
// (1 - S) of the picture through, so black keeps and white cuts away. A mask that is not grey
// is turned to grey first (Image::ToGrey); a mask of another size is stretched over the picture.
// The result is kRGBA at the picture's pixel size and scale; nullptr when a cairo call fails.
ImageRef ApplyImageMask(const Image& picture, const Image& mask);

}  // namespace platform::graphics
