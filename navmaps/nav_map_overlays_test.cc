/*
 * Tests the overlay shapes, first through their own setters and then through the bridge's view
 * managers as a script would drive them. The first fixture makes maps with NAVMapManager and
 * checks that a shape's renderer, the map's overlay list and RendererForOverlay stay in step,
 * whatever the order of styling, coordinates and insertion. The second fixture registers every
 * manager in a module registry and sends createView, updateView and insertChild calls, then reads
 * the views on the main queue. Style and StyleOf flatten a renderer's eight style values so that
 * one comparison checks all of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_callout.h"
#include "navmaps/nav_map_circle.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_overlay_managers.h"
#include "navmaps/nav_map_polygon.h"
#include "navmaps/nav_map_polyline.h"
#include "navmaps/nav_map_test_support.h"
#include "platform/bridge/testing.h"

namespace {

using platform::bridge::Json;
using platform::graphics::Color;
using platform::mapkit::Coordinate;
using platform::mapkit::OverlayPathRenderer;

// Every style value a renderer holds, for comparing two renderers.
struct Style {
  std::optional<Color> fill;
  std::optional<Color> stroke;
  double width, miter, phase;
  int32_t cap, join;
  std::optional<std::vector<double>> dashes;
  // The defaulted comparison checks every member, so a single EXPECT_EQ covers the whole style.
  friend bool operator==(const Style&, const Style&) = default;
};

// The braces follow Style's member order: width, miter, phase, then cap and join, not the renderer
// getters' grouping.
Style StyleOf(const OverlayPathRenderer& renderer) {
  return {renderer.fill_color(),  renderer.stroke_color(),     renderer.line_width(),
          renderer.miter_limit(), renderer.line_dash_phase(),  renderer.line_cap(),
          renderer.line_join(),   renderer.line_dash_pattern()};
}

class NAVMapOverlaysTest : public SettledMapTest {
 protected:
  // A map whose delegate is a map view manager, as the script makes it.
  std::shared_ptr<NAVMap> MakeMap() {
    // CreateView hands back a plain View, so the cast recovers the NAVMap; the 300 by 300 frame
    // gives the map a size.
    std::shared_ptr<NAVMap> map = std::dynamic_pointer_cast<NAVMap>(manager_->CreateView());
    map->SetFrame(platform::graphics::MakeRect(0, 0, 300, 300));
    return map;
  }

  // A fixture member, so the manager lives for the whole test, longer than any map it made.
  std::shared_ptr<NAVMapManager> manager_ = std::make_shared<NAVMapManager>();
};

const Color kRed = Color::FromRGBA(1, 0, 0, 1);
// Alpha 0.5 is not the bridge's "#0000ff80" (0x80 / 255), which is why the bridge test overrides
// the expected stroke colour.
const Color kBlue = Color::FromRGBA(0, 0, 1, 0.5);

// Sets every style value of `shape`.
void Restyle(NAVMapShape& shape) {
  // Every value differs from NAVMapShape's defaults (no colours, zeros, butt cap, miter join, no
  // pattern), so a value that never reaches the renderer shows up.
  shape.setFillColor(kRed);
  shape.setStrokeColor(kBlue);
  shape.setStrokeWidth(3);
  shape.setLineCap(platform::mapkit::kLineCapRound);
  shape.setLineJoin(platform::mapkit::kLineJoinBevel);
  shape.setMiterLimit(4);
  shape.setLineDashPhase(2);
  shape.setLineDashPattern(std::vector<double>{5, 1});
}

// Listed in Style's member order: width 3, miter 4, phase 2, then cap and join.
const Style kRestyled{kRed,
                      kBlue,
                      3,
                      4,
                      2,
                      platform::mapkit::kLineCapRound,
                      platform::mapkit::kLineJoinBevel,
                      std::vector<double>{5, 1}};

// The style and the shape may come before or after the map takes the shape; every order ends
// with the map drawing the shape through a renderer with every style value.
TEST_F(NAVMapOverlaysTest, StyleSetBeforeOrAfterInsertionEndsInTheSameRenderer) {
  struct Order {
    const char* name;
    std::vector<std::string> steps;  // "style", "shape", "insert"
  };
  // Whatever the order, the renderer only appears with the coordinates. setCoordinates calls
  // update, which copies the stored style onto the new renderer. So a style set before the
  // coordinates still arrives.
  const Order orders[] = {
      {"style, shape, insert", {"style", "shape", "insert"}},
      {"insert, style, shape", {"insert", "style", "shape"}},
      {"shape, insert, style", {"shape", "insert", "style"}},
      {"insert, shape, style", {"insert", "shape", "style"}},
  };
  OnMain([&] {
    for (const Order& order : orders) {
      SCOPED_TRACE(order.name);
      std::shared_ptr<NAVMap> map = MakeMap();
      auto polygon = std::make_shared<NAVMapPolygon>();
      for (const std::string& step : order.steps) {
        if (step == "style") Restyle(*polygon);
        if (step == "shape") polygon->setCoordinates({{{0, 0}}, {{1, 0}}, {{1, 1}}});
        if (step == "insert") map->InsertScriptSubview(polygon, 0);
      }
      // Each order must end with a renderer; a polygon without coordinates would have none.
      ASSERT_NE(polygon->renderer(), nullptr);
      EXPECT_EQ(StyleOf(*polygon->renderer()), kRestyled);
      // The map must answer with the shape's current renderer, not one made earlier.
      EXPECT_EQ(map->RendererForOverlay(*polygon), polygon->renderer());
      // The renderer must draw the very polygon object that the shape now holds.
      EXPECT_EQ(polygon->renderer()->overlay(), polygon->polygon());
    }
  });
}

TEST_F(NAVMapOverlaysTest, ACircleHasNothingUntilBothCentreAndRadiusCome) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    auto circle = std::make_shared<NAVMapCircle>();
    map->InsertScriptSubview(circle, 0);
    // A radius alone makes no circle; the width is only stored.
    circle->setRadius(500);
    circle->setStrokeWidth(2);
    EXPECT_EQ(circle->circle(), nullptr);
    EXPECT_EQ(circle->renderer(), nullptr);
    EXPECT_EQ(map->RendererForOverlay(*circle), nullptr);
    // With no shape, NAVMapShape falls back to the zero rectangle and to no intersection, even
    // with the whole world.
    EXPECT_EQ(circle->BoundingMapRect(), platform::mapkit::MapRect{});
    EXPECT_FALSE(circle->IntersectsMapRect(platform::mapkit::MapRectWorld()));

    // The centre completes the pair: the circle and its renderer appear, and the map starts
    // answering with that renderer.
    circle->setCenterCoordinate({10, 20});
    ASSERT_NE(circle->circle(), nullptr);
    EXPECT_EQ(circle->circle()->radius(), 500);
    EXPECT_EQ(circle->coordinate().latitude, 10);
    ASSERT_NE(circle->renderer(), nullptr);
    // The width set while there was no renderer reached the renderer that came with the circle.
    EXPECT_EQ(circle->renderer()->line_width(), 2);
    EXPECT_EQ(map->RendererForOverlay(*circle), circle->renderer());
  });
}

TEST_F(NAVMapOverlaysTest, ARadiusChangeOnTheMapGivesANewCircleAndRenderer) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    auto circle = std::make_shared<NAVMapCircle>();
    circle->setCenterCoordinate({10, 20});
    circle->setRadius(500);
    circle->setFillColor(kRed);
    map->InsertScriptSubview(circle, 0);
    const auto first = circle->renderer();
    ASSERT_EQ(map->RendererForOverlay(*circle), first);

    circle->setRadius(900);
    // A different renderer object: a radius change rebuilds, it does not restyle the old one in
    // place.
    ASSERT_NE(circle->renderer(), first);
    EXPECT_EQ(map->RendererForOverlay(*circle), circle->renderer());
    EXPECT_EQ(circle->circle()->radius(), 900);
    EXPECT_EQ(circle->renderer()->fill_color(), kRed) << "the style carries over";
  });
}

TEST_F(NAVMapOverlaysTest, ARadiusThatIsNegativeOrNotFiniteCountsAsNoRadius) {
  // Negative, NaN and infinity each count as no radius, so no circle is made.
  const double radii[] = {-1, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
  OnMain([&] {
    for (double radius : radii) {
      // Names the failing radius in the output.
      SCOPED_TRACE(radius);
      auto circle = std::make_shared<NAVMapCircle>();
      circle->setCenterCoordinate({10, 20});
      circle->setRadius(radius);
      EXPECT_EQ(circle->circle(), nullptr);
      EXPECT_EQ(circle->renderer(), nullptr);
    }
    // A centre that is no coordinate (a record without latitude) counts as no centre.
    auto circle = std::make_shared<NAVMapCircle>();
    circle->setRadius(10);
    circle->setCenterCoordinate(platform::mapkit::kInvalidCoordinate);
    EXPECT_EQ(circle->circle(), nullptr);
    // Zero is accepted where -1 is not, and so is the centre 0, 0.
    circle->setRadius(0);
    circle->setCenterCoordinate({0, 0});
    EXPECT_NE(circle->circle(), nullptr) << "0 N 0 E and radius 0 are usable";
  });
}

TEST_F(NAVMapOverlaysTest, AShapeTheScriptRemovedStaysRemoved) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    auto polyline = std::make_shared<NAVMapPolyline>();
    polyline->setCoordinates({{{0, 0}}, {{1, 1}}});
    map->InsertScriptSubview(polyline, 0);
    // Removal takes the shape off the overlays but leaves its weak map link set.
    map->RemoveScriptSubview(polyline);
    EXPECT_EQ(polyline->map(), map);
    polyline->setStrokeWidth(4);
    // update finds the shape absent from overlays and returns before re-adding it, so the list
    // stays empty.
    polyline->setCoordinates({{{2, 2}}, {{3, 3}}});
    EXPECT_TRUE(map->overlays().empty());
    EXPECT_EQ(polyline->renderer()->line_width(), 4) << "it still restyles its renderer";
  });
}

TEST_F(NAVMapOverlaysTest, NewCoordinatesReplaceTheShapeAndTheRendererAndSkipRecordsWithoutAPlace) {
  OnMain([&] {
    std::shared_ptr<NAVMap> map = MakeMap();
    auto polygon = std::make_shared<NAVMapPolygon>();
    // No polygon yet, so coordinate() falls back to 0, 0.
    EXPECT_EQ(polygon->coordinate().latitude, 0);
    EXPECT_FALSE(polygon->CanReplaceMapContent());
    // An empty array still gives a polygon, just one without points, and with it a renderer.
    polygon->setCoordinates({});
    ASSERT_NE(polygon->polygon(), nullptr) << "an empty array makes a shape without points";
    EXPECT_TRUE(polygon->polygon()->points().empty());

    map->InsertScriptSubview(polygon, 0);
    const auto first = polygon->renderer();
    // The middle record is no coordinate; ShapeCoordinates drops it, leaving the points (0, 0) and
    // (2, 2).
    polygon->setCoordinates({{{0, 0}}, {platform::mapkit::kInvalidCoordinate}, {{2, 2}}});
    EXPECT_NE(polygon->renderer(), first);
    EXPECT_EQ(map->RendererForOverlay(*polygon), polygon->renderer());
    EXPECT_EQ(polygon->coordinates().size(), 3u) << "the script's array is kept as given";
    EXPECT_EQ(polygon->polygon()->points().size(), 2u) << "no point for no coordinate";
    // The replaced polygon is not doubled: update removes and then re-adds it.
    EXPECT_EQ(map->overlays().size(), 1u);
    // The middle of (0, 0) and (2, 2) has longitude 1.
    EXPECT_NEAR(polygon->coordinate().longitude, 1, 1e-9) << "the middle of its points";
  });
}

TEST_F(NAVMapOverlaysTest, UnsetStyleReachesTheRendererAsZeroOrNone) {
  OnMain([&] {
    auto polyline = std::make_shared<NAVMapPolyline>();
    // Only the coordinates are set, so update hands the renderer the field defaults.
    polyline->setCoordinates({{{0, 0}}, {{1, 1}}});
    const Style zero{std::nullopt,
                     std::nullopt,
                     0,
                     0,
                     0,
                     platform::mapkit::kLineCapButt,
                     platform::mapkit::kLineJoinMiter,
                     std::nullopt};
    EXPECT_EQ(StyleOf(*polyline->renderer()), zero);
  });
}

// ---------------------------------------------------------------- through the managers

class OverlayManagersTest : public SettledMapTest {
 protected:
  // Each manager is registered under the name that the script uses; the harness is built from that
  // registry.
  OverlayManagersTest() {
    platform::bridge::ModuleRegistry registry;
    registry.Add<NAVMapManager>("NAVMapManager");
    registry.Add<NAVMapPolygonManager>("NAVMapPolygonManager");
    registry.Add<NAVMapPolylineManager>("NAVMapPolylineManager");
    registry.Add<NAVMapCircleManager>("NAVMapCircleManager");
    registry.Add<NAVMapCalloutManager>("NAVMapCalloutManager");
    harness_ = std::make_unique<platform::bridge::testing::ModuleHarness>(registry);
  }
  // Runs a UIManager call; its one answer line.
  std::string Call(const char* method, const Json& args) {
    auto call = harness_->Invoke("UIManager", method, args);
    env_.RunUntilIdle();
    std::vector<std::string> lines = call.answers->Take();
    return lines.size() == 1
               ? lines[0]
               : (call.accepted.ok() ? "no single answer" : call.accepted.error().message);
  }
  // An answer such as "resolve 12" gives tag 12: substr(8) skips the eight characters of "resolve
  // ". Any other answer fails the expectation and returns tag 0.
  int64_t Create(const char* component, const Json& props) {
    std::string answer = Call("createView", Json::array({component, props}));
    EXPECT_EQ(answer.rfind("resolve ", 0), 0u) << answer;
    return answer.rfind("resolve ", 0) == 0 ? std::stoll(answer.substr(8)) : 0;
  }
  template <typename V>
  std::shared_ptr<V> ViewAt(int64_t tag) {
    // Null when the tag has no view or the view is of another type.
    return std::dynamic_pointer_cast<V>(harness_->bridge().ViewForTag(tag));
  }

  std::unique_ptr<platform::bridge::testing::ModuleHarness> harness_;
};

TEST_F(OverlayManagersTest, EveryPropReachesItsMember) {
  const Json style = {{"strokeColor", "#0000ff80"}, {"strokeWidth", 3}, {"lineCap", "round"},
                      {"lineJoin", "bevel"},        {"miterLimit", 4},  {"lineDashPhase", 2},
                      {"lineDashPattern", {5, 1}}};
  Json polygon_props = style;
  polygon_props["fillColor"] = "#ff0000";
  polygon_props["coordinates"] = {{{"latitude", 0}, {"longitude", 0}},
                                  {{"latitude", 1}, {"longitude", 0}},
                                  {{"latitude", 1}, {"longitude", 1}}};
  Json circle_props = style;
  circle_props["fillColor"] = "#ff0000";
  circle_props["center"] = {{"latitude", 10}, {"longitude", 20}};
  circle_props["radius"] = 250;
  Json polyline_props = style;
  polyline_props["coordinates"] = polygon_props["coordinates"];

  const int64_t map = Create("NAVMap", Json::object());
  const int64_t polygon = Create("NAVMapPolygon", polygon_props);
  const int64_t circle = Create("NAVMapCircle", circle_props);
  const int64_t polyline = Create("NAVMapPolyline", polyline_props);
  const int64_t callout = Create("NAVMapCallout", {{"tooltip", true}, {"onPress", true}});
  // fillColor is not a polyline prop, so the update is rejected with the message shown.
  EXPECT_EQ(Call("updateView", Json::array({polyline, {{"fillColor", "#ff0000"}}})),
            R"(reject E_INVALID_PROPS NAVMapPolyline has no prop "fillColor")");
  for (int64_t child : {polygon, circle, polyline}) {
    // Index 9 is past the end each time, so each child is placed last in turn.
    EXPECT_EQ(Call("insertChild", Json::array({map, child, 9})), "resolve null");
  }

  // Lets the queued view work finish before the views are read on the main queue.
  env_.RunUntilIdle();
  platform::dispatch::DispatchQueue::Main()->Sync([&] {
    Style expected = kRestyled;
    // "#0000ff80" gives an alpha of 0x80 / 255, not kBlue's 0.5.
    expected.stroke = Color::FromRGBA(0, 0, 1, 0x80 / 255.0);
    for (int64_t tag : {polygon, circle, polyline}) {
      auto shape = ViewAt<NAVMapShape>(tag);
      ASSERT_NE(shape, nullptr);
      ASSERT_NE(shape->renderer(), nullptr) << tag;
      // The polyline has no fill prop, so its renderer's fill stays empty.
      expected.fill = tag == polyline ? std::nullopt : std::optional<Color>(kRed);
      EXPECT_EQ(StyleOf(*shape->renderer()), expected) << tag;
    }
    EXPECT_EQ(ViewAt<NAVMapCircle>(circle)->circle()->radius(), 250);
    EXPECT_EQ(ViewAt<NAVMapCircle>(circle)->centerCoordinate().longitude, 20);
    EXPECT_EQ(ViewAt<NAVMapPolygon>(polygon)->coordinates().size(), 3u);
    EXPECT_EQ(ViewAt<NAVMap>(map)->overlays().size(), 3u);
    EXPECT_TRUE(ViewAt<NAVMapCallout>(callout)->tooltip());
    ASSERT_TRUE(ViewAt<NAVMapCallout>(callout)->onPress());
    // Calling the stored block queues the event that the harness is then checked for.
    ViewAt<NAVMapCallout>(callout)->onPress()({{"action", "callout-press"}});
  });
  EXPECT_EQ(harness_->events().Take(),
            std::vector<std::string>{"view_event " + std::to_string(callout) +
                                     R"( onPress {"action":"callout-press"})"});

  // A later change of a shape on the map: the map draws it with the new value.
  EXPECT_EQ(Call("updateView", Json::array({circle, {{"radius", 600}}})), "resolve null");
  // The radius update re-added the circle, so the map now answers with the circle's new renderer.
  platform::dispatch::DispatchQueue::Main()->Sync([&] {
    auto shape = ViewAt<NAVMapCircle>(circle);
    EXPECT_EQ(ViewAt<NAVMap>(map)->RendererForOverlay(*shape), shape->renderer());
    EXPECT_EQ(shape->circle()->radius(), 600);
  });
}

}  // namespace
