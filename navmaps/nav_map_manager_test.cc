/*
 * Tests NAVMapManager against a map made by ManagedMapTest, running map work on the main queue
 * through OnMain and moving the manual clock through env_. Region events reach the onChange
 * handler that SetUp installs and collect in changes_. TakeContinuous drains changes_, so each
 * check sees only the events since the last drain. Props are set through the manager's exported
 * PropTable, as the bridge would set them. Touches, drags, user-location fixes and bridge commands
 * come from the platform's testing helpers. The base fixture sets the map's region before the
 * handler exists, so that first region is never recorded.
 */
#include "navmaps/nav_map_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_manager_test_support.h"
#include "navmaps/nav_map_marker.h"
#include "platform/bridge/testing.h"
#include "platform/foundation/log.h"
#include "platform/mapkit/testing/gesture_testing.h"
#include "platform/mapkit/testing/map_view_testing.h"

namespace {

using platform::bridge::Json;
using platform::mapkit::Coordinate;
using platform::mapkit::CoordinateRegion;
using platform::mapkit::CoordinateSpan;
using platform::mapkit::testing::BeginUserRegionChange;
using platform::mapkit::testing::EndUserRegionChange;
using platform::mapkit::testing::SetAutomaticRendering;
using platform::mapkit::testing::SimulateDragEnd;
using platform::mapkit::testing::SimulateDragMove;
using platform::mapkit::testing::SimulateDragStart;
using platform::mapkit::testing::SimulateTap;
using platform::mapkit::testing::SimulateTouchBegan;
using platform::mapkit::testing::SimulateTouchEnded;
using platform::mapkit::testing::SimulateTouchMoved;
using platform::mapkit::testing::SimulateUserLocationUpdate;
using platform::ui::Point;
using std::chrono::milliseconds;

// Adds recording of region events on top of the fixture's map and manager.
class MapManagerTest : public ManagedMapTest {
 protected:
  void SetUp() override {
    ManagedMapTest::SetUp();
    // Installed after the base SetUp has set the region, so every test starts with changes_ empty.
    OnMain([&] { map_->onChange = [this](const Json& body) { changes_.push_back(body); }; });
  }
  // The fixture's starting region uses this span, 0.8° of latitude by 1.0° of longitude, in place
  // of its default 0.02 by 0.014.
  platform::mapkit::CoordinateSpan InitialSpan() const override { return {0.8, 1.0}; }
  // The "continuous" flags of the region events so far, and forgets them.
  std::vector<bool> TakeContinuous() {
    std::vector<bool> flags;
    // The flags keep the order in which the events arrived.
    for (const auto& change : changes_) flags.push_back(change["continuous"].get<bool>());
    changes_.clear();
    return flags;
  }
  // Sets a prop as the framework does.
  void SetProp(const std::string& name, const Json& value) {
    // The table is rebuilt from ExportProps on each call, so the binding is the same one the
    // bridge would use for the NAVMap view.
    platform::bridge::PropTable props("NAVMap");
    manager_->ExportProps(props);
    const auto* prop = props.Find(name);
    // A failed ASSERT here returns only from this helper, and the calling test goes on.
    ASSERT_NE(prop, nullptr) << name;
    // bind checks the value and returns a setter. Nothing reaches the map until the setter is
    // called, so a failed bind leaves the map unchanged.
    auto set = prop->bind(*map_, value, {});
    ASSERT_TRUE(set.ok()) << set.error().message;
    (*set)();
  }

