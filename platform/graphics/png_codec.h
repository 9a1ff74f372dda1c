#pragma once

// Internal to platform/graphics: PNG encoding through libpng.

#include <optional>
#include <string>

#include "platform/graphics/image.h"

namespace platform::graphics::internal {

// The row filter applied before compression; kAdaptive tries every filter on every row and keeps
// the one that looks smallest (libpng's default, and cairo's).
enum class PngRowFilter { kNone, kSub, kUp, kAverage, kPaeth, kAdaptive };

struct PngSettings {
  PngRowFilter filter = PngRowFilter::kUp;
  int zlib_level = 3;       // 0 (stored) to 9 (smallest)
  bool run_length = false;  // zlib's run-length strategy instead of its default for the filter
};

// What every PNG the system writes is encoded with: the fastest setting whose files stay close in
// size to the adaptive filter at zlib level 6 (bench/png_encoding_bench.cc weighs them).
inline constexpr PngSettings kPngSettings{};

// An 8-bit PNG of `image`: grey for kGrey; for kRGBA, RGB when every pixel is opaque, else RGBA
// with the colour taken out of its premultiplied form (a fully transparent pixel is all zero).
// nullopt when libpng fails.
std::optional<std::string> EncodePNG(const Image& image,
                                     const PngSettings& settings = kPngSettings);

}  // namespace platform::graphics::internal
