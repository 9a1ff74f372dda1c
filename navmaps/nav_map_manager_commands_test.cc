#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "navmaps/nav_map_marker_test_support.h"
#include "navmaps/nav_map_polygon.h"
#include "navmaps/nav_map_polyline.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/file.h"
#include "platform/mapkit/geometry.h"

namespace {

using nav_map_testing::Json;
using nav_map_testing::SolidImage;
namespace mapkit = platform::mapkit;
using std::chrono::milliseconds;

Json CoordinateJson(double latitude, double longitude) {
  return {{"latitude", latitude}, {"longitude", longitude}};
}

class NAVMapCommandsTest : public nav_map_testing::MapScriptTest {
 protected:
  // A marker at the coordinate; with `image` it shows that image at its size.
  int64_t AddMarker(int64_t map, const std::string& identifier, double latitude, double longitude,
                    platform::graphics::ImageRef image = nullptr) {
    Json props = {{"identifier", identifier}, {"coordinate", CoordinateJson(latitude, longitude)}};
    if (image) {
      props["image"] = identifier;
      props["size"] = {{"width", image->size().width}, {"height", image->size().height}};
    }
    size_t load = loader_->loads().size();
    int64_t marker = Create("NAVMapMarker", props);
    if (image) {
      SetFrame(marker, 0, 0, image->size().width, image->size().height);
      loader_->Finish(load, image);
    }
    Insert(map, marker, static_cast<int64_t>(markers_++));
    return marker;
  }
  mapkit::CoordinateRegion RegionOf(int64_t map) {
    mapkit::CoordinateRegion region;
    OnMain([&] { region = ViewFor<NAVMap>(map)->region(); });
    return region;
  }

  size_t markers_ = 0;
};

// The fit: a rectangle wider than tall takes the platform's fit (no padding), otherwise the
// rectangle is shown inside the map's padding; one marker is centred at the smallest fit; no
// marker changes nothing.
TEST_F(NAVMapCommandsTest, FitToElementsTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> coordinates;
    enum { kPlatformFit, kPaddedRect, kUnchanged } expect;
  };
  const Case cases[] = {
      {"wide", {{0, -1}, {0.2, 1}}, Case::kPlatformFit},
      {"tall", {{-1, 0}, {1, 0.2}}, Case::kPaddedRect},
      {"one", {{0.5, 0.5}}, Case::kPaddedRect},
      {"none", {}, Case::kUnchanged},
  };
  const platform::ui::EdgeInsets padding{30, 10, 20, 40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t map = MakeMap();
    std::vector<std::shared_ptr<mapkit::Annotation>> annotations;
    mapkit::MapRect rect = mapkit::MapRectNull();
    for (const auto& [latitude, longitude] : c.coordinates) {
      AddMarker(map, "m", latitude, longitude);
      annotations.push_back(
          std::make_shared<mapkit::PointAnnotation>(mapkit::Coordinate{latitude, longitude}));
      rect = mapkit::MapRectUnion(rect,
                                  {mapkit::MapPointForCoordinate({latitude, longitude}), {0, 0}});
    }
    mapkit::CoordinateRegion before = RegionOf(map);
    // What the map would show: the oracle is a plain map view of the same size.
    mapkit::CoordinateRegion expected = before;
    OnMain([&] {
      ViewFor<NAVMap>(map)->setMapPadding(padding);
      auto oracle = std::make_shared<mapkit::MapView>(platform::graphics::MakeRect(0, 0, 300, 300));
      oracle->SetRegion(before, false);
      if (c.expect == Case::kPlatformFit) oracle->ShowAnnotations(annotations, false);
      if (c.expect == Case::kPaddedRect) oracle->SetVisibleMapRect(rect, padding, false);
      expected = oracle->region();
    });
    Call("NAVMapManager", "fitToElements", {map, false});
    mapkit::CoordinateRegion after = RegionOf(map);
    EXPECT_NEAR(after.center.latitude, expected.center.latitude, 1e-9);
    EXPECT_NEAR(after.center.longitude, expected.center.longitude, 1e-9);
    EXPECT_NEAR(after.span.latitude_delta, expected.span.latitude_delta, 1e-9);
    EXPECT_NEAR(after.span.longitude_delta, expected.span.longitude_delta, 1e-9);
    if (c.expect == Case::kUnchanged) {
      EXPECT_EQ(after.span, before.span);
    } else if (c.coordinates.size() == 1) {
      EXPECT_NEAR(after.center.longitude, 0.5, 0.01);
      EXPECT_LT(after.span.longitude_delta, 0.01);
    }
    markers_ = 0;
  }
}

