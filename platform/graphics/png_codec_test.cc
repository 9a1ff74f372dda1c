#include "platform/graphics/png_codec.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/sanitizers.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/graphics_testing.h"
#include "platform/graphics/image.h"

namespace platform::graphics {
namespace {

using internal::PngRowFilter;

cairo_status_t AppendCairoPngBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// What cairo's own PNG writer makes of `image`: the files the system wrote before.
std::string CairoPng(const Image& image) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(image.data()),
      image.format() == Image::Format::kGrey ? CAIRO_FORMAT_A8 : CAIRO_FORMAT_ARGB32,
      image.pixel_width(), image.pixel_height(), image.stride());
  std::string png;
  EXPECT_EQ(cairo_surface_write_to_png_stream(surface, &AppendCairoPngBytes, &png),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  return png;
}

// A PNG read by libpng's own reader, as straight 8-bit RGBA, with the file's own format flags.
struct StandardPixels {
  bool ok = false;
  png_uint_32 flags = 0;  // PNG_FORMAT_FLAG_* of the file
  std::vector<uint8_t> rgba;
};

StandardPixels ReadWithLibpng(const std::string& png) {
  StandardPixels out;
  png_image reader{};
  reader.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&reader, png.data(), png.size())) return out;
  out.flags = reader.format;
  reader.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(reader));
  out.ok = png_image_finish_read(&reader, nullptr, out.rgba.data(), 0, nullptr) != 0;
  return out;
}

// Every PNG written is a standard PNG that decodes to what cairo's writer gave for the same
// image, whatever the row filter: byte for byte through libpng's reader, pixel for pixel through
// Image::Decode. Opaque pictures carry no alpha channel, and grey stays grey.
TEST(PngWriterTest, DecodesToThePixelsOfCairosWriter) {
  std::vector<Pixel> gradient;  // 37 pixels a row: rows padded in memory
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 37; ++x) {
      gradient.push_back({static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 50),
                          static_cast<uint8_t>(255 - x * 3), 255});
    }
  }
  const ImageRef opaque = MakeImage(37, 5, gradient);
  const struct {
    const char* name;
    ImageRef image;
    bool alpha;
    bool colour;
  } kCases[] = {
      {"opaque", opaque, false, true},
      {"translucent",
       MakeImage(3, 2,
                 {{255, 0, 0, 255},
                  {0, 0, 255, 128},
                  {10, 200, 30, 1},
                  {0, 0, 0, 0},
                  {250, 250, 250, 254},
                  {90, 40, 200, 77}}),
       true, true},
      {"grey", opaque->ToGrey(), false, false},
  };
  const PngRowFilter kFilters[] = {PngRowFilter::kNone,  PngRowFilter::kSub,
                                   PngRowFilter::kUp,    PngRowFilter::kAverage,
                                   PngRowFilter::kPaeth, PngRowFilter::kAdaptive};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string reference = CairoPng(*c.image);
    const StandardPixels expected = ReadWithLibpng(reference);
    ASSERT_TRUE(expected.ok);
    const ImageRef expected_image = Image::Decode(reference);
    ASSERT_NE(expected_image, nullptr);

    std::vector<std::string> encodings = {*c.image->EncodePNG()};
    for (const PngRowFilter filter : kFilters) {
      for (const bool run_length : {false, true}) {
        encodings.push_back(*internal::EncodePNG(*c.image, {filter, 1, run_length}));
      }
    }
    for (size_t i = 0; i < encodings.size(); ++i) {
      SCOPED_TRACE(i);
      const StandardPixels read = ReadWithLibpng(encodings[i]);
      ASSERT_TRUE(read.ok);
      EXPECT_EQ((read.flags & PNG_FORMAT_FLAG_ALPHA) != 0, c.alpha);
      EXPECT_EQ((read.flags & PNG_FORMAT_FLAG_COLOR) != 0, c.colour);
      EXPECT_EQ(read.rgba, expected.rgba);

      const ImageRef decoded = Image::Decode(encodings[i]);
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(decoded->format(), expected_image->format());
      for (int y = 0; y < c.image->pixel_height(); ++y) {
        for (int x = 0; x < c.image->pixel_width(); ++x) {
          ASSERT_EQ(decoded->PixelRGBA(x, y), expected_image->PixelRGBA(x, y)) << x << "," << y;
        }
      }
    }
  }
}

// Memory that runs out as the PNG grows fails the write inside libpng's output callback, and the
// encoder throws std::bad_alloc once libpng has let go: no exception crosses libpng, no nullopt
// that would pass for a picture libpng refused. In a child with little address space to spare,
// encoding noise, which does not compress.
TEST(PngWriterTest, MemoryRunningOutForTheOutputThrowsOnceLibpngHasLetGo) {
#ifdef ORVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit the limit";
#endif
  constexpr int kSide = 1024;
  auto words = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(kSide) * kSide);
  uint32_t state = 1;
  for (uint32_t& word : *words) {  // opaque ARGB
    state = state * 1664525u + 1013904223u;
    word = 0xff000000u | (state >> 8);
  }
  const std::shared_ptr<const uint8_t> pixels(words,
                                              reinterpret_cast<const uint8_t*>(words->data()));
  const Image image(Image::Format::kRGBA, kSide, kSide, kSide * 4, 1, pixels);
  const int status = foundation::RunWithAddressSpaceHeadroom(1 << 20, [&] {
    try {
      const std::optional<std::string> png = image.EncodePNG();
      _exit(png ? 3 : 4);
    } catch (const std::bad_alloc&) {
    }
  });
  EXPECT_EQ(status, 0) << "3: encoded in full, 4: nullopt, -1: did not exit";
}

}  // namespace
}  // namespace platform::graphics
