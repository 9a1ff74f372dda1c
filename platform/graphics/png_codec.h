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
  int zlib_level = 4;       // 0 (stored) to 9 (smallest)
  bool run_length = false;  // zlib's run-length strategy instead of its default for the filter
};

// What every PNG the system writes is encoded with, chosen by bench/png_encoding_bench.cc on the
// demo's map snapshot: the UP filter at zlib level 4 takes about 0.4 x the time of cairo's writer
// (every filter tried on every row, level 6) for a file of the same size. Levels 1 to 3 take
// 0.2 to 0.25 x but give files 1.7 x the size or more (zlib's fast matcher, which levels 4 and
// up leave for the lazy one); the other filters at level 4 are no faster.
inline constexpr PngSettings kPngSettings{};

// An 8-bit PNG of `image`: grey for kGrey; for kRGBA, RGB when every pixel is opaque, else RGBA
// with the colour taken out of its premultiplied form (a fully transparent pixel is all zero).
// nullopt when libpng fails; memory that runs out for the PNG throws std::bad_alloc, as any
// allocation does, once libpng has let go of its state (no exception crosses libpng's frames).
std::optional<std::string> EncodePNG(const Image& image,
                                     const PngSettings& settings = kPngSettings);

}  // namespace platform::graphics::internal
