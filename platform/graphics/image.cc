/*
 * Builds Images from cairo image surfaces and from PNG and JPEG data, and derives grey copies and
 * masked pictures from them. Decoding checks the declared pixel size before any pixel is decoded,
 * then hands the surface to ImageFromSurface, which takes over its bytes as the Image's shared
 * pixel buffer. SurfaceOver goes the other way, giving cairo a read-only view of an Image's pixels
 * so it can draw from them. Named searches the app bundle for 3x and 2x variants before the plain
 * file, and ApplyImageMask combines ToGrey, an inverted alpha surface and cairo_mask.
 */
#include "platform/graphics/image.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/application/bundle.h"
#include "platform/foundation/file.h"
#include "platform/graphics/cairo_support.h"
#include "platform/graphics/jpeg_codec.h"
#include "platform/graphics/png_codec.h"

namespace platform::graphics {
namespace internal {

// Wraps the image's own bytes without copying, so the returned surface must not outlive the
// Image's pixels; kGrey maps to A8 because both use one byte a pixel.
SurfacePtr SurfaceOver(const Image& image) {
  cairo_format_t format =
      image.format() == Image::Format::kRGBA ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_A8;
  // cairo takes a writable pointer; the surface is only read from.
  auto* data = const_cast<unsigned char*>(image.data());
  return SurfacePtr(cairo_image_surface_create_for_data(data, format, image.pixel_width(),
                                                        image.pixel_height(), image.stride()));
}

// The size is checked before cairo allocates, so an oversized request gives nullptr without a
// large allocation; a surface cairo fails to create also gives nullptr.
SurfacePtr NewSurface(cairo_format_t format, int width, int height) {
  if (!IsAllowedPixelSize(width, height)) return nullptr;
  SurfacePtr surface(cairo_image_surface_create(format, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

ImageRef ImageFromSurface(SurfacePtr surface, double scale, Image::Format format,
                          std::shared_ptr<const void> keep_alive) {
  // A null or failed surface gives nullptr, as does one with no data or an empty size below.
  if (!surface || cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_t* raw = surface.get();
  // Pending cairo drawing must reach memory before the bytes are read or patched.
  cairo_surface_flush(raw);
  int width = cairo_image_surface_get_width(raw);
  int height = cairo_image_surface_get_height(raw);
  int stride = cairo_image_surface_get_stride(raw);
  unsigned char* data = cairo_image_surface_get_data(raw);
  if (data == nullptr || width <= 0 || height <= 0) return nullptr;
  // RGB24 leaves the top byte of each word undefined; setting it to 0xff makes the same words
  // valid opaque ARGB32, which is what kRGBA expects. PNGs without transparency arrive this way.
  if (cairo_image_surface_get_format(raw) == CAIRO_FORMAT_RGB24) {
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) row[x] |= 0xff000000u;
    }
  }
  // Tells cairo its memory was changed directly by the alpha patch above.
  cairo_surface_mark_dirty(raw);
  // The surface is released into the pixel pointer's deleter together with keep_alive, so every
  // Image sharing these pixels, including WithScale copies, shares them too.
  std::shared_ptr<const uint8_t> pixels(data,
                                        SurfaceOwner{surface.release(), std::move(keep_alive)});
  return std::make_shared<Image>(format, width, height, stride, scale, std::move(pixels));
}

}  // namespace internal

namespace {

using internal::SurfacePtr;

// Matches the eight-byte PNG signature at the start of the data.
bool IsPNG(std::string_view data) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return data.size() >= 8 && std::memcmp(data.data(), kSignature, 8) == 0;
}

// The PNG's header says 8-bit grey (colour type 0, bit depth 8).
bool IsGrey8PNG(std::string_view data) {
  // Offsets follow the signature (8 bytes) and the first chunk's length (4): the IHDR type at 12,
  // width and height at 16 and 20, bit depth at 24 and colour type at 25.
  return data.size() >= 26 && std::memcmp(data.data() + 12, "IHDR", 4) == 0 &&
         static_cast<unsigned char>(data[24]) == 8 && static_cast<unsigned char>(data[25]) == 0;
}

// State passed through cairo's read callback: the whole input and how much of it has been handed
// out so far.
struct ReadCursor {
  std::string_view data;
  size_t offset = 0;
};

cairo_status_t ReadFromMemory(void* closure, unsigned char* out, unsigned int length) {
  auto* cursor = static_cast<ReadCursor*>(closure);
  // A request for more bytes than remain fails the read instead of returning a short one; offset
  // never passes the size, so the subtraction cannot wrap.
  if (cursor->data.size() - cursor->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, cursor->data.data() + cursor->offset, length);
  cursor->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// The size the PNG's header declares, read before anything is decoded: the header chunk comes
// first, its width and height the first eight bytes of its data, big-endian.
bool PNGSizeIsAllowed(std::string_view data) {
  if (data.size() < 24 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) return false;
  // Reads the four bytes at `at` as a big-endian number; e.g. bytes 00 00 01 00 give 256.
  auto word_at = [&data](size_t at) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) word = (word << 8) | static_cast<unsigned char>(data[at + i]);
    return word;
  };
  // A zero width or height, or a product over the limit, is refused here, before cairo allocates
  // anything.
  return IsAllowedPixelSize(word_at(16), word_at(20));
}

ImageRef DecodePNG(std::string_view data, double scale) {
  if (!PNGSizeIsAllowed(data)) return nullptr;
  ReadCursor cursor{data};
  // The cursor lives on this frame; cairo reads through it only during this call.
  SurfacePtr surface(cairo_image_surface_create_from_png_stream(&ReadFromMemory, &cursor));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // cairo decodes a grey PNG without transparency to RGB24 with equal channels, so only that case
  // is narrowed back to grey; a grey PNG with transparency decodes to ARGB32 and stays kRGBA.
  bool grey =
      IsGrey8PNG(data) && cairo_image_surface_get_format(surface.get()) == CAIRO_FORMAT_RGB24;
  ImageRef image = internal::ImageFromSurface(std::move(surface), scale, Image::Format::kRGBA);
  if (image && grey) return image->ToGrey();  // r = g = b: the grey comes back exactly
  return image;
}

// Rounded Rec. 601 weighted sum of the three colour bytes with alpha ignored, so premultiplied
// input gives the luminance over black; e.g. pure red gives (76245 + 500) / 1000 = 76.
int Luminance(uint32_t argb) {
  int r = (argb >> 16) & 0xff;
  int g = (argb >> 8) & 0xff;
  int b = argb & 0xff;
  return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

}  // namespace

// A non-positive, NaN or infinite scale becomes 1, so size() never divides by zero or yields NaN.
Image::Image(Format format, int pixel_width, int pixel_height, int stride, double scale,
             std::shared_ptr<const uint8_t> pixels)
    : format_(format),
      pixel_width_(pixel_width),
      pixel_height_(pixel_height),
      stride_(stride),
      scale_(scale > 0 && std::isfinite(scale) ? scale : 1),
      pixels_(std::move(pixels)) {}

ImageRef Image::Blank(Format format, int pixel_width, int pixel_height, double scale) {
  SurfacePtr surface = internal::NewSurface(
      format == Format::kRGBA ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_A8, pixel_width, pixel_height);
  return internal::ImageFromSurface(std::move(surface), scale, format);
}

// Signatures are tried in order, PNG first; data matching neither gives nullptr.
ImageRef Image::Decode(std::string_view data, double scale) {
  if (IsPNG(data)) return DecodePNG(data, scale);
  if (internal::LooksLikeJPEG(data)) return internal::DecodeJPEG(data, scale);
  return nullptr;
}

ImageRef Image::FromFile(const std::filesystem::path& path, double scale) {
  // A file that cannot be read gives nullptr, the same as undecodable data.
  std::optional<std::string> data = foundation::ReadFile(path);
  if (!data) return nullptr;
  return Decode(*data, scale);
}

ImageRef Image::Named(std::string_view name, double preferred_scale) {
  if (name.empty()) return nullptr;
  std::string file(name);
  std::string stem = file;
  std::string extension = ".png";
  size_t dot = file.rfind('.');
  // A dot at position 0 is not taken as an extension, so ".icon" looks for ".icon.png"; "map.jpg"
  // splits into "map" and ".jpg", while "map" becomes "map.png".
  if (dot != std::string::npos && dot != 0) {
    stem = file.substr(0, dot);
    extension = file.substr(dot);
  } else {
    file += extension;
  }
  auto bundle = application::Bundle::Main();
  long preferred = std::isfinite(preferred_scale) ? std::lround(preferred_scale) : 0;
  for (long n : {preferred, 3L, 2L}) {
    // Only 2x and 3x variants are looked up, so a preferred scale of 1 goes straight to the 3x,
    // then 2x order.
    if (n < 2 || n > 3) continue;
    std::string candidate = stem + "@" + std::to_string(n) + "x" + extension;
    if (auto path = bundle->PathForResource(candidate, "")) {
      // A variant that exists but fails to decode falls through to the next candidate.
      if (ImageRef image = FromFile(*path, static_cast<double>(n))) return image;
    }
  }
  // The plain file is loaded at scale 1 whatever scale was preferred.
  if (auto path = bundle->PathForResource(file, "")) return FromFile(*path, 1);
  return nullptr;
}

ImageRef Image::WithScale(double scale) const {
  // Copies the shared pointer, not the bytes; the constructor's fallback applies to `scale`.
  return std::make_shared<Image>(format_, pixel_width_, pixel_height_, stride_, scale, pixels_);
}

ImageRef Image::ToGrey() const {
  // Already grey: a new Image sharing the same pixels, stride and scale.
  if (format_ == Format::kGrey) return std::make_shared<Image>(*this);
  // The A8 surface's stride comes from cairo and can be wider than the pixel width, so rows are
  // addressed by it below.
  SurfacePtr surface = internal::NewSurface(CAIRO_FORMAT_A8, pixel_width_, pixel_height_);
  if (!surface) return nullptr;
  unsigned char* out = cairo_image_surface_get_data(surface.get());
  int out_stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < pixel_height_; ++y) {
    const auto* row =
        reinterpret_cast<const uint32_t*>(data() + static_cast<ptrdiff_t>(y) * stride_);
    unsigned char* out_row = out + static_cast<ptrdiff_t>(y) * out_stride;
    for (int x = 0; x < pixel_width_; ++x)
      out_row[x] = static_cast<unsigned char>(Luminance(row[x]));
  }
  // Marks the direct writes before ImageFromSurface flushes and takes over the surface.
  cairo_surface_mark_dirty(surface.get());
  return internal::ImageFromSurface(std::move(surface), scale_, Format::kGrey);
}

std::array<uint8_t, 4> Image::PixelRGBA(int x, int y) const {
  // Out-of-range coordinates read as transparent black instead of touching memory.
  if (x < 0 || y < 0 || x >= pixel_width_ || y >= pixel_height_) return {0, 0, 0, 0};
  const uint8_t* row = data() + static_cast<ptrdiff_t>(y) * stride_;
  if (format_ == Format::kGrey) return {row[x], row[x], row[x], 255};
  uint32_t argb = reinterpret_cast<const uint32_t*>(row)[x];
  int a = static_cast<int>(argb >> 24);
  // Undoes premultiplication with rounding; e.g. a stored 64 at alpha 128 gives (16320 + 64) / 128
  // = 128. Alpha 0 gives 0, and the min caps any channel stored above its alpha at 255.
  auto straight = [a](uint32_t channel) {
    if (a == 0) return uint8_t{0};
    return static_cast<uint8_t>(std::min<uint32_t>(255, (channel * 255 + a / 2) / a));
  };
  return {straight((argb >> 16) & 0xff), straight((argb >> 8) & 0xff), straight(argb & 0xff),
          static_cast<uint8_t>(a)};
}

std::optional<std::string> Image::EncodePNG() const { return internal::EncodePNG(*this); }

std::optional<std::string> Image::EncodeJPEG(double quality) const {
  return internal::EncodeJPEG(*this, quality);
}

ImageRef ApplyImageMask(const Image& picture, const Image& mask) {
  // A non-grey mask is converted; if that fails, grey stays null and the check below returns
  // nullptr before grey_mask is read.
  ImageRef grey = mask.format() == Image::Format::kGrey ? nullptr : mask.ToGrey();
  const Image& grey_mask = grey ? *grey : mask;
  if (mask.format() != Image::Format::kGrey && !grey) return nullptr;

  // An image mask lets (1 - S) through: the alpha mask is the grey turned over.
  SurfacePtr alpha =
      internal::NewSurface(CAIRO_FORMAT_A8, grey_mask.pixel_width(), grey_mask.pixel_height());
  SurfacePtr out =
      internal::NewSurface(CAIRO_FORMAT_ARGB32, picture.pixel_width(), picture.pixel_height());
  if (!alpha || !out) return nullptr;
  unsigned char* alpha_data = cairo_image_surface_get_data(alpha.get());
  int alpha_stride = cairo_image_surface_get_stride(alpha.get());
  // E.g. a mask byte of 0 (black) becomes alpha 255 and keeps the picture; 255 (white) becomes 0
  // and cuts it away.
  for (int y = 0; y < grey_mask.pixel_height(); ++y) {
    const uint8_t* in = grey_mask.data() + static_cast<ptrdiff_t>(y) * grey_mask.stride();
    unsigned char* row = alpha_data + static_cast<ptrdiff_t>(y) * alpha_stride;
    for (int x = 0; x < grey_mask.pixel_width(); ++x)
      row[x] = static_cast<unsigned char>(255 - in[x]);
  }
  cairo_surface_mark_dirty(alpha.get());

  // cairo reads the picture's bytes in place, so `picture` must stay alive until the mask is
  // drawn.
  SurfacePtr source = internal::SurfaceOver(picture);
  internal::CairoPtr cr(cairo_create(out.get()));
  cairo_set_source_surface(cr.get(), source.get(), 0, 0);
  cairo_pattern_t* mask_pattern = cairo_pattern_create_for_surface(alpha.get());
  if (grey_mask.pixel_width() != picture.pixel_width() ||
      grey_mask.pixel_height() != picture.pixel_height()) {
    // The pattern's matrix maps the picture's pixels onto the mask's, each picture pixel taking
    // the mask pixel it falls in: an image mask is not interpolated.
    cairo_matrix_t matrix;
    // E.g. a 50-pixel-wide mask over a 100-pixel picture gives 0.5, so picture pixel 10 samples
    // mask pixel 5; PAD repeats edge pixels instead of going transparent past the mask's border.
    cairo_matrix_init_scale(&matrix,
                            static_cast<double>(grey_mask.pixel_width()) / picture.pixel_width(),
                            static_cast<double>(grey_mask.pixel_height()) / picture.pixel_height());
    cairo_pattern_set_matrix(mask_pattern, &matrix);
    cairo_pattern_set_extend(mask_pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(mask_pattern, CAIRO_FILTER_NEAREST);
  }
  cairo_mask(cr.get(), mask_pattern);
  cairo_pattern_destroy(mask_pattern);
  // Errors from any of the drawing calls are kept in the context's status, so one check covers
  // them all.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // The context is dropped before the surface is taken over, so nothing still draws into its
  // pixels.
  cr.reset();
  return internal::ImageFromSurface(std::move(out), picture.scale(), Image::Format::kRGBA);
}

}  // namespace platform::graphics
