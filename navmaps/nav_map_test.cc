/*
 * Tests NAVMap's own behaviour on the main queue. It covers how SetRegion filters unusable spans
 * and centres, the initial region, and the loading cover and snapshot cache as a table of states.
 * It also covers touch reports and the callout bubble, script children becoming overlays or
 * annotations, the legal label, display options, pan handling and the location permission.
 * NAVMapTest builds 300 by 300 maps showing a given region and captures log output; OnMain runs
 * code on the main queue and env_ drains work and moves the test clock.
 */
#include "navmaps/nav_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "navmaps/nav_map_circle.h"
#include "navmaps/nav_map_marker.h"
#include "navmaps/nav_map_polygon.h"
#include "navmaps/nav_map_polyline.h"
#include "navmaps/nav_map_test_support.h"
#include "platform/foundation/log.h"
#include "platform/location/fake_location_services.h"
#include "platform/mapkit/testing/gesture_testing.h"

namespace {

using platform::bridge::Json;
using platform::graphics::MakeRect;
using platform::graphics::Point;
using platform::mapkit::Coordinate;
using platform::mapkit::CoordinateRegion;
using platform::mapkit::CoordinateSpan;
using platform::mapkit::testing::SimulateTouchBegan;
using platform::mapkit::testing::SimulateTouchEnded;
using platform::mapkit::testing::SimulateTouchMoved;

// Used for spans and centres that must be rejected.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An annotation view that is its own annotation, but no marker of the script.
class OtherAnnotation : public platform::mapkit::AnnotationView,
                        public platform::mapkit::Annotation {
 public:
  // A fixed valid coordinate, so the view is a real annotation; being neither marker nor shape,
  // the map only lists it.
  Coordinate coordinate() const override { return {1, 2}; }
};

// Records the region changes that the map reports.
class RegionLog : public platform::mapkit::MapViewDelegate {
 public:
  // Keeps each region and its animated flag, so the test can count changes and check that none was
  // animated.
  void RegionDidChange(platform::mapkit::MapView& map, bool animated) override {
    changes.push_back({map.region(), animated});
  }
  struct Change {
    CoordinateRegion region;
    bool animated;
  };
  std::vector<Change> changes;
};

class NAVMapTest : public SettledMapTest {
 protected:
  // A map of 300 by 300 points showing `region`.
  static std::shared_ptr<NAVMap> MakeMap(const CoordinateRegion& region = {{10, 20}, {1, 2}}) {
    std::shared_ptr<NAVMap> map = NAVMap::Create();
    map->SetFrame(MakeRect(0, 0, 300, 300));
    // Unanimated, so every map starts at the given region before the test acts.
    map->SetRegion(region, false);
    return map;
  }
  // The bodies the map sent to onMapTouched.
  static std::shared_ptr<std::vector<Json>> RecordTouches(NAVMap& map) {
    auto touches = std::make_shared<std::vector<Json>>();
    // The lambda shares the vector with the test, so bodies pushed by the map are visible to the
    // test.
    map.onMapTouched = [touches](const Json& body) { touches->push_back(body); };
    return touches;
  }

