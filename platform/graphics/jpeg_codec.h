#pragma once

// Internal to platform/graphics: JPEG through libjpeg-turbo.

#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/image.h"

namespace platform::graphics::internal {

bool LooksLikeJPEG(std::string_view data);
ImageRef DecodeJPEG(std::string_view data, double scale);
// `quality` 0..1 (clamped; not-a-number is 1) becomes libjpeg's 0..100 scale.
std::optional<std::string> EncodeJPEG(const Image& image, double quality);
// The libjpeg quality (1..100) for a quality from 0 to 1.
int JpegQuality(double quality);

}  // namespace platform::graphics::internal