// Only markers named in the list count; a list that names none changes nothing.
TEST_F(NAVMapCommandsTest, FitToSuppliedMarkers) {
  int64_t map = MakeMap();
  AddMarker(map, "a", 10, 10);
  AddMarker(map, "b", 10, 12);
  AddMarker(map, "far", -40, -100);
  Call("NAVMapManager", "fitToSuppliedMarkers", {map, {"a", "b", 7}, false});
  mapkit::CoordinateRegion region = RegionOf(map);
  EXPECT_NEAR(region.center.longitude, 11, 1e-6);
  EXPECT_LT(region.span.longitude_delta, 3);
  Call("NAVMapManager", "fitToSuppliedMarkers", {map, {"nobody"}, false});
  EXPECT_EQ(RegionOf(map).span, region.span);
}

// The camera animations last the given milliseconds; the coordinate one keeps the span.
TEST_F(NAVMapCommandsTest, AnimationsLastTheirDuration) {
  int64_t map = MakeMap();
  mapkit::CoordinateSpan span = RegionOf(map).span;
  Call("NAVMapManager", "animateToCoordinate", {map, CoordinateJson(0.5, 0.25), 500});
  auto changing = [&] {
    bool result = false;
    OnMain([&] { result = ViewFor<NAVMap>(map)->region_changing(); });
    return result;
  };
  EXPECT_TRUE(changing());
  env_.FastForwardBy(milliseconds(499));
  EXPECT_TRUE(changing());
  env_.FastForwardBy(milliseconds(1));
  EXPECT_FALSE(changing());
  mapkit::CoordinateRegion region = RegionOf(map);
  EXPECT_EQ(region.center.latitude, 0.5);
  EXPECT_EQ(region.center.longitude, 0.25);
  EXPECT_EQ(region.span, span);

  Call("NAVMapManager", "animateToRegion",
       {map,
        {{"latitude", 3}, {"longitude", 4}, {"latitudeDelta", 0.5}, {"longitudeDelta", 0.6}},
        250});
  env_.FastForwardBy(milliseconds(249));
  EXPECT_TRUE(changing());
  env_.FastForwardBy(milliseconds(1));
  EXPECT_FALSE(changing());
  EXPECT_EQ(RegionOf(map).span, (mapkit::CoordinateSpan{0.5, 0.6}));
}

