/*
 * Checks the script-value conversions case by case. Content modes and enumerations are checked
 * with their fallbacks and error text, and colours across every accepted notation and many refused
 * ones. Image sources and file-name scales are checked against real PNG files written to a
 * temporary directory. The last test drives ImageLoader under manual time: each load must report
 * once and off the caller's thread, and a cancel must report at once and leave no completion
 * outstanding.
 */
#include "platform/bridge/ui_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/application/bundle.h"
#include "platform/bridge/image_loader.h"
#include "platform/dispatch/completion.h"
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
  // The dumped value names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(ContentModeFromScript(c.value), c.mode) << c.value.dump();
}

TEST(UiValuesTest, EnumerationsLogTheNameAndTheNamesAllowed) {
  foundation::LogCapture log;
  const EnumTable table = {{"standard", 0}, {"satellite", 1}, {"hybrid", 2}};
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, "hybrid"), 2);
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, nullptr), 0);
  EXPECT_FALSE(log.Contains("Invalid"));
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, "terrain"), 0);
  // The names appear sorted, not in the table's order.
  EXPECT_TRUE(
      log.Contains("Invalid MKMapType 'terrain'. should be one of: (hybrid, satellite, standard)"));
  // 1 is a value in the table, yet only names are looked up, so it falls back to 0.
  EXPECT_EQ(EnumFromScript("MKMapType", table, 0, 1), 0) << "names only";
}

TEST(UiValuesTest, Colours) {
  using graphics::Color;
  struct Case {
    Json value;
    std::optional<Color> color;
  };
  // Expected parts are on a 0..1 scale. The hex cases cover short-form doubling and default
  // opacity; the functional ones cover spacing, parentheses, commas and number shapes. "rgba("
  // plus 51 spaces plus "0,0,0,1)" is exactly 64 bytes and is accepted, while one more space is
  // refused.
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
      {"rgb( 51 ,\t102, .5 )", Color{0.2, 0.4, 0.5 / 255, 1}},
      {"rgba(0,0,0,1.0)", Color{0, 0, 0, 1}},
      {"rgb(1.,2,3)", std::nullopt},
      {"rgb(1..2,0,0)", std::nullopt},
      {"rgb(-1,0,0)", std::nullopt},
      {"rgb(,0,0)", std::nullopt},
      {"rgb(0,0,0,0)", std::nullopt},
      {"rgba(0,0,0)", std::nullopt},
      {"rgb(0,0,0", std::nullopt},
      {"rgb(0,0,0))", std::nullopt},
      {"rgb(0,0,0) ", std::nullopt},
      {"RGB(0,0,0)", std::nullopt},
      // Past the length a colour can have: refused without reading it.
      {"rgb(1,1," + std::string(30000, '1') + ")", std::nullopt},
      {"rgba(" + std::string(kMaxColorTextBytes - 13, ' ') + "0,0,0,1)", Color{0, 0, 0, 1}},
      {"rgba(" + std::string(kMaxColorTextBytes - 12, ' ') + "0,0,0,1)", std::nullopt},
      {"#" + std::string(100000, 'f'), std::nullopt},
  };
  for (const Case& c : cases) {
    // Dumps are cut to 80 characters so that the very long cases stay readable.
    EXPECT_EQ(ColorFromScript(c.value), c.color) << c.value.dump().substr(0, 80);
  }
}

