/*
 * Encodes Images to JPEG and decodes JPEG into Images with libjpeg, entirely in memory. Both
 * directions use cairo's pixel layout directly: one byte a pixel for grey, and for colour a
 * libjpeg extended colour space matching ARGB32's byte order, so rows pass without conversion.
 * Fatal libjpeg errors jump back through ErrorManager to the setjmp in Compress or Decompress,
 * which destroy the libjpeg state and report failure; EncodeJPEG and DecodeJPEG then own or free
 * whatever buffer was allocated.
 */
#include "platform/graphics/jpeg_codec.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/graphics/cairo_support.h"

namespace platform::graphics::internal {
namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// cairo's ARGB32 words in memory on a little-endian machine: B, G, R, A.
constexpr J_COLOR_SPACE kArgb32ColorSpace = JCS_EXT_BGRA;
#else
// Big-endian ARGB32 words sit in memory as A, R, G, B.
constexpr J_COLOR_SPACE kArgb32ColorSpace = JCS_EXT_ARGB;
#endif

// libjpeg reports a fatal error by calling error_exit, which must not return: jump back out.
struct ErrorManager {
  // Must stay the first member: ExitByJump casts libjpeg's error pointer back to ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void ExitByJump(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Replaces libjpeg's message output, so warnings and errors print nothing.
void Silent(j_common_ptr /*info*/) {}

// Plain C state only between setjmp and longjmp: nothing with a destructor is skipped.
bool Compress(const Image& image, int quality, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = &ExitByJump;
  errors.base.output_message = &Silent;
  // Any fatal error in a later libjpeg call returns here with a nonzero value.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = static_cast<JDIMENSION>(image.pixel_width());
  info.image_height = static_cast<JDIMENSION>(image.pixel_height());
  if (image.format() == Image::Format::kGrey) {
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
  } else {
    // The alpha byte of each word is part of the input row but is left out of the compressed
    // colour.
    info.input_components = 4;
    info.in_color_space = kArgb32ColorSpace;
  }
  jpeg_set_defaults(&info);
  // TRUE limits the quantisation tables to baseline values.
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is non-const, but compression only reads it.
    JSAMPROW row = const_cast<JSAMPROW>(image.data() + static_cast<ptrdiff_t>(info.next_scanline) *
                                                           image.stride());
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

bool Decompress(std::string_view data, unsigned char** pixels, int* width, int* height, int* stride,
                bool* grey) {
  jpeg_decompress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = &ExitByJump;
  errors.base.output_message = &Silent;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  // TRUE makes a stream without an image an error, which jumps back to the setjmp above.
  jpeg_read_header(&info, TRUE);
  // The size the header declares, before anything is decoded.
  if (!IsAllowedPixelSize(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  *grey = info.num_components == 1;
  // A one-component JPEG decodes straight to grey bytes; every other JPEG is converted to ARGB32
  // byte order.
  info.out_color_space = *grey ? JCS_GRAYSCALE : kArgb32ColorSpace;
  jpeg_start_decompress(&info);
  *width = static_cast<int>(info.output_width);
  *height = static_cast<int>(info.output_height);
  *stride = cairo_format_stride_for_width(*grey ? CAIRO_FORMAT_A8 : CAIRO_FORMAT_ARGB32, *width);
  // A stride cairo cannot give for this width comes back negative and fails here, before any
  // allocation.
  if (*width <= 0 || *height <= 0 || *width > 32767 || *height > 32767 || *stride <= 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  *pixels = static_cast<unsigned char*>(
      std::calloc(static_cast<size_t>(*stride), static_cast<size_t>(*height)));
  // calloc also refuses a stride × height product that would overflow.
  if (*pixels == nullptr) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Each scanline lands at its own stride offset, so padding past the last pixel stays zero from
  // calloc.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = *pixels + static_cast<ptrdiff_t>(info.output_scanline) * *stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

// A JPEG starts with the start-of-image marker FF D8, then the FF that opens the next marker.
bool LooksLikeJPEG(std::string_view data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xff &&
         static_cast<unsigned char>(data[1]) == 0xd8 && static_cast<unsigned char>(data[2]) == 0xff;
}

// E.g. 0.5 gives 50, 2 is clamped to 100 and -1 to 0.
int JpegQuality(double quality) {
  if (std::isnan(quality)) quality = 1;
  quality = quality < 0 ? 0 : quality > 1 ? 1 : quality;
  return static_cast<int>(std::lround(quality * 100));  // libjpeg reads 0 as 1
}

std::optional<std::string> EncodeJPEG(const Image& image, double quality) {
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  bool ok = Compress(image, JpegQuality(quality), &out, &out_size);
  // libjpeg's buffer goes back even when memory for the copy runs out.
  struct Free {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
  };
  // Frees libjpeg's buffer on every path, including a failed compress and a string copy that
  // throws.
  const std::unique_ptr<unsigned char, Free> owned(out);
  std::optional<std::string> jpeg;
  if (ok && out != nullptr) jpeg.emplace(reinterpret_cast<const char*>(out), out_size);
  return jpeg;
}

ImageRef DecodeJPEG(std::string_view data, double scale) {
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  bool grey = false;
  if (!Decompress(data, &pixels, &width, &height, &stride, &grey)) {
    // Decompress may have allocated pixels before failing; std::free does nothing with null.
    std::free(pixels);
    return nullptr;
  }
  // Released with std::free to match the calloc in Decompress.
  std::shared_ptr<const uint8_t> owned(
      pixels, [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
  return std::make_shared<Image>(grey ? Image::Format::kGrey : Image::Format::kRGBA, width, height,
                                 stride, scale, std::move(owned));
}

}  // namespace platform::graphics::internal
