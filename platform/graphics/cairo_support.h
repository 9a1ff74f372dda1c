#pragma once

// Internal to platform/graphics: cairo surfaces over images and images over cairo surfaces.

#include <cairo.h>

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

// An image that takes over `surface` (an ARGB32 or A8 image surface) without copying.
// RGB24 surfaces are made opaque ARGB32 in place first. nullptr when the surface is in error.
ImageRef ImageFromSurface(SurfacePtr surface, double scale, Image::Format format);

// A new image surface, or nullptr (cairo's limit is 32767 pixels a side).
SurfacePtr NewSurface(cairo_format_t format, int width, int height);

}  // namespace platform::graphics::internal