  platform::foundation::LogCapture log_;
};

void ExpectSpan(const CoordinateSpan& actual, const CoordinateSpan& expected) {
  // EXPECT_DOUBLE_EQ allows a few units of rounding in the last place, since regions pass through
  // conversions.
  EXPECT_DOUBLE_EQ(actual.latitude_delta, expected.latitude_delta);
  EXPECT_DOUBLE_EQ(actual.longitude_delta, expected.longitude_delta);
}

// ---------------------------------------------------------------- region

TEST_F(NAVMapTest, RegionKeepsTheCurrentDeltaForAnUnusableSpanAndIgnoresAnInvalidCentre) {
  struct Case {
    const char* name;
    CoordinateRegion region;
    CoordinateRegion expected;
  };
  // The map shows centre (10, 20), span (1, 2) before each case.
  const Case cases[] = {
      {"usable", {{30, 40}, {0.5, 0.7}}, {{30, 40}, {0.5, 0.7}}},
      {"zero deltas", {{30, 40}, {0, 0}}, {{30, 40}, {1, 2}}},
      {"zero latitude delta", {{30, 40}, {0, 3}}, {{30, 40}, {1, 3}}},
      {"negative", {{30, 40}, {-1, -0.5}}, {{30, 40}, {1, 2}}},
      {"not finite", {{30, 40}, {kNaN, kInf}}, {{30, 40}, {1, 2}}},
      {"too large", {{30, 40}, {180.5, 361}}, {{30, 40}, {1, 2}}},
      {"the whole earth", {{0, 0}, {180, 360}}, {{0, 0}, {180, 360}}},
      {"latitude beyond 90", {{95, 40}, {0.5, 0.5}}, {{10, 20}, {1, 2}}},
      {"no coordinate", {platform::mapkit::kInvalidCoordinate, {0.5, 0.5}}, {{10, 20}, {1, 2}}},
      {"centre not a number", {{kNaN, 40}, {0.5, 0.5}}, {{10, 20}, {1, 2}}},
  };
  // Each delta is judged on its own: in "zero latitude delta", (0, 3) keeps the current latitude
  // delta 1 and takes 3, giving (1, 3). In "too large", 180.5 and 361 both exceed the whole earth,
  // so both stay. An unusable centre leaves the whole region unchanged.
  OnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new map per case, so the cases do not build on each other.
      std::shared_ptr<NAVMap> map = MakeMap();
      map->SetRegion(c.region, false);
      EXPECT_DOUBLE_EQ(map->region().center.latitude, c.expected.center.latitude);
      EXPECT_DOUBLE_EQ(map->region().center.longitude, c.expected.center.longitude);
      ExpectSpan(map->region().span, c.expected.span);
    }
  });
}

TEST_F(NAVMapTest, OnlyTheFirstInitialRegionIsAppliedAndWithoutAnimation) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    auto log = std::make_shared<RegionLog>();
    map->SetDelegate(log);
    map->setInitialRegion({{50, 60}, {3, 4}});
    // Ignored: only the first initial region counts, so a single unanimated change is logged.
    map->setInitialRegion({{-50, -60}, {5, 6}});
    ASSERT_EQ(log->changes.size(), 1u);
    EXPECT_FALSE(log->changes[0].animated);
    EXPECT_DOUBLE_EQ(map->region().center.latitude, 50);
    ExpectSpan(map->region().span, {3, 4});
  });
}

// ---------------------------------------------------------------- loading and cache