  // The body of every onChange event since the last TakeContinuous or clear.
  std::vector<Json> changes_;
};

// Beginning a change reports at once. Over 350 ms the timer ticks at 100, 200 and 300 ms, which
// gives three more continuous events.
TEST_F(MapManagerTest, OneRegionChangeReportsAtWillEveryTenthOfASecondAndAtDid) {
  OnMain([&] { BeginUserRegionChange(*map_); });
  EXPECT_EQ(TakeContinuous(), (std::vector<bool>{true}));
  env_.FastForwardBy(milliseconds(350));
  EXPECT_EQ(TakeContinuous(), (std::vector<bool>{true, true, true}));
  // Before rendering has started there is no final event.
  OnMain([&] { EndUserRegionChange(*map_); });
  // Ending the change adds one more continuous event.
  EXPECT_EQ(TakeContinuous(), (std::vector<bool>{true}));
  // A full second later nothing else has come, so no final event is pending.
  env_.FastForwardBy(std::chrono::seconds(1));
  EXPECT_TRUE(changes_.empty());

  OnMain([&] {
    // WillStartRenderingMap emits one final event itself. After it, a begin and an end give the
    // will-change event, the end event and then the final one.
    manager_->WillStartRenderingMap(*map_);
    EXPECT_EQ(TakeContinuous(), (std::vector<bool>{false}));
    BeginUserRegionChange(*map_);
    EndUserRegionChange(*map_);
  });
  EXPECT_EQ(TakeContinuous(), (std::vector<bool>{true, true, false}));
  // The final event is the last one, with nothing queued behind it.
  ASSERT_TRUE(changes_.empty());
}

// A change of a map that has rendered ends with two events that are not continuous: the end of
// the change, and the rendering that the change starts.
TEST_F(MapManagerTest, AChangeAfterRenderingEndsWithTwoFinalEvents) {
  // With rendering turned on, the layout pass triggers the first rendering.
  OnMain([&] { SetAutomaticRendering(*map_, true); });
  OnMain([&] { map_->LayoutIfNeeded(); });
  env_.RunUntilIdle();
  EXPECT_EQ(TakeContinuous(), (std::vector<bool>{false}));  // the first rendering
  // Moves the centre 0.1° north with the span unchanged.
  OnMain([&] { map_->SetRegion(CoordinateRegion{{48.1, 11.0}, {0.8, 1.0}}, false); });
  env_.RunUntilIdle();
  EXPECT_EQ(TakeContinuous(), (std::vector<bool>{true, true, false, false}));
}

TEST_F(MapManagerTest, ASecondWillChangeEndsTheRunningTimer) {
  OnMain([&] {
    // A second will-change without an end must invalidate the first timer and leave a new one
    // running.
    manager_->RegionWillChange(*map_, false);
    auto first = map_->tracking().regionChangeObserveTimer();
    manager_->RegionWillChange(*map_, false);
    EXPECT_FALSE(first->IsValid());
    EXPECT_TRUE(map_->tracking().regionChangeObserveTimer()->IsValid());
  });
  // Drops the will-change events, so only timer ticks are counted below.
  TakeContinuous();
  env_.FastForwardBy(milliseconds(100));
  // After 100 ms there is exactly one tick. If the old timer still ran, there would be two.
  EXPECT_EQ(TakeContinuous().size(), 1u);
}

TEST_F(MapManagerTest, TheTimerHoldsTheMapWeaklyAndEndsWithIt) {
  std::shared_ptr<platform::dispatch::Timer> timer;
  std::weak_ptr<NAVMap> weak;
  OnMain([&] {
    manager_->RegionWillChange(*map_, false);
    timer = map_->tracking().regionChangeObserveTimer();
    weak = map_;
    // map_ is the only strong reference the test holds. The expiry check shows that neither the
    // manager's timer nor the tracking state keeps the map alive.
    map_.reset();
  });
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(timer->IsValid());
  // Runs the clock past several tick times, to check that nothing fires for the destroyed map.
  env_.FastForwardBy(std::chrono::seconds(1));
}

TEST_F(MapManagerTest, TheSpanIsClampedToTheDeltaLimits) {
  struct Case {
    double max_delta;
    double min_delta;
    CoordinateSpan span;
    CoordinateSpan expected;
  };
  const Case cases[] = {
      {0.5, 0, {0.8, 1.0}, {0.396, 0.495}},
      {0, 0.1, {0.04, 0.05}, {0.0808, 0.101}},
      {0, 0, {0.8, 1.0}, {0.8, 1.0}},
      {1e-8, 0, {0.8, 1.0}, {0.8, 1.0}},  // not above the single-precision epsilon
      {0.5, 0.1, {0.04, 0.2}, {0.04, 0.2}},
      {0, 0.1, {0.04, 0}, {0.04, 0}},  // a longitude delta of 0 cannot be scaled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span.longitude_delta);
    OnMain([&] {
      // The limits are zeroed before the region is placed and only then set to this case's values,
      // so any clamp can come only from the _regionChanged call.
      map_->setMaxDelta(0);
      map_->setMinDelta(0);
      // The platform's own setter: NAVMap would keep the current delta for a 0.
      map_->platform::mapkit::MapView::SetRegion(CoordinateRegion{{48.0, 11.0}, c.span}, false);
      map_->setMaxDelta(c.max_delta);
      map_->setMinDelta(c.min_delta);
      // Drops events raised while the case was being set up.
      changes_.clear();
      manager_->_regionChanged(*map_);
      EXPECT_NEAR(map_->region().span.latitude_delta, c.expected.latitude_delta, 1e-12);
      EXPECT_NEAR(map_->region().span.longitude_delta, c.expected.longitude_delta, 1e-12);
      // Each report is continuous; the last one has the clamped region.
      ASSERT_FALSE(changes_.empty());
      EXPECT_NEAR(changes_.back()["region"]["longitudeDelta"].get<double>(),
                  c.expected.longitude_delta, 1e-12);
      // TakeContinuous also empties changes_ for the next case.
      for (bool continuous : TakeContinuous()) EXPECT_TRUE(continuous);
    });
  }
}

// The expected list is in name order, so the comparison relies on props() iterating by name.
TEST_F(MapManagerTest, ThirtySevenPropsOfWhichTwelveEvents) {
  platform::bridge::PropTable props("NAVMap");
  manager_->ExportProps(props);
  std::vector<std::string> events;
  for (const auto& [name, prop] : props.props()) {
    // Only the two event kinds are collected. Plain value props are counted only in the total of
    // 37.
    if (prop.kind == "bubbling event" || prop.kind == "direct event")
      events.push_back(name + " " + prop.kind);
  }
  EXPECT_EQ(props.props().size(), 37u);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "onCalloutPress direct event", "onChange bubbling event",
                        "onLongPress bubbling event", "onMapTouched bubbling event",
                        "onMarkerDeselect direct event", "onMarkerDrag direct event",
                        "onMarkerDragEnd direct event", "onMarkerDragStart direct event",
                        "onMarkerPress direct event", "onMarkerSelect direct event",
                        "onPanDrag bubbling event", "onPress bubbling event"}));
  // Some of the value props that must be exported.
  for (const char* name : {"phoneLocation", "trackingType", "region", "mapType", "initialRegion",
                           "mapPadding", "legalLabelInsets", "maxDelta", "minDelta"}) {
    EXPECT_NE(props.Find(name), nullptr) << name;
  }
}

