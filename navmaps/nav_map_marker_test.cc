#include "navmaps/nav_map_marker.h"

#include <gtest/gtest.h>

#include <cmath>

#include "navmaps/empty_callout_background_view.h"
#include "navmaps/nav_map_callout.h"
#include "navmaps/nav_map_marker_test_support.h"
#include "platform/mapkit/testing/gesture_testing.h"

namespace {

using nav_map_testing::Json;
using nav_map_testing::SolidImage;
using platform::graphics::Point;
using platform::graphics::Rect;
using platform::mapkit::testing::SimulateTap;

class NAVMapMarkerTest : public nav_map_testing::MapScriptTest {
 protected:
  // A map, and a 20 × 20 marker with an image at its centre (0°, 0°), shown at (150, 150).
  void MakeMapWithMarker(Json props = Json::object()) {
    map_ = MakeMap();
    props["identifier"] = "m";
    props["image"] = "marker";
    props["size"] = {{"width", 20}, {"height", 20}};
    props["coordinate"] = {{"latitude", 0}, {"longitude", 0}};
    marker_ = MakeMarker(props);
    SetFrame(marker_, 0, 0, 20, 20);
    Insert(map_, marker_, 0);
    OnMain([&] { loader_->Finish(0, SolidImage(20, {0, 0, 255, 255})); });
    env_.RunUntilIdle();
    Events();
  }
  void Tap(Point point) {
    OnMain([&] { SimulateTap(ViewFor<NAVMap>(map_), point); });
    env_.RunUntilIdle();
  }
  std::string M(const std::string& rest) { return std::to_string(map_) + " " + rest; }
  std::string K(const std::string& rest) { return std::to_string(marker_) + " " + rest; }

  int64_t map_ = 0;
  int64_t marker_ = 0;
};

// One tap on an unselected marker selects it as the touch begins and presses it when the tap is
// recognized; on a selected marker it deselects it first; inside the open callout it presses the
// callout (the marker, its callout child, the map) and nothing else.
TEST_F(NAVMapMarkerTest, TapSequences) {
  MakeMapWithMarker({{"title", "Home"}});
  int64_t callout = Create("NAVMapCallout", {{"onPress", true}});
  SetFrame(callout, 0, 0, 100, 40);
  Insert(marker_, callout, 0);

  Tap({150, 150});
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          M("onMarkerSelect marker-select"), K("onSelect marker-select"),
                          K("onPress marker-press"), M("onMarkerPress marker-press")}));
  Tap({150, 150});
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          M("onMarkerDeselect marker-deselect"), K("onDeselect marker-deselect"),
                          K("onPress marker-press"), M("onMarkerPress marker-press")}));
  Tap({150, 150});
  Events();
  Point inside;
  OnMain([&] {
    auto bubble = ViewFor<NAVMap>(map_)->calloutView();
    ASSERT_TRUE(bubble->presented());
    EXPECT_EQ(bubble->content_view(), ViewFor<NAVMapCallout>(callout));
    inside = bubble->ConvertPoint({bubble->bounds().MidX(), 10}, ViewFor<NAVMap>(map_).get());
  });
  Tap(inside);
  EXPECT_EQ(Events(), (std::vector<std::string>{K("onCalloutPress callout-press"),
                                                std::to_string(callout) + " onPress callout-press",
                                                M("onCalloutPress callout-press")}));
  OnMain([&] { EXPECT_TRUE(ViewFor<NAVMapMarker>(marker_)->selected()); });
}