// The cover's state after each step of a map's life.
TEST_F(NAVMapTest, LoadingViewAndCacheFollowTheirStateTable) {
  struct State {
    bool loading_shown;   // the loading view exists and is not hidden
    bool spinning;        // the spinner exists and turns
    bool snapshot_shown;  // the cache view exists, holds an image and is not hidden
    bool scroll_enabled;  // the platform's scrolling
  };
  struct Step {
    const char* name;
    std::function<void(NAVMap&)> act;
    State expected;
    bool moves_clock = false;  // acts on the test thread
  };
  // Once rendering has finished, enabling loading again or starting rendering again does not bring
  // the cover back, though its spinner keeps turning.
  const std::vector<Step> loading_steps = {
      {"loading enabled before rendering",
       [](NAVMap& m) { m.setLoadingEnabled(true); },
       {true, false, false, true}},
      {"rendering starts", [](NAVMap& m) { m.beginLoading(); }, {true, true, false, true}},
      {"rendering finished", [](NAVMap& m) { m.finishLoading(); }, {false, true, false, true}},
      {"loading enabled again",
       [](NAVMap& m) { m.setLoadingEnabled(true); },
       {false, true, false, true}},
      {"rendering starts again", [](NAVMap& m) { m.beginLoading(); }, {false, true, false, true}},
  };
  // With the cache on, finishing rendering turns scrolling off, and a wish to scroll is not
  // applied. Turning the cache off restores scrolling only at the next layout pass, and no
  // snapshot follows 10 ms later.
  const std::vector<Step> cache_steps = {
      {"scrolling wished",
       [](NAVMap& m) { m.setScrollEnabled(true); },
       {false, false, false, true}},
      {"cache on without a snapshot",
       [](NAVMap& m) { m.setCacheEnabled(true); },
       {true, true, false, true}},
      {"rendering starts", [](NAVMap& m) { m.beginLoading(); }, {true, true, false, true}},
      {"rendering finished", [](NAVMap& m) { m.finishLoading(); }, {false, true, false, false}},
      {"scrolling wished under the cache",
       [](NAVMap& m) { m.setScrollEnabled(true); },
       {false, true, false, false}},
      {"cache off", [](NAVMap& m) { m.setCacheEnabled(false); }, {false, true, false, false}},
      {"layout pass", [](NAVMap& m) { m.LayoutSubviews(); }, {false, true, false, true}},
      {"10 ms later: no snapshot for a cache that is off",
       [this](NAVMap&) { env_.FastForwardBy(std::chrono::milliseconds(10)); },
       {false, true, false, true},
       /*moves_clock=*/true},
  };

  // Each table starts from its own new map.
  for (const auto* steps : {&loading_steps, &cache_steps}) {
    std::shared_ptr<NAVMap> map;
    OnMain([&] { map = MakeMap(); });
    for (const Step& step : *steps) {
      SCOPED_TRACE(step.name);
      // The clock step calls act directly, outside OnMain; every other step runs on the main
      // queue.
      if (step.moves_clock) {
        step.act(*map);
      } else {
        OnMain([&] { step.act(*map); });
      }
      // Drains work queued by the step before its state is read.
      env_.RunUntilIdle();
      OnMain([&] {
        NAVMap& m = *map;
        // Peek without making the views: the getters would make them.
        std::shared_ptr<platform::ui::View> loading;
        std::shared_ptr<platform::ui::ImageView> cache;
        for (const auto& subview : m.subviews()) {
          if (auto image = std::dynamic_pointer_cast<platform::ui::ImageView>(subview))
            cache = image;
          // The loading view is taken to be the plain view with a visible background; the image
          // view is taken as the cache.
          if (subview->ClassName() == "UIView" && subview->background_color().alpha > 0) {
            loading = subview;
          }
        }
        EXPECT_EQ(loading && !loading->hidden(), step.expected.loading_shown);
        bool spinning = false;
        if (loading) {
          for (const auto& subview : loading->subviews()) {
            if (auto spinner =
                    std::dynamic_pointer_cast<platform::ui::ActivityIndicatorView>(subview)) {
              spinning = spinner->is_animating();
            }
          }
        }
        EXPECT_EQ(spinning, step.expected.spinning);
        EXPECT_EQ(cache && cache->image() && !cache->hidden(), step.expected.snapshot_shown);
        EXPECT_EQ(m.scroll_enabled(), step.expected.scroll_enabled);
      });
    }
  }
}

TEST_F(NAVMapTest, TheCacheShowsASnapshotTenMillisecondsAfterEachLayoutPass) {
  std::shared_ptr<NAVMap> map;
  OnMain([&] {
    map = MakeMap();
    map->setCacheEnabled(true);
    map->finishLoading();
    // Right after rendering finishes there is no snapshot yet.
    EXPECT_EQ(map->cacheImageView()->image(), nullptr);
  });
  // At 9 ms there is still no snapshot; at 10 ms it appears, sized as the 300 by 300 frame.
  env_.FastForwardBy(std::chrono::milliseconds(9));
  OnMain([&] { EXPECT_EQ(map->cacheImageView()->image(), nullptr); });
  env_.FastForwardBy(std::chrono::milliseconds(1));
  OnMain([&] {
    const platform::graphics::ImageRef& image = map->cacheImageView()->image();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), (platform::graphics::Size{300, 300}));
    EXPECT_FALSE(map->cacheImageView()->hidden());
    // Turning the cache off hides the snapshot and clears it at the next layout pass.
    map->setCacheEnabled(false);
    map->LayoutSubviews();
    EXPECT_TRUE(map->cacheImageView()->hidden());
    EXPECT_EQ(map->cacheImageView()->image(), nullptr);
  });
}

