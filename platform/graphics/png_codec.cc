#include "platform/graphics/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace platform::graphics::internal {
namespace {

// Where libpng's output goes.
struct PngSink {
  std::string* out;
  bool out_of_memory = false;  // the output could not grow
};

// No exception may cross libpng: memory that runs out fails the write libpng's way, and the
// encoder throws once libpng has let go.
void AppendPngBytes(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
  }
  // Outside the handler: png_error leaves by longjmp, which must not cross a catch block.
  if (sink->out_of_memory) png_error(png, "out of memory");
}

void FlushNoPngBytes(png_structp /*png*/) {}

// libpng reports a fatal error by calling this, which must not return: jump back out, quietly.
[[noreturn]] void JumpOnPngError(png_structp png, png_const_charp /*message*/) {
  png_longjmp(png, 1);
}

void IgnorePngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

int PngFilterMask(PngRowFilter filter) {
  switch (filter) {
    case PngRowFilter::kNone:
      return PNG_FILTER_NONE;
    case PngRowFilter::kSub:
      return PNG_FILTER_SUB;
    case PngRowFilter::kUp:
      return PNG_FILTER_UP;
    case PngRowFilter::kAverage:
      return PNG_FILTER_AVG;
    case PngRowFilter::kPaeth:
      return PNG_FILTER_PAETH;
    case PngRowFilter::kAdaptive:
      break;
  }
  return PNG_ALL_FILTERS;
}

uint32_t Argb32At(const uint8_t* row, int x) {
  uint32_t argb;
  std::memcpy(&argb, row + static_cast<ptrdiff_t>(x) * 4, sizeof argb);
  return argb;
}

bool IsOpaque(const Image& image) {
  for (int y = 0; y < image.pixel_height(); ++y) {
    const uint8_t* row = image.data() + static_cast<ptrdiff_t>(y) * image.stride();
    for (int x = 0; x < image.pixel_width(); ++x) {
      if ((Argb32At(row, x) >> 24) != 0xff) return false;
    }
  }
  return true;
}

// Row `y` of a kRGBA image as PNG samples: R, G, B for an opaque picture; else R, G, B, A with
// the colour divided by alpha, rounded, as cairo's PNG writer does.
void PngRowOfArgb32(const Image& image, int y, bool opaque, uint8_t* out) {
  const uint8_t* row = image.data() + static_cast<ptrdiff_t>(y) * image.stride();
  const int width = image.pixel_width();
  if (opaque) {
    for (int x = 0; x < width; ++x, out += 3) {
      const uint32_t argb = Argb32At(row, x);
      out[0] = static_cast<uint8_t>(argb >> 16);
      out[1] = static_cast<uint8_t>(argb >> 8);
      out[2] = static_cast<uint8_t>(argb);
    }
    return;
  }
  for (int x = 0; x < width; ++x, out += 4) {
    const uint32_t argb = Argb32At(row, x);
    const uint32_t alpha = argb >> 24;
    if (alpha == 0) {
      std::memset(out, 0, 4);
      continue;
    }
    const auto straight = [alpha](uint32_t channel) {
      const uint32_t value = (channel * 255 + alpha / 2) / alpha;
      return static_cast<uint8_t>(value > 255 ? 255 : value);
    };
    out[0] = straight((argb >> 16) & 0xff);
    out[1] = straight((argb >> 8) & 0xff);
    out[2] = straight(argb & 0xff);
    out[3] = static_cast<uint8_t>(alpha);
  }
}

// Plain C state only between setjmp and longjmp: nothing with a destructor is skipped. `row` has
// room for one converted row.
bool WritePng(const Image& image, const PngSettings& settings, bool opaque, uint8_t* row,
              PngSink* sink) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &JumpOnPngError, &IgnorePngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, &AppendPngBytes, &FlushNoPngBytes);
  const bool grey = image.format() == Image::Format::kGrey;
  const int color_type = grey     ? PNG_COLOR_TYPE_GRAY
                         : opaque ? PNG_COLOR_TYPE_RGB
                                  : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.pixel_width()),
               static_cast<png_uint_32>(image.pixel_height()), 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PngFilterMask(settings.filter));
  png_set_compression_level(png, settings.zlib_level);
  if (settings.run_length) png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  for (int y = 0; y < image.pixel_height(); ++y) {
    if (grey) {
      png_write_row(png, image.data() + static_cast<ptrdiff_t>(y) * image.stride());
    } else {
      PngRowOfArgb32(image, y, opaque, row);
      png_write_row(png, row);
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::string> EncodePNG(const Image& image, const PngSettings& settings) {
  if (image.pixel_width() <= 0 || image.pixel_height() <= 0 || image.data() == nullptr) {
    return std::nullopt;
  }
  const bool grey = image.format() == Image::Format::kGrey;
  const bool opaque = !grey && IsOpaque(image);
  std::vector<uint8_t> row;
  if (!grey) row.resize(static_cast<size_t>(image.pixel_width()) * (opaque ? 3 : 4));
  std::string png;
  PngSink sink{&png};
  if (!WritePng(image, settings, opaque, row.data(), &sink)) {
    if (sink.out_of_memory) throw std::bad_alloc();
    return std::nullopt;
  }
  return png;
}

}  // namespace platform::graphics::internal
