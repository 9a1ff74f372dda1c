#pragma once

// Internal to platform/graphics: cairo surfaces over images and images over cairo surfaces.

#include <cairo.h>

#include <cstdint>
#include <memory>

#include "platform/graphics/image.h"

namespace platform::graphics::internal {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;

// A surface that reads the image's pixels in place (kRGBA as ARGB32, kGrey as A8: the grey
// value as alpha). Only ever used as a source: nothing writes through it.
SurfacePtr SurfaceOver(const Image& image);

// What owns the pixels of an image made by ImageFromSurface: its surface, and what the surface's
// memory belongs to when the surface was made over memory it does not own. Such pixels are
// writable memory.
struct SurfaceOwner {
  cairo_surface_t* surface;
  std::shared_ptr<const void> keep_alive;
  void operator()(const uint8_t*) const { cairo_surface_destroy(surface); }
};

// An image that takes over `surface` (an ARGB32 or A8 image surface) without copying, and keeps
// `keep_alive` as long as it. RGB24 surfaces are made opaque ARGB32 in place first. nullptr when
// the surface is in error.
ImageRef ImageFromSurface(SurfacePtr surface, double scale, Image::Format format,
                          std::shared_ptr<const void> keep_alive = nullptr);

// A new image surface, or nullptr when IsAllowedPixelSize refuses the size (cairo's own limit,
// 32767 pixels a side, lies beyond it) or cairo cannot make it.
SurfacePtr NewSurface(cairo_format_t format, int width, int height);

}  // namespace platform::graphics::internal