// Showing a marker's callout first takes the bubble from the marker that has it, which is
// deselected with its event.
TEST_F(NAVMapMarkerTest, OneBubblePerMap) {
  MakeMapWithMarker({{"title", "A"}});
  int64_t other = MakeMarker({{"identifier", "b"},
                              {"title", "B"},
                              {"coordinate", {{"latitude", 0.5}, {"longitude", 0.5}}}});
  Insert(map_, other, 1);
  Call("NAVMapMarkerManager", "showCallout", {marker_});
  Events();
  Call("NAVMapMarkerManager", "showCallout", {other});
  std::string b = std::to_string(other) + " ";
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          M("onMarkerDeselect marker-deselect"), K("onDeselect marker-deselect"),
                          M("onMarkerSelect marker-select"), b + "onSelect marker-select"}));
  OnMain([&] {
    auto map = ViewFor<NAVMap>(map_);
    EXPECT_FALSE(ViewFor<NAVMapMarker>(marker_)->selected());
    EXPECT_TRUE(ViewFor<NAVMapMarker>(other)->selected());
    EXPECT_TRUE(map->calloutView()->presented());
    EXPECT_EQ(map->calloutView()->title(), "B");
  });
  // Hiding it again leaves no owner: the next marker takes the bubble without a deselection.
  Call("NAVMapMarkerManager", "hideCallout", {other});
  Call("NAVMapMarkerManager", "showCallout", {marker_});
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          M("onMarkerDeselect marker-deselect"), b + "onDeselect marker-deselect",
                          M("onMarkerSelect marker-select"), K("onSelect marker-select")}));
}

// The same source loads once; a new source cancels the load in flight; a report of a load that
// was superseded never reaches the marker, even when its source is the marker's again.
TEST_F(NAVMapMarkerTest, ImageLoadsFollowTheSource) {
  int64_t tag = MakeMarker({{"size", {{"width", 30}, {"height", 20}}}});
  Update(tag, {{"image", "a"}});
  Update(tag, {{"image", "a"}});
  ASSERT_EQ(loader_->loads().size(), 1u);
  Update(tag, {{"image", "b"}});
  ASSERT_EQ(loader_->loads().size(), 2u);
  EXPECT_TRUE(loader_->loads()[0]->cancelled);
  EXPECT_EQ(loader_->loads()[1]->source, "b");

  auto a = SolidImage(4, {255, 0, 0, 255});
  auto b = SolidImage(6, {0, 255, 0, 255});
  auto again = SolidImage(8, {0, 0, 255, 255});
  Update(tag, {{"image", "a"}});  // "a" again: a third load
  ASSERT_EQ(loader_->loads().size(), 3u);
  EXPECT_TRUE(loader_->loads()[1]->cancelled);
  loader_->Finish(1, b);  // late, cancelled, and "b" is no longer the source: dropped
  env_.RunUntilIdle();
  OnMain([&] { EXPECT_EQ(ViewFor<NAVMapMarker>(tag)->markerImageView(), nullptr); });
  loader_->Finish(0, a);  // the first "a" load, late while "a" is the source again: dropped too
  env_.RunUntilIdle();
  OnMain([&] { EXPECT_EQ(ViewFor<NAVMapMarker>(tag)->markerImageView(), nullptr); });

  loader_->Finish(2, again);
  env_.RunUntilIdle();
  OnMain([&] {
    auto view = ViewFor<NAVMapMarker>(tag)->markerImageView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->image(), again);
    EXPECT_EQ(view->center(), (Point{15, 10}));
    EXPECT_EQ(view->bounds(), (Rect{{0, 0}, {8, 8}}));
    EXPECT_TRUE(view->clips_to_bounds());
    EXPECT_EQ(view->rotation(), 0);  // no "rotation" prop: unrotated
  });

  // A report already on its way to the main queue when the source changes loses too.
  Update(tag, {{"image", "c"}});
  OnMain([&] {
    loader_->Finish(3, SolidImage(3, {1, 1, 1, 255}));
    ViewFor<NAVMapMarker>(tag)->setImageSrc("d");
  });
  env_.RunUntilIdle();
  OnMain([&] { EXPECT_EQ(ViewFor<NAVMapMarker>(tag)->markerImageView()->image(), again); });
}