TEST_F(MapManagerTest, TrackingTypeProp) {
  struct Case {
    Json value;
    TrackingType expected;
  };
  using enum TrackingType;
  // The cases run in order on one map. "Vehicle" (the match is case-sensitive), "" and 7 all give
  // kNone. The null case follows a "both" and expects kBoth, so null keeps the previous value.
  const Case cases[] = {{"vehicle", kVehicle}, {"device", kDevice}, {"both", kBoth},
                        {"Vehicle", kNone},    {"", kNone},         {"both", kBoth},
                        {nullptr, kBoth},      {7, kNone}};
  OnMain([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value.dump());
      SetProp("trackingType", c.value);
      EXPECT_EQ(map_->tracking().trackingType(), c.expected);
    }
  });
}

TEST_F(MapManagerTest, PressesCarryTheProjectedCoordinate) {
  std::vector<Json> presses;
  std::vector<Json> long_presses;
  std::vector<Json> drags;
  OnMain([&] {
    map_->onPress = [&](const Json& body) { presses.push_back(body); };
    map_->onLongPress = [&](const Json& body) { long_presses.push_back(body); };
    map_->onPanDrag = [&](const Json& body) { drags.push_back(body); };
    SimulateTap(map_, {120, 200});
    ASSERT_EQ(presses.size(), 1u);
    // The expected coordinate comes from the map's own point conversion, so the test does not
    // depend on the projection.
    const Coordinate expected = map_->ConvertPointToCoordinate({120, 200}, map_.get());
    // The position is reported in the map view's points, as doubles.
    EXPECT_EQ(presses[0]["position"], (Json{{"x", 120.0}, {"y", 200.0}}));
    EXPECT_DOUBLE_EQ(presses[0]["coordinate"]["latitude"].get<double>(), expected.latitude);
    EXPECT_DOUBLE_EQ(presses[0]["coordinate"]["longitude"].get<double>(), expected.longitude);
    // The legal label of a map not laid out yet sits at its top left, and lets the tap through.
    SimulateTap(map_, {2, 2});
    EXPECT_EQ(presses.size(), 2u);

    // A pan reports only once "handlePanDrag" turned the recognizer on.
    SimulateTouchBegan(map_, {50, 50});
    SimulateTouchMoved({50, 80});
    SimulateTouchEnded({50, 80});
    // Without handlePanDrag, a pan reports nothing.
    EXPECT_TRUE(drags.empty());
    SetProp("handlePanDrag", true);
    SimulateTouchBegan(map_, {50, 50});
    SimulateTouchMoved({50, 80});
    SimulateTouchMoved({50, 90});
    SimulateTouchEnded({50, 90});
    // Two moves give at least two reports. GE also allows reports for the touch's start or end.
    EXPECT_GE(drags.size(), 2u);

    // This touch stays down across the FastForwardBy that follows, which gives the long-press
    // recognizer time to fire.
    SimulateTouchBegan(map_, {100, 300});
  });
  // A long press reports once, at its start.
  env_.FastForwardBy(std::chrono::seconds(1));
  OnMain([&] {
    SimulateTouchMoved({102, 300});
    SimulateTouchEnded({102, 300});
  });
  // The 2-point move does not cancel the long press, and lifting the finger adds no second report.
  EXPECT_EQ(long_presses.size(), 1u);
}

