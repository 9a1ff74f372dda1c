#pragma once

// For tests and benchmarks: small images made pixel by pixel.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/graphics/image.h"

namespace platform::graphics {

using Pixel = std::array<uint8_t, 4>;  // straight red, green, blue, alpha

// A w×h RGBA image of the given pixels, row by row, at `scale`.
ImageRef MakeImage(int w, int h, const std::vector<Pixel>& pixels, double scale = 1);

}  // namespace platform::graphics
