/*
 * Checks the graphics layer from the outside. It tests colour construction, image encoding and
 * decoding, the limit on pixel counts, masks, blending and drawing through Context, and taking an
 * image over into a context. Expected pixels are read back through PixelRGBA or as raw rows, with
 * a small tolerance where rounding through the encoders or compositing can move a component by
 * one. A hand-built PNG helper makes files that declare any size cheaply, so the size limit can be
 * tested without large data. The last test points the main bundle at a temporary directory to
 * check how named images are looked up.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/application/bundle.h"
#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/color.h"
#include "platform/graphics/context.h"
#include "platform/graphics/graphics_testing.h"
#include "platform/graphics/image.h"
#include "platform/graphics/jpeg_codec.h"

namespace platform::graphics {
namespace {

// Compares all four components, each within `tolerance`, and labels each failure with `what` and
// the component index.
void ExpectNear(const Pixel& actual, const Pixel& expected, int tolerance,
                const std::string& what) {
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
  }
}

TEST(ColorTest, HSBAWithClampedComponents) {
  struct Case {
    double h, s, b, a;
    Color expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN reads as 0 for each component. The last case becomes hue 0, saturation 0, brightness 1 and
  // alpha 0, so the grey branch gives white at alpha 0.
  const Case cases[] = {
      {0, 1, 1, 1, {1, 0, 0, 1}},
      {1.0 / 3, 1, 1, 1, {0, 1, 0, 1}},
      {2.0 / 3, 1, 1, 0.5, {0, 0, 1, 0.5}},
      {1, 1, 1, 1, {1, 0, 0, 1}},            // a whole turn is red again
      {0.5, 0, 0.5, 1, {0.5, 0.5, 0.5, 1}},  // no saturation: grey
      {-0.2, 1.5, 2, 3, {1, 0, 0, 1}},       // clamped into 0..1
      {1.7, 1, 1, -1, {1, 0, 0, 0}},
      {nan, nan, 1, nan, {1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << " " << c.s << " " << c.b << " " << c.a);
    Color color = Color::FromHSBA(c.h, c.s, c.b, c.a);
    EXPECT_NEAR(color.red, c.expected.red, 1e-9);
    EXPECT_NEAR(color.green, c.expected.green, 1e-9);
    EXPECT_NEAR(color.blue, c.expected.blue, 1e-9);
    EXPECT_NEAR(color.alpha, c.expected.alpha, 1e-9);
  }
}

TEST(ImageTest, PNGRoundTripKeepsPixelsAndFormat) {
  ImageRef rgba = MakeImage(2, 1, {{255, 0, 0, 255}, {0, 0, 255, 128}}, 3);
  auto png = rgba->EncodePNG();
  ASSERT_TRUE(png);
  ImageRef back = Image::Decode(*png, 3);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->format(), Image::Format::kRGBA);
  EXPECT_EQ(back->scale(), 3);
  EXPECT_DOUBLE_EQ(back->size().width, 2.0 / 3);
  ExpectNear(back->PixelRGBA(0, 0), {255, 0, 0, 255}, 0, "red");
  // The half-transparent pixel may round by one on the way through, while the opaque red must
  // match exactly.
  ExpectNear(back->PixelRGBA(1, 0), {0, 0, 255, 128}, 1, "half blue");

  ImageRef grey = rgba->ToGrey();
  ASSERT_EQ(grey->format(), Image::Format::kGrey);
  auto grey_png = grey->EncodePNG();
  ASSERT_TRUE(grey_png);
  EXPECT_EQ(static_cast<unsigned char>((*grey_png)[25]), 0) << "an 8-bit grey PNG";
  ImageRef grey_back = Image::Decode(*grey_png);
  ASSERT_NE(grey_back, nullptr);
  EXPECT_EQ(grey_back->format(), Image::Format::kGrey);
  EXPECT_EQ(grey_back->PixelRGBA(0, 0), grey->PixelRGBA(0, 0));
  EXPECT_EQ(grey->PixelRGBA(0, 0)[0], 76) << "red's luminance";
}

TEST(ImageTest, UndecodableDataGivesNoImage) {
  ImageRef image = MakeImage(4, 4, std::vector<Pixel>(16, Pixel{1, 2, 3, 255}));
  std::string png = *image->EncodePNG();
  std::string jpeg = *image->EncodeJPEG(0.8);
  // Each case is empty, plain text, or a truncated prefix of a valid file, and each must give
  // nullptr rather than a partial picture.
  for (const std::string& data :
       {std::string(), std::string("not an image"), png.substr(0, png.size() / 2),
        jpeg.substr(0, 40), std::string("\xff\xd8\xff", 3)}) {
    EXPECT_EQ(Image::Decode(data), nullptr) << data.size();
  }
  foundation::TempDirectory dir;
  // A path that does not exist gives nullptr as well.
  EXPECT_EQ(Image::FromFile(dir.path() / "missing.png"), nullptr);
}

// A well-formed 8-bit grey PNG of `width` × `height` black pixels.
std::string GreyPNG(uint32_t width, uint32_t height) {
  // Writes `value` as four bytes, most significant first.
  auto word = [](uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  // A chunk is the data's length, then the type and data, then a CRC-32 computed over the type and
  // data only.
  auto chunk = [&word](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return word(static_cast<uint32_t>(data.size())) + body + word(static_cast<uint32_t>(crc));
  };
  // Each row is one filter byte plus one byte per pixel, all zero. For 3 × 2 that is 2 × (3 + 1) =
  // 8 bytes.
  const std::string rows(static_cast<size_t>(height) * (width + 1), '\0');  // filter 0, black
  // compressBound gives room for the worst case. compress2 lowers packed_size to the real length,
  // which the resize then trims to. The 16,785,408 zero bytes of a 4097 × 4096 picture still pack
  // small.
  uLongf packed_size = compressBound(rows.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 1);
  packed.resize(packed_size);
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", word(width) + word(height) + std::string("\x08\0\0\0\0", 5)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

// A picture's declared size is checked before it is decoded: a small file may declare a huge
// picture.
TEST(ImageTest, PicturesDeclaringMorePixelsThanTheLimitAreNotDecoded) {
  const std::string small_png = GreyPNG(3, 2);
  ImageRef small = Image::Decode(small_png);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->pixel_width(), 3);
  EXPECT_EQ(Image::Decode(GreyPNG(4097, 4096)), nullptr);

  // A JPEG whose frame header claims 4097 × 4096: libjpeg would fill in the missing data.
  std::string jpeg = *MakeImage(8, 8, std::vector<Pixel>(64, Pixel{9, 9, 9, 255}))->EncodeJPEG(1);
  const size_t frame = jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  // The unedited JPEG decodes, so a failure after the edit comes only from the declared size.
  ASSERT_NE(Image::Decode(jpeg), nullptr);
  jpeg.replace(frame + 5, 4, std::string("\x10\x00\x10\x01", 4));  // height 4096, width 4097
  EXPECT_EQ(Image::Decode(jpeg), nullptr);

  struct Case {
    int64_t width, height;
    bool allowed;
  };
  // For any limit, 2 × (kMaxImagePixels / 2 + 1) is 1 or 2 above it. The last case's product,
  // 2^64, is beyond any int64_t.
  const Case cases[] = {{4096, 4096, true},
                        {4097, 4096, false},
                        {1, kMaxImagePixels, true},
                        {2, kMaxImagePixels / 2 + 1, false},
                        {0, 5, false},
                        {5, -1, false},
                        {int64_t{1} << 32, int64_t{1} << 32, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsAllowedPixelSize(c.width, c.height), c.allowed) << c.width << "x" << c.height;
  }
}

TEST(ImageTest, JPEGKeepsTheSizeAndQualityIsClamped) {
  ImageRef image = MakeImage(5, 3, std::vector<Pixel>(15, Pixel{200, 100, 50, 255}));
  auto jpeg = image->EncodeJPEG(0.9);
  ASSERT_TRUE(jpeg);
  ImageRef back = Image::Decode(*jpeg);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->pixel_width(), 5);
  EXPECT_EQ(back->pixel_height(), 3);
  ExpectNear(back->PixelRGBA(2, 1), {200, 100, 50, 255}, 4, "colour");

  // Quality 0..1 maps to 0..100. Unlike Color::Clamp01, NaN gives the top, 100, rather than 0.
  EXPECT_EQ(internal::JpegQuality(1.5), 100);
  EXPECT_EQ(internal::JpegQuality(-0.05), 0);
  EXPECT_EQ(internal::JpegQuality(std::numeric_limits<double>::quiet_NaN()), 100);
  EXPECT_EQ(internal::JpegQuality(0.5), 50);
  // A lower quality must give a smaller file for the same picture.
  EXPECT_LT(image->EncodeJPEG(0)->size(), image->EncodeJPEG(1)->size());
}

TEST(ImageTest, ImageMaskKeepsBlackAndCutsWhite) {
  ImageRef picture = MakeImage(3, 1, std::vector<Pixel>(3, Pixel{255, 0, 0, 255}), 2);
  struct Case {
    const char* name;
    ImageRef mask;
  };
  // The same mask as grey, and as RGBA (turned to grey first).
  ImageRef rgba_mask =
      MakeImage(3, 1, {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}});
  // Each mask is tried once as grey and once as RGBA.
  const Case cases[] = {{"grey", rgba_mask->ToGrey()}, {"rgba", rgba_mask}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRef masked = ApplyImageMask(*picture, *c.mask);
    ASSERT_NE(masked, nullptr);
    // The result keeps the picture's scale of 2, not the mask's.
    EXPECT_EQ(masked->scale(), 2);
    ExpectNear(masked->PixelRGBA(0, 0), {255, 0, 0, 255}, 0, "black keeps");
    EXPECT_EQ(masked->PixelRGBA(1, 0)[3], 0) << "white cuts";
    // A grey of 128 leaves an alpha of about 255 − 128 = 127.
    EXPECT_NEAR(masked->PixelRGBA(2, 0)[3], 127, 1) << "grey halves";
  }
  // A 1×1 black mask stretched over the whole picture keeps it all.
  ImageRef small = MakeImage(1, 1, {{0, 0, 0, 255}})->ToGrey();
  ImageRef masked = ApplyImageMask(*picture, *small);
  ASSERT_NE(masked, nullptr);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(masked->PixelRGBA(x, 0)[3], 255);
}

// The 2-pixel mask covers the 4-pixel picture two pixels apiece, so the expected alphas are 255,
// 255, 0, 0 with no blended value between them.
TEST(ImageTest, AMaskOfAnotherSizeIsScaledWithoutInterpolation) {
  // Black then white over twice its width: each picture pixel takes the mask pixel it falls in,
  // so nothing is partly cut where black meets white.
  ImageRef mask = MakeImage(2, 1, {{0, 0, 0, 255}, {255, 255, 255, 255}})->ToGrey();
  ImageRef wide = MakeImage(4, 1, std::vector<Pixel>(4, Pixel{255, 0, 0, 255}));
  ImageRef masked = ApplyImageMask(*wide, *mask);
  ASSERT_NE(masked, nullptr);
  std::vector<int> alphas;
  for (int x = 0; x < 4; ++x) alphas.push_back(masked->PixelRGBA(x, 0)[3]);
  EXPECT_EQ(alphas, (std::vector<int>{255, 255, 0, 0}));
}

TEST(ContextTest, RefusesSizesThatCannotBeDrawn) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Size sizes[] = {{0, 10}, {10, 0}, {-1, 10}, {inf, 10}, {10, nan}, {40000, 10}};
  for (const Size& size : sizes) {
    EXPECT_EQ(Context::Create(size, false, 1), nullptr) << size.width << "x" << size.height;
  }
  EXPECT_EQ(Context::Create({10, 10}, false, 0), nullptr);
  EXPECT_EQ(Context::Create({10, 10}, false, nan), nullptr);
  // Bounded by the pixel count, whatever the sides: a phone screen at scale 3 fits.
  EXPECT_NE(Context::Create({430, 932}, false, 3), nullptr);
  EXPECT_EQ(Context::Create({4097, 4096}, false, 1), nullptr);
  // At scale 3, 1366 becomes 4098, and 4098 × 4098 = 16,793,604 pixels, more than the 4097 × 4096
  // refused just above.
  EXPECT_EQ(Context::Create({1366, 1366}, true, 3), nullptr);
  // 32767 × 600 = 19,660,200 pixels.
  EXPECT_EQ(Context::Create({32767, 600}, false, 1), nullptr);
  EXPECT_EQ(Image::Blank(Image::Format::kGrey, 4097, 4096), nullptr);

  // 2.5 points at scale 2 gives ceil(5) = 5 pixels, and 1 point gives 2.
  auto context = Context::Create({2.5, 1}, true, 2);
  ASSERT_NE(context, nullptr);
  ImageRef image = context->TakeImage();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixel_width(), 5);
  EXPECT_EQ(image->pixel_height(), 2);
  EXPECT_EQ(image->PixelRGBA(0, 0), (Pixel{0, 0, 0, 255})) << "opaque starts black";
  // The first TakeImage finished the context, so the second gives nullptr.
  EXPECT_EQ(context->TakeImage(), nullptr);
}

TEST(ContextTest, BlendModes) {
  // Backdrop: opaque grey 0.25; source: opaque colour.
  struct Case {
    BlendMode mode;
    Color source;
    Pixel expected;
  };
  // Normal: red at alpha 0.5 over grey 0.25 gives 0.5 + 0.125 = 0.625 (159) and 0.125 (32).
  // Lighten: max(1, 0.25) is 255 and max(0, 0.25) is 0.25 (64). Overlay: 2 × 0.25 × 1 = 0.5 (128)
  // and 2 × 0.25 × 0.5 = 0.25 (64).
  const Case cases[] = {
      {BlendMode::kNormal, {1, 0, 0, 0.5}, {159, 32, 32, 255}},
      {BlendMode::kLighten, {1, 0, 0, 1}, {255, 64, 64, 255}},
      // overlay on a dark backdrop multiplies by twice the backdrop
      {BlendMode::kOverlay, {1, 0.5, 0, 1}, {128, 64, 0, 255}},
  };
  for (const Case& c : cases) {
    auto context = Context::Create({1, 1}, false, 1);
    context->FillRect(MakeRect(0, 0, 1, 1), {0.25, 0.25, 0.25, 1});
    context->FillRect(MakeRect(0, 0, 1, 1), c.source, c.mode);
    ExpectNear(context->TakeImage()->PixelRGBA(0, 0), c.expected, 1,
               "mode " + std::to_string(static_cast<int>(c.mode)));
  }
  // Destination-in keeps the backdrop weighted by the image's alpha.
  ImageRef half = MakeImage(1, 1, {{0, 0, 0, 128}});
  auto context = Context::Create({1, 1}, false, 1);
  context->FillRect(MakeRect(0, 0, 1, 1), {0, 1, 0, 1});
  context->DrawImage(*half, MakeRect(0, 0, 1, 1), BlendMode::kDestinationIn);
  ExpectNear(context->TakeImage()->PixelRGBA(0, 0), {0, 255, 0, 128}, 1, "destination-in");
}

TEST(ContextTest, DrawImageStretchesOverTheRectangleAtTheContextScale) {
  ImageRef image = MakeImage(1, 1, {{0, 0, 255, 255}}, 1);
  auto context = Context::Create({2, 2}, false, 2);
  // In a 4 × 4 pixel context, the rectangle from x 1 to 2 points covers pixel columns 2 and 3. The
  // one-pixel image is stretched with padded edges, so every covered pixel is exactly blue and
  // column 1 stays clear.
  context->DrawImage(*image, MakeRect(1, 0, 1, 2));
  ImageRef out = context->TakeImage();
  ASSERT_EQ(out->pixel_width(), 4);
  EXPECT_EQ(out->PixelRGBA(1, 1)[3], 0);
  ExpectNear(out->PixelRGBA(2, 1), {0, 0, 255, 255}, 0, "inside");
  ExpectNear(out->PixelRGBA(3, 3), {0, 0, 255, 255}, 0, "inside");
}

// The picture's bytes, row by row, without the padding.
std::string Bytes(const Image& image) {
  std::string bytes;
  // Row length is 4 bytes a pixel for RGBA and 1 for grey. Copying only that much from each
  // stride-spaced row keeps padding out of comparisons.
  const int row = image.pixel_width() * (image.format() == Image::Format::kRGBA ? 4 : 1);
  for (int y = 0; y < image.pixel_height(); ++y) {
    bytes.append(
        reinterpret_cast<const char*>(image.data()) + static_cast<ptrdiff_t>(y) * image.stride(),
        static_cast<size_t>(row));
  }
  return bytes;
}

TEST(ContextTest, OpaqueContextOverAnImageDrawsOnItsPixelsOnlyWhenNothingShares) {
  // Opaque, half-transparent and clear pixels at scale 2; the half-transparent one comes out
  // over black.
  const std::vector<Pixel> pixels = {{255, 0, 0, 255},  {0, 0, 255, 128}, {0, 0, 0, 0},
                                     {10, 20, 30, 255}, {0, 255, 0, 255}, {0, 255, 0, 64}};
  auto draw = [](Context& context) {
    // At scale 2, this half-yellow square covers just pixel (0, 1).
    context.FillRect(MakeRect(0, 0.5, 0.5, 0.5), {1, 1, 0, 0.5});
  };
  // The copy, as drawn by hand.
  ImageRef source = MakeImage(3, 2, pixels, 2);
  // The reference result is made by drawing the image into a fresh opaque context, which is the
  // copy path taken by hand.
  auto copy = Context::Create(source->size(), true, 2);
  copy->DrawImage(*source, {{0, 0}, source->size()});
  draw(*copy);
  const std::string expected = Bytes(*copy->TakeImage());

  enum class Sharing { kNone, kImage, kPixels };
  // With kNone the moved-in reference is the only one, so the context may draw on the same pixels.
  // kImage keeps a second reference to the image, and kPixels keeps a second image made by
  // WithScale. In both, the bytes must match the copy and the other image must stay unchanged.
  for (Sharing sharing : {Sharing::kNone, Sharing::kImage, Sharing::kPixels}) {
    SCOPED_TRACE(static_cast<int>(sharing));
    ImageRef image = MakeImage(3, 2, pixels, 2);
    ImageRef other;
    if (sharing == Sharing::kImage) other = image;
    if (sharing == Sharing::kPixels) other = image->WithScale(1);
    // Taken before the move, for comparing later whether the output reuses the same memory.
    const uint8_t* data = image->data();
    const std::string before = Bytes(*image);
    auto context = Context::CreateOpaqueOver(std::move(image));
    ASSERT_NE(context, nullptr);
    // A 3 × 2 pixel image at scale 2 is 1.5 × 1 points.
    EXPECT_EQ(context->size(), (Size{1.5, 1}));
    EXPECT_EQ(context->scale(), 2);
    draw(*context);
    ImageRef out = context->TakeImage();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(*out), expected);
    EXPECT_EQ(out->scale(), 2);
    EXPECT_EQ(out->data() == data, sharing == Sharing::kNone) << "drawn in place";
    if (other) {
      EXPECT_EQ(Bytes(*other), before) << "a shared image is left as it was";
    }
  }
  // A grey image is copied as an opaque grey picture.
  ImageRef grey = MakeImage(1, 1, {{255, 255, 255, 255}})->ToGrey();
  // Grey does not meet the kRGBA condition, so this goes through Create and DrawImage.
  auto context = Context::CreateOpaqueOver(grey);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->TakeImage()->PixelRGBA(0, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(Context::CreateOpaqueOver(nullptr), nullptr);
}

}  // namespace
}  // namespace platform::graphics

namespace platform::graphics {
namespace {

TEST(ImageTest, NamedImagesComeFromTheAppDirectoryWithTheirScale) {
  foundation::TempDirectory app;
  std::string png = *MakeImage(2, 2, std::vector<Pixel>(4, Pixel{0, 0, 0, 255}))->EncodePNG();
  ASSERT_TRUE(foundation::WriteFileAtomically(app.path() / "car@2x.png", png));
  ASSERT_TRUE(foundation::WriteFileAtomically(app.path() / "plain.png", png));
  // Makes the temporary directory the application's directory for image lookup while `bundle`
  // lives.
  application::ScopedMainBundle bundle(app.path());
  struct Case {
    const char* name;
    double preferred;
    double scale;  // 0: none found
  };
  // "car" at a preferred scale of 3 finds the @2x file and reports scale 2. A file with no scale
  // suffix reports 1. A scale of 0 marks names expected to give nullptr.
  const Case cases[] = {{"car", 3, 2},       {"car.png", 2, 2}, {"plain", 3, 1},
                        {"plain.png", 2, 1}, {"missing", 3, 0}, {"../car@2x.png", 3, 0},
                        {"", 3, 0}};
  for (const Case& c : cases) {
    ImageRef image = Image::Named(c.name, c.preferred);
    if (c.scale == 0) {
      EXPECT_EQ(image, nullptr) << c.name;
    } else {
      ASSERT_NE(image, nullptr) << c.name;
      EXPECT_EQ(image->scale(), c.scale) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform::graphics