TEST_F(MapManagerTest, TwoVehicleMarkersShareOneView) {
  OnMain([&] {
    // Each marker gets an image source, so it is used as its own view rather than as a pin.
    auto make = [](const char* identifier) {
      auto marker = std::make_shared<NAVMapMarker>();
      marker->setIdentifier(identifier);
      marker->setImageSrc("vehicle.png");
      marker->SetCoordinate({48.1, 11.1});
      return marker;
    };
    auto first = make("vehicle");
    auto second = make("vehicle");
    auto other = make("home");
    map_->AddAnnotation(first);
    map_->AddAnnotation(second);
    map_->AddAnnotation(other);
    EXPECT_EQ(map_->ViewForAnnotation(*first), first);
    // The second marker with the "vehicle" identifier reuses the first one's view, while "home"
    // keeps its own. The tracking state takes the first marker as the vehicle marker.
    EXPECT_EQ(map_->ViewForAnnotation(*second), first);
    EXPECT_EQ(map_->ViewForAnnotation(*other), other);
    EXPECT_EQ(map_->tracking().trackingVehicleMarker(), first);
    EXPECT_EQ(first->annotation(), map_->tracking().vehicleAnnotation());
    EXPECT_EQ(first->map(), map_);
    EXPECT_EQ(second->map(), map_);
    // A plain point gets a hidden pin.
    auto point = std::make_shared<platform::mapkit::PointAnnotation>(Coordinate{48.0, 11.0});
    // Asked for a plain point annotation, the manager returns a hidden pin view.
    auto pin = manager_->ViewForAnnotation(*map_, point);
    ASSERT_NE(pin, nullptr);
    EXPECT_TRUE(pin->hidden());
    EXPECT_EQ(pin->ClassName(), "MKPinAnnotationView");
  });
}

TEST_F(MapManagerTest, MarkerDragsReportAndUnmatchedEndsAreHarmless) {
  std::vector<std::string> events;
  OnMain([&] {
    auto marker = std::make_shared<NAVMapMarker>();
    marker->setIdentifier("home");
    marker->setImageSrc("home.png");
    marker->SetCoordinate({48.0, 11.0});
    marker->SetDraggable(true);
    marker->SetBounds({{0, 0}, {20, 20}});
    map_->AddAnnotation(marker);
    map_->onMarkerDragStart = [&](const Json& body) { events.push_back("start " + body.dump()); };
    map_->onMarkerDrag = [&](const Json& body) {
      events.push_back("drag " + body["id"].get<std::string>());
    };
    map_->onMarkerDragEnd = [&](const Json& body) {
      events.push_back("end " + body["id"].get<std::string>());
    };

    // An end without a start.
    manager_->AnnotationViewDidChangeDragState(*map_, *marker, platform::mapkit::DragState::kEnding,
                                               platform::mapkit::DragState::kNone);
    EXPECT_FALSE(marker->HasObservers());
    // Two starts and one end: observed once, and no longer after the end.
    manager_->AnnotationViewDidChangeDragState(
        *map_, *marker, platform::mapkit::DragState::kStarting, platform::mapkit::DragState::kNone);
    ASSERT_TRUE(SimulateDragStart(*map_, *marker));
    SimulateDragMove(*map_, *marker, {100, 100});
    SimulateDragEnd(*map_, *marker);
    EXPECT_FALSE(marker->HasObservers());
    // Moving the marker after the drag has ended must not report a drag, which shows the
    // observation has stopped.
    marker->SetCenter({5, 5});
  });
  const std::string start =
      R"(start {"coordinate":{"latitude":48.0,"longitude":11.0},"id":"home"})";
  EXPECT_EQ(events, (std::vector<std::string>{"end home", start, start, "drag home", "end home"}));
}