// A failed load is logged and leaves an image view without image; later loads replace the image.
TEST_F(NAVMapMarkerTest, FailedLoadMakesAnEmptyImageView) {
  platform::foundation::LogCapture log;
  int64_t tag = MakeMarker({{"image", "missing"}, {"rotation", 90}});
  loader_->Finish(0, nullptr, "no such image");
  env_.RunUntilIdle();
  EXPECT_TRUE(log.Contains("no such image"));
  Update(tag, {{"image", "found"}});
  auto image = SolidImage(2, {1, 2, 3, 255});
  loader_->Finish(1, image);
  env_.RunUntilIdle();
  OnMain([&] {
    auto view = ViewFor<NAVMapMarker>(tag)->markerImageView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->image(), image);
    EXPECT_DOUBLE_EQ(view->rotation(), M_PI / 2);
  });
  // A rotation changed after the load turns nothing by itself.
  Update(tag, {{"rotation", 0}});
  OnMain([&] {
    EXPECT_DOUBLE_EQ(ViewFor<NAVMapMarker>(tag)->markerImageView()->rotation(), M_PI / 2);
  });
}

// Layout: the script's size wins over the frame, the bottom edge stays, and a size or centre
// that is not a finite number is refused with an error line.
TEST_F(NAVMapMarkerTest, LayoutKeepsTheBottomEdge) {
  const double kNotANumber = std::nan("");
  const double kInfinity = INFINITY;
  struct Case {
    platform::graphics::Size size;
    Rect frame;
    Rect bounds;      // expected
    double center_y;  // expected; from a centre (50, 50) and bounds 10 × 10
    bool refused;
  };
  const Case cases[] = {
      {{30, 40}, {{7, 7}, {100, 100}}, {{0, 0}, {30, 40}}, 35, false},
      {{0, 40}, {{7, 7}, {100, 60}}, {{0, 0}, {100, 60}}, 25, false},
      {{0, 0}, {{7, 7}, {10, 4}}, {{0, 0}, {10, 4}}, 53, false},
      {{0, 0}, {{0, 0}, {kNotANumber, 10}}, {{0, 0}, {10, 10}}, 50, true},
      {{0, 0}, {{0, 0}, {10, kInfinity}}, {{0, 0}, {10, 10}}, 50, true},
      {{20, 20}, {{0, 0}, {kNotANumber, kNotANumber}}, {{0, 0}, {20, 20}}, 45, false},
  };
  for (const Case& c : cases) {
    platform::foundation::LogCapture log;
    OnMain([&] {
      auto marker = std::make_shared<NAVMapMarker>();
      marker->setSize(c.size);
      marker->SetBounds({{0, 0}, {10, 10}});
      marker->SetCenter({50, 50});
      marker->SetLayoutFrame(c.frame);
      EXPECT_EQ(marker->bounds(), c.bounds) << c.frame.size.width << "x" << c.frame.size.height;
      EXPECT_EQ(marker->center(), (Point{50, c.center_y}));
    });
    EXPECT_EQ(log.Contains("Invalid layout for (0)"), c.refused);
  }
}