TEST(UiValuesTest, ImageSources) {
  foundation::TempDirectory dir;
  std::string png =
      *graphics::MakeImage(2, 2, std::vector<graphics::Pixel>(4, {1, 2, 3, 255}))->EncodePNG();
  // The space in "car body" is what the escaped uri's "%20" must decode to.
  ASSERT_TRUE(foundation::WriteFileAtomically(dir.path() / "car body@2x.png", png));
  ASSERT_TRUE(foundation::WriteFileAtomically(dir.path() / "wheel.png", png));
  // With the main bundle at the temporary directory, bare names such as "wheel" and "car body" are
  // looked up there.
  application::ScopedMainBundle bundle(dir.path());
  const std::string escaped = "file://" + dir.path().string() + "/car%20body@2x.png";
  struct Case {
    Json source;
    double scale;  // 0: no image
  };
  // The three over-long cases, of about 30000 and 60000 bytes, are past kMaxImageUriBytes (12292),
  // so they are refused at the uri check.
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
      // Scales past the sensible range are not used: the file's own applies.
      {{{"uri", escaped}, {"scale", 1e300}}, 2},
      {{{"uri", escaped}, {"scale", 1e-300}}, 2},
      {{{"uri", escaped}, {"scale", 0.01}}, 0.01},
      {{{"uri", escaped}, {"scale", 100}}, 100},
      {{{"uri", dir.path().string() + "/wheel.png"}, {"scale", -2}}, 1},
      // Too long to be a path or a name: refused before anything reads it.
      {"/" + std::string(30000, 'a'), 0},
      {"file:///" + std::string(60000, 'a'), 0},
      {std::string(30000, 'a'), 0},
      // Only regular files are read: no endless device, no FIFO that waits for a writer.
      {"/dev/zero", 0},
      {"file:///dev/zero", 0},
      {(dir.path() / "fifo.png").string(), 0},
  };
  // The FIFO is made after the cases are listed but before any load, so its case meets a real
  // FIFO.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
  for (const Case& c : cases) {
    const std::string shown = c.source.dump().substr(0, 120);
    graphics::ImageRef image = ImageFromSource(c.source);
    // A scale of 0 in a case means that no image is expected.
    if (c.scale == 0) {
      EXPECT_EQ(image, nullptr) << shown;
    } else {
      ASSERT_NE(image, nullptr) << shown;
      EXPECT_EQ(image->scale(), c.scale) << shown;
    }
  }
}

// "<name>@<n>x" gives scale n whether or not an extension follows; other names scale 1.
TEST(UiValuesTest, ScaleInTheFileName) {
  foundation::TempDirectory dir;
  std::string png = *graphics::MakeImage(1, 1, {{1, 2, 3, 255}})->EncodePNG();
  struct Case {
    const char* name;
    double scale;
  };
  const Case cases[] = {
      {"a@2x.png", 2}, {"a@3x", 3},        {"a.b@2x", 2},       {"a@2x.", 2},
      {"a@0x.png", 1}, {"a@2x.tar.gz", 1}, {"a@10x.png", 1},    {"@2x.png", 2},
      {"a@2.png", 1},  {"a@2xpng", 1},     {"a.png@3x.jpg", 3}, {"x", 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(foundation::WriteFileAtomically(dir.path() / c.name, png)) << c.name;
    // Loading by absolute path with no "scale" lets the file name's suffix decide the scale.
    graphics::ImageRef image = ImageFromSource((dir.path() / c.name).string());
    ASSERT_NE(image, nullptr) << c.name;
    EXPECT_EQ(image->scale(), c.scale) << c.name;
  }
}

// Loads run off the caller's thread and report exactly once; a cancelled load reports that it
// was cancelled, before the cancel returns, and nothing after.
TEST(UiValuesTest, ImageLoaderReportsEachLoadOnce) {
  // The test expects no load to report until env.RunUntilIdle runs the queued work.
  dispatch::ManualTimeEnvironment env;
  // Counted before any load, so the final check sees only completions that this test left
  // unsettled.
  const size_t completions_at_start = dispatch::OutstandingCompletions();
  foundation::TempDirectory dir;
  std::string png = *graphics::MakeImage(1, 1, {{9, 9, 9, 255}})->EncodePNG();
  ASSERT_TRUE(foundation::WriteFileAtomically(dir.path() / "pin.png", png));
  const std::string file = dir.path().string() + "/pin.png";
  ImageLoader loader;
  std::vector<std::string> reports;
  auto record = [&reports](const std::string& name) {
    return [&reports, name](foundation::Result<graphics::ImageRef> image) {
      // An image gives " image", a null image " null", and an error its code and message.
      reports.push_back(name + (image ? (*image ? " image" : " null")
                                      : " error " + std::to_string(image.error().code) + " " +
                                            image.error().message));
    };
  };
  loader.LoadImage(file, record("found"));
  loader.LoadImage(dir.path().string() + "/missing.png", record("missing"));
  ImageLoader::Cancel cancel = loader.LoadImage(file, record("cancelled"));
  EXPECT_TRUE(reports.empty());  // nothing reports on the caller's thread
  // The cancel reports at once with its error, ahead of the two loads still queued.
  cancel();
  EXPECT_EQ(reports, (std::vector<std::string>{"cancelled error 2 the image load was cancelled"}));
  env.RunUntilIdle();
  // A second cancel, after the load has settled, must add no report.
  cancel();  // after the fact: nothing
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "cancelled error 2 the image load was cancelled", "found image",
                         "missing error 1 no image could be loaded from the image source"}));
  EXPECT_EQ(dispatch::OutstandingCompletions(), completions_at_start);
}

}  // namespace
}  // namespace platform::bridge
