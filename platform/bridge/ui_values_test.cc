#include "platform/bridge/ui_values.h"

#include <gtest/gtest.h>

#include "platform/application/bundle.h"
#include "platform/bridge/image_loader.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/graphics_testing.h"

namespace platform::bridge {
namespace {

TEST(UiValuesTest, ContentModes) {
  struct Case {
    Json value;
    ui::ContentMode mode;
  };
  const Case cases[] = {
      {"cover", ui::ContentMode::kScaleAspectFill},
      {"contain", ui::ContentMode::kScaleAspectFit},
      {"stretch", ui::ContentMode::kScaleToFill},
      {"center", ui::ContentMode::kCenter},
      {4, ui::ContentMode::kCenter},
      {nullptr, ui::ContentMode::kScaleAspectFill},
      {"Cover", ui::ContentMode::kScaleAspectFill},
      {13, ui::ContentMode::kScaleAspectFill},
      {1.5, ui::ContentMode::kScaleAspectFill},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentModeFromScript(c.value), c.mode) << c.value.dump();
}

TEST(UiValuesTest, EnumerationsLogTheNameAndTheNamesAllowed) {
  foundation::LogCapture log;
  const EnumTable table = {{"standard", 0}, {"satellite", 1}, {"hybrid", 2}};
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, "hybrid"), 2);
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, nullptr), 0);
  EXPECT_FALSE(log.Contains("Invalid"));
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, "terrain"), 0);
  EXPECT_TRUE(
      log.Contains("Invalid MKMapType 'terrain'. should be one of: (hybrid, satellite, standard)"));
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, 1), 0) << "names only";
}

TEST(UiValuesTest, Colours) {
  using graphics::Color;
  struct Case {
    Json value;
    std::optional<Color> color;
  };
  const Case cases[] = {
      {"#ff0000", Color{1, 0, 0, 1}},
      {"#0f08", Color{0, 1, 0, 0x88 / 255.0}},
      {"#00000080", Color{0, 0, 0, 0x80 / 255.0}},
      {"rgba(0, 0, 255, 0.5)", Color{0, 0, 1, 0.5}},
      {"rgb(255,255,255)", Color{1, 1, 1, 1}},
      {"transparent", Color{0, 0, 0, 0}},
      {4278190335.0, Color{0, 0, 1, 1}},  // 0xFF0000FF
      {nullptr, std::nullopt},
      {"#ggg", std::nullopt},
      {"#12345", std::nullopt},
      {"red", std::nullopt},
      {-1, std::nullopt},
      {Json::array({1, 0, 0}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorFromScript(c.value), c.color) << c.value.dump();
}

TEST(UiValuesTest, ImageSources) {
  foundation::TempDirectory dir;
  std::string png =
      *graphics::MakeImage(2, 2, std::vector<graphics::Pixel>(4, {1, 2, 3, 255}))->EncodePNG();
  ASSERT_TRUE(foundation::WriteFileAtomically(dir.path() / "car body@2x.png", png));
  ASSERT_TRUE(foundation::WriteFileAtomically(dir.path() / "wheel.png", png));
  application::ScopedMainBundle bundle(dir.path());
  const std::string escaped = "file://" + dir.path().string() + "/car%20body@2x.png";
  struct Case {
    Json source;
    double scale;  // 0: no image
  };
  const Case cases[] = {
      {{{"uri", escaped}}, 2},
      {{{"uri", escaped}, {"scale", 3}}, 3},
      {escaped, 2},
      {{{"uri", dir.path().string() + "/wheel.png"}}, 1},
      {{{"uri", "wheel"}}, 1},
      {{{"uri", "car body"}}, 2},
      {{{"uri", "https://example.com/car.png"}}, 0},
      {{{"uri", "data:image/png;base64,AAAA"}}, 0},
      {{{"uri", "file://" + dir.path().string() + "/car%2"}}, 0},
      {{{"uri", "../wheel.png"}}, 0},
      {{{"uri", ""}}, 0},
      {Json::object(), 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    graphics::ImageRef image = ImageFromSource(c.source);
    if (c.scale == 0) {
      EXPECT_EQ(image, nullptr) << c.source.dump();
    } else {
      ASSERT_NE(image, nullptr) << c.source.dump();
      EXPECT_EQ(image->scale(), c.scale) << c.source.dump();
    }
  }
}

// Loads run off the caller's thread and report once; a cancelled load reports nothing.
TEST(UiValuesTest, ImageLoaderReportsOnceUnlessCancelled) {
  dispatch::ManualTimeEnvironment env;
  foundation::TempDirectory dir;
  std::string png = *graphics::MakeImage(1, 1, {{9, 9, 9, 255}})->EncodePNG();
  ASSERT_TRUE(foundation::WriteFileAtomically(dir.path() / "pin.png", png));
  const std::string file = dir.path().string() + "/pin.png";
  ImageLoader loader;
  std::vector<std::string> reports;
  auto record = [&reports](const std::string& name) {
    return [&reports, name](graphics::ImageRef image, std::optional<std::string> error) {
      reports.push_back(name + (image ? " image" : " none") + (error ? " error" : ""));
    };
  };
  loader.LoadImage(file, record("found"));
  loader.LoadImage(dir.path().string() + "/missing.png", record("missing"));
  ImageLoader::Cancel cancel = loader.LoadImage(file, record("cancelled"));
  EXPECT_TRUE(reports.empty());  // nothing reports on the caller's thread
  cancel();
  env.RunUntilIdle();
  cancel();  // after the fact: nothing
  EXPECT_EQ(reports, (std::vector<std::string>{"found image", "missing none error"}));
}

}  // namespace
}  // namespace platform::bridge
