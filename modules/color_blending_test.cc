/*
 * Tests the colour-blending image view module: the cache file names derived from a blending
 * record, the conversion of script values into a blending specification, overlay blending down to
 * single pixels, masking, cache hits and misses, and the whole path through the bridge.
 * BlendingRecord gives the base record in the script's units, and Source and WriteSource give a
 * 2×2 test picture in memory or as a PNG under the test's home directory. View work runs inside
 * OnMain, and env_.RunUntilIdle drains the queued cache writes before a test looks at files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "modules/ov_color_blending_image_view.h"
#include "modules/ov_color_blending_image_view_manager.h"
#include "modules/ov_color_blending_specification.h"
#include "modules/view_modules_testing.h"
#include "platform/foundation/file.h"

namespace {

using platform::graphics::Color;
using platform::graphics::Image;
using platform::graphics::ImageRef;
using view_modules_testing::Json;
using view_modules_testing::MakeImage;
using view_modules_testing::Pixel;
using Converter = ColorBlendingValueConverter;

// Walks the expected pixels in row order: index i lands at x = i mod width, y = i / width, so for
// width 2 index 3 is (1, 1); each component may be off by 1 for rounding.
void ExpectPixels(const Image& image, const std::vector<Pixel>& expected, const std::string& what) {
  for (size_t i = 0; i < expected.size(); ++i) {
    int x = static_cast<int>(i) % image.pixel_width();
    int y = static_cast<int>(i) / image.pixel_width();
    Pixel actual = image.PixelRGBA(x, y);
    for (size_t c = 0; c < 4; ++c) {
      EXPECT_NEAR(actual[c], expected[i][c], 1) << what << " pixel " << i << " component " << c;
    }
  }
}

// The hash is a 31-multiplier hash over UTF-16 code units in 32-bit signed arithmetic: for "abc",
// 97·31² + 98·31 + 99 = 96354, and the empty text gives 0.
TEST(FileNameHashCodeTest, Table) {
  struct Case {
    std::string text;
    int32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 96354},
      {"polygenelubricants", INT32_MIN},           // wraps past 2,147,483,647 to a negative hash
      {"\xF0\x9F\x98\x80", 31 * 0xD83D + 0xDE00},  // one code point, two UTF-16 units
      {"\xE2\x82\xAC", 0x20AC},
      {"\xFF", 0xFFFD},  // a byte that is no UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(Converter::fileNameHashCode(c.text), c.hash) << c.text;
}

class ColorBlendingTest : public view_modules_testing::ModulesTest {
 protected:
  // A 2×2 source: opaque red, opaque mid grey, half-transparent blue, transparent.
  ImageRef Source() {
    return MakeImage(2, 2,
                     {{255, 0, 0, 255}, {128, 128, 128, 255}, {0, 0, 255, 128}, {0, 0, 0, 0}});
  }

  std::filesystem::path WriteSource(const std::string& name) {
    std::filesystem::path path = home_.path() / name;
    EXPECT_TRUE(platform::foundation::WriteFileAtomically(path, *Source()->EncodePNG()));
    return path;
  }

  // A record in the script's units: hue in degrees and saturation and brightness in percent, which
  // the conversion divides down.
  static Json BlendingRecord(const std::string& source_uri) {
    return {{"source", {{"uri", source_uri}}},
            {"hue", 120},
            {"saturation", 100},
            {"brightness", 100},
            {"alpha", 1},
            {"preLightnessVariant", 0},
            {"postLightnessVariant", 0}};
  }

  // Keeps only the file name; the test below checks the directory part on its own.
  static std::string FileName(const Json& json) {
    return std::filesystem::path(Converter::cachedColorizedImageFilePath(json)).filename().string();
  }
};

// Every value that changes the picture must change the cache file name, and equal values must give
// equal names.
TEST_F(ColorBlendingTest, CacheFileNamesFollowEveryValueThatChangesThePicture) {
  Json base = BlendingRecord("file:///images/a/car.png");
  std::string name = FileName(base);
  // A possibly negative integer, as from the signed hash, followed by ".png".
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(-?[0-9]+\.png)"))) << name;
  EXPECT_EQ(std::filesystem::path(Converter::cachedColorizedImageFilePath(base)).parent_path(),
            Converter::ColorizedImageDirectory());

  struct Case {
    const char* what;
    Json change;
  };
  const Case differ[] = {
      {"a hue fraction", {{"hue", 120.6}}},
      {"an alpha below 1", {{"alpha", 0.5}}},
      {"another alpha below 1", {{"alpha", 0.25}}},
      {"saturation", {{"saturation", 99.5}}},
      {"brightness", {{"brightness", 10}}},
      {"pre-variant", {{"preLightnessVariant", 1}}},
      {"post-variant", {{"postLightnessVariant", 255}}},
      {"a source of the same file name elsewhere",
       {{"source", {{"uri", "file:///images/b/car.png"}}}}},
      {"a mask", {{"maskImage", {{"uri", "file:///images/mask.png"}}}}},
  };
  // The set starts with the base name, so a false insert() means a collision with the base or with
  // an earlier case.
  std::set<std::string> names = {name};
  for (const Case& c : differ) {
    Json changed = base;
    // update() replaces top-level keys, so a "source" case swaps the whole source object rather
    // than merging into it.
    changed.update(c.change);
    EXPECT_TRUE(names.insert(FileName(changed)).second) << c.what;
  }
  // Two masks of the same file name in different places differ as well.
  Json mask_a = base, mask_b = base;
  // Both masks are named mask.png, so the name must depend on the full URI rather than the file
  // name alone.
  mask_a["maskImage"] = {{"uri", "file:///a/mask.png"}};
  mask_b["maskImage"] = {{"uri", "file:///b/mask.png"}};
  EXPECT_NE(FileName(mask_a), FileName(mask_b));

  // The same values give the same name: a null and an absent mask alike, 120 and 120.0 alike.
  Json null_mask = base;
  null_mask["maskImage"] = nullptr;
  Json float_hue = base;
  float_hue["hue"] = 120.0;
  EXPECT_EQ(FileName(null_mask), name);
  EXPECT_EQ(FileName(float_hue), name);
}

// Hue 180 becomes 180 / 360 = 0.5, saturation 50 becomes 50 / 100 = 0.5, brightness 100 becomes 1,
// alpha stays 0.7, 12.9 is cut to 12 and -3 keeps its sign.
TEST_F(ColorBlendingTest, ConversionDividesTheScriptsValues) {
  Json json = BlendingRecord("file:///nowhere/car.png");
  json.update({{"hue", 180},
               {"saturation", 50},
               {"alpha", 0.7},
               {"preLightnessVariant", 12.9},
               {"postLightnessVariant", -3}});
  auto blending = Converter::OVColorBlendingSpecification(json);
  ASSERT_NE(blending, nullptr);
  EXPECT_DOUBLE_EQ(blending->hue, 0.5);
  EXPECT_DOUBLE_EQ(blending->saturation, 0.5);
  EXPECT_DOUBLE_EQ(blending->brightness, 1);
  EXPECT_DOUBLE_EQ(blending->alpha, 0.7);
  EXPECT_EQ(blending->preLightnessVariant, 12);
  EXPECT_EQ(blending->postLightnessVariant, -3);
  // The source URI names no file, so there is no source image, and no maskImage key means no mask.
  EXPECT_EQ(blending->sourceImage, nullptr) << "no such file";
  EXPECT_EQ(blending->maskImage, nullptr);
  EXPECT_EQ(blending->cachedFilePath, Converter::cachedColorizedImageFilePath(json));
  // A record that is not an object, whether an array or null, gives no specification.
  EXPECT_EQ(Converter::OVColorBlendingSpecification(Json::array()), nullptr);
  EXPECT_EQ(Converter::OVColorBlendingSpecification(nullptr), nullptr);
}

TEST_F(ColorBlendingTest, GoldenOverlayBlend) {
  // Hue 120 of 360 at full saturation and brightness: pure green, the colour the record's defaults
  // produce.
  const Color green = Color::FromHSBA(120.0 / 360, 1, 1, 1);
  struct Case {
    int64_t pre;
    int64_t post;
    std::vector<Pixel> expected;
  };
  const Case cases[] = {
      // Overlay: a light backdrop screens, a dark one multiplies; the cut-out keeps each alpha.
      {0, 0, {{255, 0, 0, 255}, {1, 255, 1, 255}, {0, 127, 128, 128}, {0, 0, 0, 0}}},
      // Opaque white after the colouring: white in the image's own shape.
      {0, 255, {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 128}, {0, 0, 0, 0}}},
      // Half white before: lighter backdrops, so the overlay screens everywhere.
      {128, 0, {{255, 255, 1, 255}, {129, 255, 129, 255}, {64, 255, 192, 128}, {0, 0, 0, 0}}},
  };
  OnMain([&] {
    OVColorBlendingImageView view;
    for (const Case& c : cases) {
      // Source() builds a fresh picture on each call, so no case sees another case's output.
      ImageRef blended = view.overlayBlendedImageForImage(Source(), green, c.pre, c.post);
      ASSERT_NE(blended, nullptr);
      EXPECT_EQ(blended->pixel_width(), 2);
      ExpectPixels(*blended, c.expected,
                   "pre " + std::to_string(c.pre) + " post " + std::to_string(c.post));
    }
  });
}

// A source made at scale 2 is 2 pixels, 1 point, wide; blended at screen scale 3 it must come out
// 3 pixels wide at scale 3.
TEST_F(ColorBlendingTest, BlendsAtTheScreenScaleAndClampsTheColour) {
  SetScreenScale(3);
  OnMain([&] {
    OVColorBlendingImageView view;
    ImageRef blended = view.overlayBlendedImageForImage(Source()->WithScale(2), {0, 1, 0, 1}, 0, 0);
    EXPECT_EQ(blended->scale(), 3);
    EXPECT_EQ(blended->pixel_width(), 3);  // 1 point at scale 3
  });
  // Back to scale 1, so the later blends keep the source's pixel size.
  SetScreenScale(1);
  // Hue 720 and saturation 150 are clamped to 1 and 1: red, as hue 0 and saturation 100 give.
  auto shown = [&](Json values) {
    Json json = BlendingRecord("file://" + WriteSource("car.png").string());
    json.update(values);
    ImageRef image;
    OnMain([&] {
      OVColorBlendingImageView view;
      view.setBlendingSpecification(Converter::OVColorBlendingSpecification(json));
      image = view.image();
    });
    return image;
  };
  ImageRef clamped = shown({{"hue", 720}, {"saturation", 150}});
  ImageRef red = shown({{"hue", 0}, {"saturation", 100}, {"alpha", 0.999}});
  ASSERT_NE(clamped, nullptr);
  ASSERT_NE(red, nullptr);
  // Compares all four pixels in row order; i % 2 is x and i / 2 is y.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(clamped->PixelRGBA(i % 2, i / 2), red->PixelRGBA(i % 2, i / 2)) << i;
  }
}

// Masking must give the same result whether the mask arrives grey or as RGBA: the black mask pixel
// keeps the source opaque and the white one makes it transparent.
TEST_F(ColorBlendingTest, AMaskThatIsNotGreyIsMadeGreyFirst) {
  ImageRef source = MakeImage(2, 1, {{255, 0, 0, 255}, {255, 0, 0, 255}}, 2);
  struct Case {
    const char* what;
    ImageRef mask;
  };
  ImageRef rgba = MakeImage(2, 1, {{0, 0, 0, 255}, {255, 255, 255, 255}});
  const Case cases[] = {{"grey", rgba->ToGrey()}, {"rgba", rgba}};
  OnMain([&] {
    OVColorBlendingImageView view;
    for (const Case& c : cases) {
      ImageRef masked = view.maskedImageForOriginalImage(source, c.mask);
      ASSERT_NE(masked, nullptr) << c.what;
      // The masked result is expected at scale 1 although the source was made with a different
      // last argument.
      EXPECT_EQ(masked->scale(), 1) << c.what;
      EXPECT_EQ(masked->PixelRGBA(0, 0)[3], 255) << c.what;
      EXPECT_EQ(masked->PixelRGBA(1, 0)[3], 0) << c.what;
    }
  });
}

// The source URI names no file, so the view can show only the cached file; its pixel 9, 8, 7
// proves that the file was read.
TEST_F(ColorBlendingTest, ACacheHitShowsTheFileEvenWithoutTheSource) {
  Json json = BlendingRecord("file:///no/such/car.png");
  std::filesystem::path cached = Converter::cachedColorizedImageFilePath(json);
  ASSERT_TRUE(platform::foundation::EnsureDirectory(cached.parent_path()));
  ImageRef picture = MakeImage(1, 1, {{9, 8, 7, 255}});
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(cached, *picture->EncodePNG()));
  OnMain([&] {
    OVColorBlendingImageView view;
    view.setBlendingSpecification(Converter::OVColorBlendingSpecification(json));
    ASSERT_NE(view.image(), nullptr);
    EXPECT_EQ(view.image()->PixelRGBA(0, 0), (Pixel{9, 8, 7, 255}));
  });
}

// The cache file cannot be decoded, so the view blends from the real source: opaque red stays red
// under green, as in the first golden case.
TEST_F(ColorBlendingTest, AnUndecodableCacheFileIsReplacedByANewBlend) {
  Json json = BlendingRecord("file://" + WriteSource("car.png").string());
  std::filesystem::path cached = Converter::cachedColorizedImageFilePath(json);
  ASSERT_TRUE(platform::foundation::EnsureDirectory(cached.parent_path()));
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(cached, "not a png"));
  OnMain([&] {
    OVColorBlendingImageView view;
    view.setBlendingSpecification(Converter::OVColorBlendingSpecification(json));
    ASSERT_NE(view.image(), nullptr);
    EXPECT_EQ(view.image()->PixelRGBA(0, 0), (Pixel{255, 0, 0, 255}));
  });
  env_.RunUntilIdle();  // the "ImageCachingThread" write
  // After the queued write, the cache file decodes, and its grey pixel holds the blended green of
  // the first golden case.
  ImageRef rewritten = Image::FromFile(cached);
  ASSERT_NE(rewritten, nullptr);
  EXPECT_EQ(rewritten->PixelRGBA(1, 0), (Pixel{1, 255, 1, 255}));
}

// With neither a source nor a cache file, the view keeps the image it had, also after the
// specification is cleared, and no cache file appears once the queues are drained.
TEST_F(ColorBlendingTest, NoSourceAndNoCacheKeepsTheImageAndWritesNothing) {
  Json json = BlendingRecord("file:///no/such/car.png");
  ImageRef before = MakeImage(1, 1, {{1, 2, 3, 255}});
  OnMain([&] {
    OVColorBlendingImageView view;
    view.SetImage(before);
    view.setBlendingSpecification(Converter::OVColorBlendingSpecification(json));
    EXPECT_EQ(view.image(), before);
    view.setBlendingSpecification(nullptr);
    EXPECT_EQ(view.image(), before);
  });
  env_.RunUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(Converter::cachedColorizedImageFilePath(json)));
}

// Through the bridge, as the script sets the props: the first view blends and writes the file
// once; a second view with the same blending values shows the file and writes nothing.
TEST_F(ColorBlendingTest, SettingThePropWritesTheCacheFileOnce) {
  // Registers the manager under the name by which the script's UIManager calls look up the
  // component.
  StartBridge([](platform::bridge::ModuleRegistry& registry) {
    registry.Add<OVColorBlendingImageViewManager>("OVColorBlendingImageViewManager");
  });
  Json json = BlendingRecord("file://" + WriteSource("car.png").string());
  std::filesystem::path cached = Converter::cachedColorizedImageFilePath(json);

  // Creates the view with both props as the script does; the answer is the view's integer tag,
  // used below with ViewForTag.
  auto first = Call(
      "UIManager", "createView",
      {"OVColorBlendingImageView", {{"resizeMode", "contain"}, {"blendingSpecification", json}}});
  ASSERT_TRUE(first && first->is_number_integer());
  // Records the file's inode after the first view, so a later rewrite through a new file would
  // show as a different inode.
  struct stat written {};
  ASSERT_EQ(stat(cached.c_str(), &written), 0) << "written by the first view";
  auto second = Call("UIManager", "createView",
                     {"OVColorBlendingImageView", {{"blendingSpecification", json}}});
  ASSERT_TRUE(second);
  struct stat after {};
  ASSERT_EQ(stat(cached.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino) << "an atomic rewrite would give a new file";

  OnMain([&] {
    auto view = std::dynamic_pointer_cast<OVColorBlendingImageView>(bridge_->ViewForTag(*first));
    ASSERT_NE(view, nullptr);
    // The "contain" resize mode must come out as aspect-fit content.
    EXPECT_EQ(view->content_mode(), platform::ui::ContentMode::kScaleAspectFit);
    auto again = std::dynamic_pointer_cast<OVColorBlendingImageView>(bridge_->ViewForTag(*second));
    ASSERT_NE(again->image(), nullptr);
    EXPECT_EQ(again->image()->PixelRGBA(1, 0), view->image()->PixelRGBA(1, 0));
  });
  // The manager must describe exactly these two props, each of type "any".
  EXPECT_EQ(bridge_->Describe()["components"]["OVColorBlendingImageView"]["props"],
            Json({{"blendingSpecification", "any"}, {"resizeMode", "any"}}));
}

}  // namespace