TEST_F(NAVMapTest, LoadingColoursMakeTheLoadingViewShown) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    const auto red = platform::graphics::Color::FromRGBA(1, 0, 0, 1);
    // Setting a loading colour alone shows the loading view.
    map->setLoadingBackgroundColor(red);
    EXPECT_FALSE(map->loadingView()->hidden());
    EXPECT_EQ(map->loadingBackgroundColor(), red);
    // The indicator keeps its default grey, 96 / 255 in each channel.
    EXPECT_EQ(map->loadingIndicatorColor(),
              platform::graphics::Color::FromRGBA(96 / 255.0, 96 / 255.0, 96 / 255.0, 1));
    map->finishLoading();
    EXPECT_TRUE(map->loadingView()->hidden());
  });
}

// ---------------------------------------------------------------- touches and the callout

TEST_F(NAVMapTest, ATouchOutsideTheCalloutReportsItsCoordinateAndOneInsideReportsNothing) {
  OnMain([&] {
    // A span of 10 degrees over 300 points puts x 75 at 75 points left of the centre at 150: -75 *
    // 10 / 300 = -2.5 longitude. y 150 is the centre, so latitude 0.
    std::shared_ptr<NAVMap> map = MakeMap({{0, 0}, {10, 10}});
    auto touches = RecordTouches(*map);

    // Outside: the touched point and its coordinate on the map.
    const Point outside{75, 150};
    // HitTest itself reports the touch to onMapTouched.
    map->HitTest(outside);
    ASSERT_EQ(touches->size(), 1u);
    const Json& body = (*touches)[0];
    EXPECT_EQ(body["position"], (Json{{"x", 75.0}, {"y", 150.0}}));
    EXPECT_NEAR(body["coordinate"]["latitude"].get<double>(), 0, 1e-9);
    EXPECT_NEAR(body["coordinate"]["longitude"].get<double>(), -2.5, 1e-9);

    // The callout bubble, open above a view in the map.
    auto anchor = std::make_shared<platform::ui::View>(MakeRect(140, 200, 20, 20));
    map->AddSubview(anchor);
    map->calloutView()->SetTitle("Vehicle");
    // Opens the bubble above the anchor so that a point inside it can be hit.
    map->calloutView()->PresentCalloutFromRect(anchor->bounds(), anchor, map, false);
    ASSERT_FALSE(map->calloutView()->hidden());
    const Point inside = map->calloutView()->ConvertPoint(
        {map->calloutView()->bounds().MidX(), map->calloutView()->bounds().MidY()}, map.get());
    // The map's own recognizers are kept off the bubble, not off the map.
    auto& scroll = *map->internal_gesture_recognizers().at(0);
    // A touch outside the bubble still goes to the scroll recognizer.
    platform::mapkit::Touch on_map{map, map->HitTest(outside), outside};
    EXPECT_TRUE(map->ShouldReceiveTouch(scroll, on_map));

    touches->clear();
    std::shared_ptr<platform::ui::View> hit = map->HitTest(inside);
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(touches->empty());
    platform::mapkit::Touch on_callout{map, hit, inside};
    // On the bubble, the scroll recognizer is refused the touch, and HitTest reported nothing.
    EXPECT_FALSE(map->ShouldReceiveTouch(scroll, on_callout));

    // A drag that starts on the bubble does not scroll the map.
    const Coordinate before = map->region().center;
    SimulateTouchBegan(map, inside);
    SimulateTouchMoved({inside.x + 60, inside.y});
    SimulateTouchEnded({inside.x + 60, inside.y});
    // A 60 point drag that starts inside the bubble leaves the longitude unchanged.
    EXPECT_EQ(map->region().center.longitude, before.longitude);
    EXPECT_TRUE(touches->empty());
  });
}