TEST_F(MapManagerTest, TheCommandRunsOnTheMapOfItsTagOnly) {
  // The harness creates the view through UIManager's createView, as the bridge would.
  platform::bridge::ModuleRegistry registry;
  registry.Add<NAVMapManager>("NAVMapManager");
  platform::bridge::testing::ModuleHarness harness(registry);
  auto tags = harness.Invoke("UIManager", "createView", Json::array({"NAVMap", nullptr}));
  // The tag comes back asynchronously, so the queue must run before the answer can be taken.
  env_.RunUntilIdle();
  auto tag = platform::bridge::testing::ResolvedValue(tags.answers->Take());
  ASSERT_TRUE(tag);
  auto map = std::dynamic_pointer_cast<NAVMap>(harness.bridge().ViewForTag(tag->get<int64_t>()));
  ASSERT_NE(map, nullptr);

  const Json location = {
      {"latitude", 48.2}, {"longitude", 11.2}, {"heading", 30}, {"timestamp", 5000}};
  // The command is routed by tag. Its timestamp and the vehicle's latitude land in that map's
  // tracking data, marked as not a user location.
  harness.Invoke("NAVMapManager", "updateVehicleLocation", Json::array({*tag, location}));
  env_.RunUntilIdle();
  OnMain([&] {
    ASSERT_TRUE(map->tracking().currentData());
    EXPECT_EQ(map->tracking().currentData()->timestamp, 5000);
    EXPECT_FALSE(map->tracking().currentData()->isUserLocation);
    EXPECT_NEAR(map->tracking().vehicleAnnotation()->coordinate().latitude, 48.2, 1e-12);
  });

  platform::foundation::LogCapture log;
  // 9999 names no view, so the manager logs the error text checked below.
  harness.Invoke("NAVMapManager", "updateVehicleLocation", Json::array({9999, location}));
  env_.RunUntilIdle();
  EXPECT_TRUE(log.Contains("Invalid view returned from registry, expecting NAVMap, got: null"));
}

TEST_F(MapManagerTest, UserLocationFeedsTheDeviceModesAndFollowsOnce) {
  OnMain([&] {
    // With followsUserLocation on, the first fix recentres the map on 52° N and then clears the
    // flag, so following happens once.
    map_->SetShowsUserLocation(true);
    SetProp("followsUserLocation", true);
    SimulateUserLocationUpdate(*map_, Coordinate{52.0, 13.0});
    EXPECT_NEAR(map_->region().center.latitude, 52.0, 1e-12);
    EXPECT_FALSE(map_->followUserLocation());
  });
  env_.FastForwardBy(std::chrono::seconds(1));
  OnMain([&] {
    // After the map has moved away, the next fix leaves the centre at 40° N.
    map_->SetRegion(CoordinateRegion{{40.0, 10.0}, {0.8, 1.0}}, false);
    SimulateUserLocationUpdate(*map_, Coordinate{52.5, 13.0});
    EXPECT_NEAR(map_->region().center.latitude, 40.0, 1e-12);
    // In device mode each fix moves the centre.
    map_->tracking().changeTrackingType(TrackingType::kDevice, false);
  });
  env_.FastForwardBy(std::chrono::seconds(1));
  OnMain([&] {
    // In device mode the fix recentres the map on 53° N.
    SimulateUserLocationUpdate(*map_, Coordinate{53.0, 13.5});
    EXPECT_NEAR(map_->region().center.latitude, 53.0, 1e-12);
  });
}

}  // namespace