// A duration that is negative, not a number or longer than an hour moves nothing and is logged
// with the limit and the refused value as given (never rounded to look like the limit); an hour
// is still taken.
TEST_F(NAVMapCommandsTest, CameraDurationsOutsideTheirBoundAreRefused) {
  int64_t map = MakeMap();
  const mapkit::CoordinateRegion before = RegionOf(map);
  const Json target = {
      {"latitude", 0.5}, {"longitude", 0.5}, {"latitudeDelta", 1}, {"longitudeDelta", 1}};
  struct Case {
    double duration;
    const char* shown;
  };
  const Case kCases[] = {
      {9223372036000.0, "9223372036000"},
      {9.3e15, "9.3e+15"},
      {1e300, "1e+300"},
      {3'600'001.0, "3600001"},
      {3'600'000.5, "3600000.5"},
      {-1.0, "-1"},
      {-0.25, "-0.25"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    platform::foundation::LogCapture log;
    Call("NAVMapManager", "animateToRegion", {map, target, c.duration});
    Call("NAVMapManager", "animateToCoordinate", {map, CoordinateJson(0.5, 0.5), c.duration});
    EXPECT_EQ(RegionOf(map).center.latitude, before.center.latitude);
    EXPECT_EQ(RegionOf(map).center.longitude, before.center.longitude);
    const std::vector<std::string> lines = log.Lines();
    for (const char* command : {"animateToRegion", "animateToCoordinate"}) {
      const std::string line = std::string("[bridge] error: ") + command +
                               ": the duration must be from 0 to 3600000 milliseconds, not " +
                               c.shown;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
  }
  Call("NAVMapManager", "animateToCoordinate", {map, CoordinateJson(0.5, 0.5), 3'600'000});
  EXPECT_EQ(RegionOf(map).center.latitude, 0.5);
  env_.FastForwardBy(std::chrono::hours(1));
  bool changing = true;
  OnMain([&] { changing = ViewFor<NAVMap>(map)->region_changing(); });
  EXPECT_FALSE(changing);
}

// The host lays a map out when its frame changes: the legal label moves by its insets.
TEST_F(NAVMapCommandsTest, ANewFrameLaysTheMapOut) {
  int64_t map = Create("NAVMap", {{"legalLabelInsets", {{"left", 10}, {"bottom", 20}}}});
  SetFrame(map, 0, 0, 300, 300);
  OnMain([&] {
    std::shared_ptr<platform::ui::View> label;
    for (const auto& subview : ViewFor<NAVMap>(map)->subviews()) {
      if (subview->ClassName() == "MKAttributionLabel") label = subview;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->frame().origin, (platform::graphics::Point{10, 280}));
  });
}

class NAVMapSnapshotTest : public NAVMapCommandsTest {
 protected:
  // The snapshot's answer lines once the worker has run.
  std::vector<std::string> Snapshot(int64_t map, const Json& width, const Json& height,
                                    const Json& region) {
    auto call = harness_->Invoke("NAVMapManager", "takeSnapshot", {map, width, height, region});
    EXPECT_TRUE(call.accepted.ok()) << call.accepted.error().message;
    env_.RunUntilIdle();
    return call.answers->Take();
  }
  static Json Region() {
    return {{"latitude", 0}, {"longitude", 0}, {"latitudeDelta", 2}, {"longitudeDelta", 2}};
  }
  // The 200 × 100 point picture of Region(), read back from its file; null when it failed.
  platform::graphics::ImageRef Picture(int64_t map) {
    std::vector<std::string> answers = Snapshot(map, 200, 100, Region());
    if (answers.size() != 1) return nullptr;
    Json args = Json::parse(answers[0].substr(answers[0].find(' ') + 1));
    EXPECT_EQ(args.size(), 2u) << answers[0].substr(0, 200);
    if (args.size() != 2) return nullptr;
    std::optional<std::string> file =
        platform::foundation::ReadFile(args[1]["uri"].get<std::string>());
    return file ? platform::graphics::Image::Decode(*file) : nullptr;
  }
  // The picture's pixel at (x, y) points.
  static std::array<uint8_t, 4> PixelAt(const platform::graphics::Image& picture, double x,
                                        double y) {
    const double scale = picture.pixel_width() / 200.0;
    return picture.PixelRGBA(static_cast<int>(x * scale), static_cast<int>(y * scale));
  }
};

// The picture: the region's base map with each marker's image where its coordinate falls, the
// pin for a marker without image, nothing for a marker outside; "data" is the file's bytes.
TEST_F(NAVMapSnapshotTest, DrawsTheMarkersOfTheRegion) {
  int64_t map = MakeMap();
  AddMarker(map, "red", 0.5, 0.5, SolidImage(10, {255, 0, 0, 255}));
  AddMarker(map, "pin", -0.5, -0.5);  // after an image marker: still the pin
  AddMarker(map, "outside", 0, 1.04, SolidImage(20, {0, 255, 0, 255}));
  // The map shows another region: the snapshot's is the script's.
  Update(map,
         {{"region",
           {{"latitude", 30}, {"longitude", 30}, {"latitudeDelta", 1}, {"longitudeDelta", 1}}}});

  std::vector<std::string> answers = Snapshot(map, 200, 100, Region());
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].rfind("callback ", 0), 0u) << answers[0];
  Json args = Json::parse(answers[0].substr(9));
  ASSERT_EQ(args.size(), 2u) << args.dump().substr(0, 200);
  EXPECT_TRUE(args[0].is_null());
  std::string uri = args[1]["uri"];
  EXPECT_TRUE(std::regex_match(
      uri, std::regex(home_.path().string() + R"(/Documents/snapshot-\d+\.\d{20}\.png)")))
      << uri;
  std::optional<std::string> file = platform::foundation::ReadFile(uri);
  ASSERT_TRUE(file);
  EXPECT_EQ(platform::foundation::Base64Decode(args[1]["data"].get<std::string>()), *file);

  auto picture = platform::graphics::Image::Decode(*file);
  ASSERT_NE(picture, nullptr);
  const double scale = picture->pixel_width() / 200.0;
  EXPECT_EQ(picture->pixel_height(), static_cast<int>(100 * scale));
  auto pixel = [&](double x, double y) {
    return picture->PixelRGBA(static_cast<int>(x * scale), static_cast<int>(y * scale));
  };
  // Longitude 0.5 of ±1 across 200 points: x 150. Latitude 0.5 of ±1 over 100 points: y ~25.
  EXPECT_EQ(pixel(150, 25), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(146, 21), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  // The pin's head stands above its point (50, 75), its needle's tip on it.
  auto pin = platform::mapkit::PinAnnotationView::DefaultTintColor();
  auto head = pixel(50, 75 - 35);
  EXPECT_NEAR(head[0], pin.red * 255, 1);
  EXPECT_NEAR(head[1], pin.green * 255, 1);
  // The marker just outside the image is not drawn, though its image would reach in.
  auto land = platform::mapkit::MapSnapshotter::LandColor();
  auto edge = pixel(196, 45);
  EXPECT_NEAR(edge[1], land.green * 255, 1);
  EXPECT_NE(edge, (std::array<uint8_t, 4>{0, 255, 0, 255}));
}

// Each failure calls back once, with an error as the only argument.
TEST_F(NAVMapSnapshotTest, FailuresCallBackOnceWithAnError) {
  int64_t map = MakeMap();
  int64_t marker = AddMarker(map, "m", 0, 0);
  struct Case {
    const char* name;
    int64_t tag;  // 0: the map
    Json width;
    Json height;
    Json region;
  };
  const Case cases[] = {
      {"no view", 999, 100, 100, Region()},
      {"not a map", marker, 100, 100, Region()},
      {"zero width", 0, 0, 100, Region()},
      {"negative height", 0, 100, -5, Region()},
      {"too wide", 0, 4097, 100, Region()},
      {"huge", 0, 100, 1e300, Region()},
      {"tiny", 0, 1e-300, 100, Region()},
      {"more pixels than a picture may have", 0, 4096, 4096, Region()},
      {"bad region",
       0,
       100,
       100,
       {{"latitude", 95}, {"longitude", 0}, {"latitudeDelta", 1}, {"longitudeDelta", 1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> answers = Snapshot(c.tag ? c.tag : map, c.width, c.height, c.region);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    Json args = Json::parse(answers[0].substr(answers[0].find(' ') + 1));
    ASSERT_EQ(args.size(), 1u) << c.name << ": " << answers[0];
    EXPECT_TRUE(args[0].contains("message")) << c.name;
    env_.FastForwardBy(std::chrono::seconds(1));
  }
  // A Documents folder that cannot be made: the write fails and says so.
  ASSERT_TRUE(platform::foundation::WriteFileAtomically(home_.path() / "Documents", "a file"));
  std::vector<std::string> answers = Snapshot(map, 100, 100, Region());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("could not be written"), std::string::npos) << answers[0];
}

// The caller chooses the size: the picture is bounded by its pixels at the screen's scale, and
// a phone screen's worth fits well within.
TEST_F(NAVMapSnapshotTest, PicturesPastThePixelLimitAreRefused) {
  int64_t map = MakeMap();
  std::vector<std::string> refused = Snapshot(map, 2048, 2048, Region());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("at most 16777216 pixels"), std::string::npos) << refused[0];
  std::vector<std::string> screen = Snapshot(map, 430, 932, Region());
  ASSERT_EQ(screen.size(), 1u);
  Json args = Json::parse(screen[0].substr(9));
  ASSERT_EQ(args.size(), 2u) << screen[0].substr(0, 200);
  auto picture = platform::graphics::Image::Decode(
      *platform::foundation::Base64Decode(args[1]["data"].get<std::string>()));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixel_width(), 1290);
}

// Two snapshots in one clock tick write two files; 4096 points is still allowed.
TEST_F(NAVMapSnapshotTest, TwoSnapshotsInOneTickWriteTwoFiles) {
  int64_t map = MakeMap();
  auto first = harness_->Invoke("NAVMapManager", "takeSnapshot", {map, 4096, 10, Region()});
  auto second = harness_->Invoke("NAVMapManager", "takeSnapshot", {map, 10, 10, Region()});
  env_.RunUntilIdle();
  std::vector<std::string> lines = first.answers->Take();
  std::vector<std::string> more = second.answers->Take();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(more.size(), 1u);
  Json a = Json::parse(lines[0].substr(9));
  Json b = Json::parse(more[0].substr(9));
  ASSERT_EQ(a.size(), 2u) << lines[0].substr(0, 200);
  ASSERT_EQ(b.size(), 2u) << more[0].substr(0, 200);
  EXPECT_NE(a[1]["uri"], b[1]["uri"]);
  EXPECT_TRUE(std::filesystem::exists(a[1]["uri"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(b[1]["uri"].get<std::string>()));
}

// Under a clock at or before 1970 every snapshot still answers, with a file of its own: a time
// before 1970 names its file as it is, negative; a name taken by an earlier run or by the last
// snapshot gives way to the next that differs in the 20th decimal. A right clock names files as
// ever. In a process of its own, where no snapshot was named yet; an alarm ends it should a
// snapshot never answer.
using NAVMapSnapshotDeathTest = NAVMapSnapshotTest;
TEST_F(NAVMapSnapshotDeathTest, ClocksAtOrBefore1970NameFilesOfTheirOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int64_t wall_millis;
    const char* name;
  } snapshots[] = {
      {-1000, "snapshot--1.00000000000000000000.png"},
      {0, "snapshot-0.00000000000000000001.png"},  // ...000 is an earlier run's
      {0, "snapshot-0.00000000000000000002.png"},  // after the last snapshot's
      // Two in one tick: the second takes the next double.
      {1'700'000'000'123, "snapshot-1700000000.12299990653991699219.png"},
      {1'700'000'000'123, "snapshot-1700000000.12300014495849609375.png"},
  };
  EXPECT_EXIT(
      {
        alarm(60);
        const int64_t map = MakeMap();
        const std::filesystem::path documents = home_.path() / "Documents";
        std::filesystem::create_directories(documents);
        if (!platform::foundation::WriteFileAtomically(
                documents / "snapshot-0.00000000000000000000.png", "")) {
          _exit(2);
        }
        bool as_expected = true;
        std::string names;
        for (const auto& snapshot : snapshots) {
          env_.clock().SetWallMillis(snapshot.wall_millis);
          std::vector<std::string> answers = Snapshot(map, 10, 10, Region());
          if (answers.size() != 1) _exit(3);
          Json args = Json::parse(answers[0].substr(answers[0].find(' ') + 1));
          if (args.size() != 2) _exit(4);
          const std::filesystem::path file = args[1]["uri"].get<std::string>();
          as_expected = as_expected && std::filesystem::exists(file) &&
                        file.parent_path() == documents && file.filename() == snapshot.name;
          names += file.filename().string() + "\n";
        }
        std::fprintf(stderr, "%s", names.c_str());
        _exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The map's overlays are drawn under the markers, with their renderers' style.
TEST_F(NAVMapSnapshotTest, DrawsTheOverlaysUnderTheMarkers) {
  int64_t map = MakeMap();
  OnMain([&] {
    auto polygon = std::make_shared<NAVMapPolygon>();
    polygon->setCoordinates({{{-0.8, -0.8}}, {{-0.8, 0.8}}, {{0.8, 0.8}}, {{0.8, -0.8}}});
    polygon->setFillColor(platform::graphics::Color::FromRGBA(0, 0, 1, 1));
    polygon->setStrokeColor(platform::graphics::Color::FromRGBA(1, 0, 0, 1));
    polygon->setStrokeWidth(4);
    ViewFor<NAVMap>(map)->InsertScriptSubview(polygon, 0);
  });
  AddMarker(map, "green", 0.5, 0.5, SolidImage(10, {0, 255, 0, 255}));
  std::vector<std::string> answers = Snapshot(map, 200, 100, Region());
  ASSERT_EQ(answers.size(), 1u);
  Json args = Json::parse(answers[0].substr(9));
  ASSERT_EQ(args.size(), 2u) << answers[0].substr(0, 200);
  std::optional<std::string> file =
      platform::foundation::ReadFile(args[1]["uri"].get<std::string>());
  ASSERT_TRUE(file);
  auto picture = platform::graphics::Image::Decode(*file);
  ASSERT_NE(picture, nullptr);
  const double scale = picture->pixel_width() / 200.0;
  auto pixel = [&](double x, double y) {
    return picture->PixelRGBA(static_cast<int>(x * scale), static_cast<int>(y * scale));
  };
  EXPECT_EQ(pixel(70, 60), (std::array<uint8_t, 4>{0, 0, 255, 255}));   // inside
  EXPECT_EQ(pixel(20, 60), (std::array<uint8_t, 4>{255, 0, 0, 255}));   // its edge, x = 20
  EXPECT_EQ(pixel(150, 25), (std::array<uint8_t, 4>{0, 255, 0, 255}));  // the marker on top
  EXPECT_NE(pixel(5, 60), (std::array<uint8_t, 4>{0, 0, 255, 255}));    // outside
}

}  // namespace

namespace {

// Each marker is drawn where the map shows it: a "vehicle" marker without an image shows as a pin
// at the vehicle's position, not at the marker's first coordinate. A marker that cannot be
// placed is left out, and the others are drawn.
TEST_F(NAVMapSnapshotTest, DrawsEachMarkerWhereTheMapShowsItAndLeavesOutWhatCannotBePlaced) {
  int64_t map = MakeMap();
  AddMarker(map, "vehicle", -0.2, 0.5);  // a pin whose head stands 35 points above (150, 60)
  Call("NAVMapManager", "updateVehicleLocation",
       {map, {{"latitude", -0.2}, {"longitude", -0.5}, {"timestamp", 1000}}});
  AddMarker(map, "red", 0.5, -0.8, SolidImage(10, {255, 0, 0, 255}));
  int64_t far = AddMarker(map, "far", 0.5, -0.5, SolidImage(10, {0, 0, 255, 255}));
  Update(far, {{"centerOffset", {{"x", 1e308}, {"y", 0}}}});

  platform::graphics::ImageRef picture = Picture(map);
  ASSERT_NE(picture, nullptr);
  const auto pin = platform::mapkit::PinAnnotationView::DefaultTintColor();
  const auto vehicle = PixelAt(*picture, 50, 25);
  EXPECT_NEAR(vehicle[0], pin.red * 255, 1);
  EXPECT_NEAR(vehicle[1], pin.green * 255, 1);
  const auto land = platform::mapkit::MapSnapshotter::LandColor();
  EXPECT_NEAR(PixelAt(*picture, 150, 25)[1], land.green * 255, 1) << "no pin where it was";
  EXPECT_EQ(PixelAt(*picture, 20, 25), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

// A shape is drawn wherever its stroke reaches, however far that is past its points: a sharp
// mitred turn, and a thick line beside the picture's edge whose points lie outside it. One that
// cannot reach the picture draws nothing and does not keep the others from being drawn.
TEST_F(NAVMapSnapshotTest, OverlaysAreDrawnAsFarAsTheirStrokeReaches) {
  int64_t map = MakeMap();
  const platform::graphics::Color red = platform::graphics::Color::FromRGBA(1, 0, 0, 1);
  auto add_line = [&](std::vector<std::array<double, 2>> points, double width) {
    OnMain([&] {
      auto line = std::make_shared<NAVMapPolyline>();
      std::vector<NAVMapCoordinate> coordinates;
      for (const auto& [latitude, longitude] : points)
        coordinates.push_back({{latitude, longitude}});
      line->setCoordinates(coordinates);
      line->setStrokeColor(red);
      line->setStrokeWidth(width);
      ViewFor<NAVMap>(map)->InsertScriptSubview(line, 0);
    });
  };
  // (50, 30) to (100, 50) to (50, 70) points: the mitre's tip is 13.5 points right of the turn.
  add_line({{0.4, -0.5}, {0, 0}, {-0.4, -0.5}}, 10);
  // Far off the picture: nothing to draw.
  add_line({{30, 30}, {31, 31}}, 2);
  // Along y = 104, 4 points below the picture, 20 points wide: its upper half shows.
  add_line({{-1.08, 0.2}, {-1.08, 0.8}}, 20);

  platform::graphics::ImageRef picture = Picture(map);
  ASSERT_NE(picture, nullptr);
  const std::array<uint8_t, 4> red_pixel{255, 0, 0, 255};
  EXPECT_EQ(PixelAt(*picture, 111, 50), red_pixel);  // inside the mitre's tip
  EXPECT_NE(PixelAt(*picture, 116, 50), red_pixel);  // past it
  EXPECT_EQ(PixelAt(*picture, 150, 97), red_pixel);
  EXPECT_NE(PixelAt(*picture, 150, 90), red_pixel);
}

// Overlays keep their dash pattern and phase; a pattern that is no pattern draws a solid line.
TEST_F(NAVMapSnapshotTest, OverlaysKeepTheirDashPattern) {
  struct Case {
    const char* name;
    std::optional<std::vector<double>> pattern;
    double phase;
    bool red_at_10;
    bool red_at_30;
  };
  const Case cases[] = {
      {"dashed", std::vector<double>{20, 20}, 0, true, false},
      {"shifted", std::vector<double>{20, 20}, 20, false, true},
      {"solid", std::nullopt, 0, true, true},
      {"negative length", std::vector<double>{-1, 5}, 0, true, true},
      {"all zero", std::vector<double>{0, 0}, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t map = MakeMap();
    OnMain([&] {
      auto line = std::make_shared<NAVMapPolyline>();
      line->setCoordinates({{{0, -1}}, {{0, 1}}});  // across the picture at y 50
      line->setStrokeColor(platform::graphics::Color::FromRGBA(1, 0, 0, 1));
      line->setStrokeWidth(6);
      line->setLineDashPattern(c.pattern);
      line->setLineDashPhase(c.phase);
      ViewFor<NAVMap>(map)->InsertScriptSubview(line, 0);
    });
    platform::graphics::ImageRef picture = Picture(map);
    ASSERT_NE(picture, nullptr);
    const std::array<uint8_t, 4> red{255, 0, 0, 255};
    EXPECT_EQ(PixelAt(*picture, 10, 50) == red, c.red_at_10);
    EXPECT_EQ(PixelAt(*picture, 30, 50) == red, c.red_at_30);
  }
}

}  // namespace