TEST_F(NAVMapTest, ARepositionRequestMovesTheCentreByTheOffsetAndAsksAThirdOfASecond) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap({{0, 0}, {10, 10}});
    // An offset of (30, -15) moves the centre to the point (150 - 30, 150 + 15) = (120, 165),
    // turned into a coordinate.
    const Coordinate expected = map->ConvertPointToCoordinate({150 - 30, 150 + 15}, map.get());
    EXPECT_DOUBLE_EQ(map->DelayForRepositionWithSize(*map->calloutView(), {30, -15}), 1.0 / 3.0);
    EXPECT_NEAR(map->region().center.latitude, expected.latitude, 1e-9);
    EXPECT_NEAR(map->region().center.longitude, expected.longitude, 1e-9);
  });
}

// ---------------------------------------------------------------- children

TEST_F(NAVMapTest, ShapesBecomeOverlaysWithTheirMapMarkersAnnotationsAndOthersAreOnlyListed) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    auto circle = std::make_shared<NAVMapCircle>();
    auto polygon = std::make_shared<NAVMapPolygon>();
    auto polyline = std::make_shared<NAVMapPolyline>();
    auto marker = std::make_shared<NAVMapMarker>();
    marker->SetCoordinate({1, 2});
    auto other = std::make_shared<OtherAnnotation>();
    // The inserts give [circle], [circle, polygon], [marker, circle, polygon] and then [marker,
    // circle, other, polygon]. Index 9 then exceeds 4, so the polyline goes last.
    map->InsertScriptSubview(circle, 0);
    map->InsertScriptSubview(polygon, 1);
    map->InsertScriptSubview(marker, 0);
    map->InsertScriptSubview(other, 2);
    map->InsertScriptSubview(polyline, 9);  // past the end: placed last
    EXPECT_TRUE(
        log_.Contains("child index 9 is past the end of its 4 children; placed at the end"));

    const std::vector<std::shared_ptr<platform::ui::View>> expected = {marker, circle, other,
                                                                       polygon, polyline};
    EXPECT_EQ(map->ScriptSubviews(), expected);
    for (const std::shared_ptr<NAVMapShape>& shape :
         std::vector<std::shared_ptr<NAVMapShape>>{circle, polygon, polyline}) {
      EXPECT_EQ(shape->map(), map);
    }
    const std::vector<std::shared_ptr<platform::mapkit::Overlay>> overlays = {circle, polygon,
                                                                              polyline};
    // Overlays keep the shapes' insertion order, whatever their script positions.
    EXPECT_EQ(map->overlays(), overlays);
    const auto annotations = map->annotations();
    EXPECT_EQ(annotations, (std::vector<std::shared_ptr<platform::mapkit::Annotation>>{marker}));
    EXPECT_EQ(other->superview(), nullptr) << "another child is not shown by the map";

    map->RemoveScriptSubview(circle);
    map->RemoveScriptSubview(marker);
    // Removing the circle leaves two overlays, removing the marker leaves no annotations, and 5 -
    // 2 = 3 script children remain.
    EXPECT_EQ(map->overlays().size(), 2u);
    EXPECT_TRUE(map->annotations().empty());
    EXPECT_EQ(circle->map(), map) << "a removed shape keeps its map";
    EXPECT_EQ(map->ScriptSubviews().size(), 3u);
  });
}

// ---------------------------------------------------------------- options and layout