// Without image source and children a marker shows as its pin view, the same one each time,
// with the current draggable flag and colour; its callout stands 8 points to the left unless the
// script set a callout offset.
TEST_F(NAVMapMarkerTest, PinFallbackAndCalloutContent) {
  int64_t tag = MakeMarker(
      {{"title", "T"}, {"description", "S"}, {"draggable", true}, {"pinColor", "#00ff00"}});
  OnMain([&] {
    auto marker = ViewFor<NAVMapMarker>(tag);
    auto pin =
        std::dynamic_pointer_cast<platform::mapkit::PinAnnotationView>(marker->getAnnotationView());
    ASSERT_NE(pin, nullptr);
    EXPECT_TRUE(pin->draggable());
    EXPECT_EQ(pin->pin_tint_color(), platform::graphics::Color::FromRGBA(0, 1, 0, 1));
    marker->SetDraggable(false);
    EXPECT_EQ(marker->getAnnotationView(), pin);
    EXPECT_FALSE(pin->draggable());
    marker->setPinColor(platform::graphics::Color::FromRGBA(0, 0, 1, 1));
    EXPECT_EQ(pin->pin_tint_color(), platform::graphics::Color::FromRGBA(0, 0, 1, 1));

    auto bubble = platform::mapkit::CalloutView::PlatformCalloutView();
    marker->fillCalloutView(*bubble);
    EXPECT_EQ(bubble->callout_offset(), (Point{-8, 0}));
    EXPECT_EQ(bubble->title(), "T");
    EXPECT_EQ(bubble->subtitle(), "S");
    EXPECT_EQ(bubble->content_view(), nullptr);
    EXPECT_EQ(bubble->background_view()->ClassName(), "CalloutMaskedBackgroundView");
  });
  Update(tag, {{"calloutOffset", {{"x", 3}, {"y", 4}}}});
  int64_t child = Create("NAVMapCallout", {{"tooltip", true}});
  Insert(tag, child, 0);
  OnMain([&] {
    auto marker = ViewFor<NAVMapMarker>(tag);
    // The callout child is no child here: still a pin.
    EXPECT_NE(
        std::dynamic_pointer_cast<platform::mapkit::PinAnnotationView>(marker->getAnnotationView()),
        nullptr);
    auto bubble = platform::mapkit::CalloutView::PlatformCalloutView();
    marker->fillCalloutView(*bubble);
    EXPECT_EQ(bubble->callout_offset(), (Point{3, 4}));
    EXPECT_EQ(bubble->title(), std::nullopt);
    EXPECT_EQ(bubble->content_view(), ViewFor<NAVMapCallout>(child));
    EXPECT_NE(std::dynamic_pointer_cast<EmptyCalloutBackgroundView>(bubble->background_view()),
              nullptr);
  });
  Update(child, {{"tooltip", false}});
  Update(tag, {{"image", "car"}});
  OnMain([&] {
    auto marker = ViewFor<NAVMapMarker>(tag);
    EXPECT_EQ(marker->getAnnotationView(), marker);
    auto bubble = platform::mapkit::CalloutView::PlatformCalloutView();
    marker->fillCalloutView(*bubble);
    EXPECT_EQ(bubble->background_view()->ClassName(), "CalloutMaskedBackgroundView");
  });
}

// The vehicle marker takes the script's coordinate until it has a valid one; other markers
// follow every coordinate.
TEST_F(NAVMapMarkerTest, VehicleCoordinateIsTakenOnce) {
  int64_t vehicle = MakeMarker({{"identifier", "vehicle"}, {"coordinate", nullptr}});
  int64_t other = MakeMarker({{"identifier", "home"}});
  for (int64_t tag : {vehicle, other}) {
    Update(tag, {{"coordinate", {{"latitude", 1}, {"longitude", 2}}}});
    Update(tag, {{"coordinate", {{"latitude", 3}, {"longitude", 4}}}});
  }
  OnMain([&] {
    EXPECT_EQ(ViewFor<NAVMapMarker>(vehicle)->coordinate().latitude, 1);
    EXPECT_EQ(ViewFor<NAVMapMarker>(other)->coordinate().latitude, 3);
    EXPECT_EQ(ViewFor<NAVMapMarker>(other)->MarkerPayload("marker-press"),
              (Json{{"action", "marker-press"},
                    {"id", "home"},
                    {"coordinate", {{"latitude", 3.0}, {"longitude", 4.0}}}}));
    auto unnamed = std::make_shared<NAVMapMarker>();
    EXPECT_EQ(unnamed->MarkerPayload("marker-select")["id"], "unknown");
  });
}

// A callout command for a view that is not a marker is logged and changes nothing.
TEST_F(NAVMapMarkerTest, CalloutCommandNeedsAMarker) {
  platform::foundation::LogCapture log;
  int64_t map = MakeMap();
  Call("NAVMapMarkerManager", "showCallout", {map});
  Call("NAVMapMarkerManager", "hideCallout", {999});
  EXPECT_TRUE(log.Contains("expecting NAVMapMarker, got: NAVMap"));
  EXPECT_TRUE(log.Contains("expecting NAVMapMarker, got: null"));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