TEST_F(NAVMapTest, TheLegalLabelFollowsTheLeftAndBottomInsets) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    // A 200 by 300 frame, so the expected y values come from the 300 point height.
    map->SetFrame(MakeRect(0, 0, 200, 300));
    std::shared_ptr<platform::ui::View> label;
    for (const auto& subview : map->subviews()) {
      if (subview->ClassName() == "MKAttributionLabel") label = subview;
    }
    ASSERT_NE(label, nullptr);
    // Where the platform puts it on a map of that size.
    auto plain = std::make_shared<platform::mapkit::MapView>(MakeRect(0, 0, 200, 300));
    // A plain MapView of the same size shows where the platform itself places the label.
    plain->LayoutSubviews();
    const platform::graphics::Rect platform_frame = plain->subviews().at(0)->frame();

    struct Case {
      platform::ui::EdgeInsets insets;  // top, left, bottom, right
      Point origin;
    };
    // The origin is the left inset and 300 minus the bottom inset, for example (10, 300 - 20 =
    // 280). With left and bottom both zero, the platform's own place is kept, even with top and
    // right set.
    const Case cases[] = {
        {{5, 10, 20, 5}, {10, 280}},
        {{0, 30, 50, 0}, {30, 250}},
        {{7, 0, 0, 9}, platform_frame.origin},
    };
    for (const Case& c : cases) {
      map->setLegalLabelInsets(c.insets);
      map->LayoutSubviews();
      EXPECT_EQ(label->frame().origin, c.origin);
      EXPECT_EQ(label->frame().size, platform_frame.size);
    }
  });
}

TEST_F(NAVMapTest, DisplayOptionsReachThePlatformOnlyWhereItOffersThem) {
  OnMain([&] {
    // A platform without traffic: showsTraffic stays off, while scale, which it offers, is
    // applied.
    platform::mapkit::ScopedMapCapabilities no_traffic({/*compass=*/true, /*scale=*/true,
                                                        /*traffic=*/false});
    std::shared_ptr<NAVMap> map = MakeMap();
    map->setShowsTraffic(true);
    map->setShowsScale(true);
    EXPECT_FALSE(map->showsTraffic());
    EXPECT_TRUE(map->showsScale());
  });
}

TEST_F(NAVMapTest, HandlePanDragSwitchesTheFirstPanRecognizer) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    // With no recognizer yet, nothing happens and nothing fails.
    map->setHandlePanDrag(true);  // none yet: nothing happens
    auto tap = std::make_shared<platform::mapkit::TapGestureRecognizer>();
    auto first = std::make_shared<platform::mapkit::PanGestureRecognizer>();
    auto second = std::make_shared<platform::mapkit::PanGestureRecognizer>();
    map->AddGestureRecognizer(tap);
    map->AddGestureRecognizer(first);
    map->AddGestureRecognizer(second);
    // Only the first pan recognizer is switched; the tap and the second pan stay enabled.
    map->setHandlePanDrag(false);
    EXPECT_TRUE(tap->enabled());
    EXPECT_FALSE(first->enabled());
    EXPECT_TRUE(second->enabled());
    map->setHandlePanDrag(true);
    EXPECT_TRUE(first->enabled());
  });
}

TEST_F(NAVMapTest, ShowingTheUserLocationAsksForPermissionOnce) {
  auto services = std::make_shared<platform::location::FakeLocationServices>();
  // Install returns the services it replaced, which are put back at the end.
  auto previous = platform::location::LocationServices::Install(services);
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    // Already off, so there is no change and no request.
    map->SetShowsUserLocation(false);
    EXPECT_TRUE(services->authorization_requests().empty()) << "no change, nothing happens";
    map->SetShowsUserLocation(true);
    map->SetShowsUserLocation(false);
    map->SetShowsUserLocation(true);
    EXPECT_TRUE(map->shows_user_location());
    // The on, off, on sequence records a single request, holding false.
    EXPECT_EQ(services->authorization_requests(), std::vector<bool>{false});
  });
  platform::location::LocationServices::Install(previous);
}

}  // namespace
