#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_manager_test_support.h"
#include "navmaps/nav_map_marker.h"
#include "platform/dispatch/notification_center.h"
#include "platform/graphics/image.h"
#include "platform/mapkit/testing/map_view_testing.h"
#include "platform/ui/image_view.h"

namespace {

using platform::mapkit::Coordinate;
using platform::mapkit::CoordinateRegion;
using platform::mapkit::CoordinateSpan;
using platform::mapkit::testing::BeginUserRegionChange;
using platform::mapkit::testing::EndUserRegionChange;
using platform::mapkit::testing::SimulateRendering;
using platform::mapkit::testing::SimulateUserLocationUpdate;
using platform::mapkit::testing::UpdateUserRegion;
using platform::ui::Point;
using std::chrono::milliseconds;

constexpr double kDegree = std::numbers::pi / 180.0;

LocationInfo Sample(double latitude, double longitude, float heading, double timestamp) {
  LocationInfo sample;
  sample.coordinate = Coordinate{latitude, longitude};
  sample.heading = heading;
  sample.timestamp = timestamp;
  return sample;
}

platform::graphics::ImageRef SquareImage(double side) {
  return platform::graphics::Image::Blank(platform::graphics::Image::Format::kRGBA,
                                          static_cast<int>(side), static_cast<int>(side));
}

class TrackingTest : public ManagedMapTest {
 protected:
  // A "vehicle" marker whose image has loaded, shown through the map as the manager shows it.
  std::shared_ptr<NAVMapMarker> AddVehicleMarker(bool with_image = true) {
    auto marker = std::make_shared<NAVMapMarker>();
    marker->setIdentifier("vehicle");
    marker->setRotation(-1.0);
    marker->setSize({20, 20});
    marker->SetCoordinate({48.0, 11.0});
    marker->setImageSrc("vehicle.png");  // loaded by GiveImage (no bridge here)
    if (with_image) GiveImage(*marker);
    auto view = manager_->ViewForAnnotation(*map_, marker);
    return std::dynamic_pointer_cast<NAVMapMarker>(view);
  }
  static void GiveImage(NAVMapMarker& marker) {
    auto image_view = std::make_shared<platform::ui::ImageView>(SquareImage(20));
    image_view->SetBounds({{0, 0}, {20, 20}});
    image_view->SetCenter({10, 10});
    marker.AddSubview(image_view);
    marker.setMarkerImageView(image_view);
  }
  void Render() { SimulateRendering(*map_); }
};

TEST_F(TrackingTest, TenSamplesInOneStepLeaveTheNewestSevenPlayedInOrder) {
  std::vector<double> headings;
  OnMain([&] {
    auto marker = AddVehicleMarker();
    marker->markerImageView()->Observe("rotation", [&](platform::ui::View& view, auto) {
      headings.push_back(std::round(view.rotation() / kDegree));
    });
    map_->tracking().updateData(Sample(48.0, 11.0, 1, 1000));
    for (int i = 1; i <= 10; ++i)
      map_->tracking().updateData(Sample(48.0 + i * 1e-4, 11.0, 1 + i, 1000 + 100 * i));
  });
  env_.FastForwardBy(std::chrono::seconds(5));
  // The first sample, then the newest seven of the ten that waited, each in its own step.
  EXPECT_EQ(headings, (std::vector<double>{1, 5, 6, 7, 8, 9, 10, 11}));
  OnMain([&] {
    EXPECT_FALSE(map_->tracking().isAnimatingMarkers());
    // The drawn position trails by one sample.
    EXPECT_NEAR(map_->tracking().vehicleAnnotation()->coordinate().latitude, 48.0 + 9e-4, 1e-12);
  });
}

TEST_F(TrackingTest, StepDurationsFollowTheTimeBetweenSamples) {
  struct Case {
    double previous;
    double next;
    milliseconds step;
  };
  // The first sample counts from time 0, so it takes 0.25 s as all samples more than 1 s apart.
  const Case cases[] = {{10'000, 10'400, milliseconds(400)},
                        {10'000, 12'000, milliseconds(250)},
                        {10'000, 10'000, milliseconds(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    TearDown();
    SetUp();
    OnMain([&] {
      AddVehicleMarker();
      map_->tracking().updateData(Sample(48.0, 11.0, 0, c.previous));
    });
    env_.FastForwardBy(milliseconds(250));
    OnMain([&] {
      ASSERT_FALSE(map_->tracking().isAnimatingMarkers());
      map_->tracking().updateData(Sample(48.001, 11.0, 0, c.next));
      EXPECT_TRUE(map_->tracking().isAnimatingMarkers());
    });
    if (c.step.count() > 0) {
      env_.FastForwardBy(c.step - milliseconds(1));
      OnMain([&] { EXPECT_TRUE(map_->tracking().isAnimatingMarkers()); });
    }
    env_.FastForwardBy(milliseconds(1));
    OnMain([&] { EXPECT_FALSE(map_->tracking().isAnimatingMarkers()); });
  }
}

TEST_F(TrackingTest, AnOlderSampleIsNotAnimatedButBecomesTheCurrentData) {
  OnMain([&] {
    AddVehicleMarker();
    map_->tracking().updateData(Sample(48.0, 11.0, 0, 5000));
  });
  env_.FastForwardBy(std::chrono::seconds(1));
  OnMain([&] {
    map_->tracking().updateData(Sample(49.0, 12.0, 0, 4000));
    EXPECT_FALSE(map_->tracking().isAnimatingMarkers());
    EXPECT_EQ(map_->tracking().currentData()->timestamp, 4000);
  });
}

TEST_F(TrackingTest, InVehicleModeASampleDuringADragWaits) {
  OnMain([&] {
    AddVehicleMarker();
    map_->tracking().changeTrackingType(TrackingType::kVehicle, false);
  });
  env_.FastForwardBy(std::chrono::seconds(1));
  OnMain([&] { map_->tracking().updateData(Sample(48.0, 11.0, 0, 1000)); });
  env_.FastForwardBy(std::chrono::seconds(1));
  OnMain([&] {
    ASSERT_FALSE(map_->tracking().isAnimatingMarkers());
    BeginUserRegionChange(*map_);
    ASSERT_NE(map_->tracking().regionChangeObserveTimer(), nullptr);
    map_->tracking().updateData(Sample(48.5, 11.0, 5, 2000));
    // Queued: no step runs and the current sample stays.
    EXPECT_FALSE(map_->tracking().isAnimatingMarkers());
    EXPECT_EQ(map_->tracking().currentData()->timestamp, 1000);
    EndUserRegionChange(*map_);
    // The next sample plays the one that waited first.
    map_->tracking().updateData(Sample(48.6, 11.0, 6, 2400));
    EXPECT_TRUE(map_->tracking().isAnimatingMarkers());
    EXPECT_EQ(map_->tracking().currentData()->timestamp, 2000);
  });
}

TEST_F(TrackingTest, EndOfARegionChangeSwapsTheMarkersAndRecentresOnce) {
  std::shared_ptr<NAVMapMarker> tracking;
  OnMain([&] {
    tracking = AddVehicleMarker();
    Render();
    ASSERT_NE(map_->tracking().centeredVehicleMarker(), nullptr);
    EXPECT_EQ(tracking->alpha(), 1.0);
    EXPECT_EQ(map_->tracking().centeredVehicleMarker()->alpha(), 0.0);
    map_->tracking().updateData(Sample(48.01, 11.01, 0, 1000));
    BeginUserRegionChange(*map_);
    UpdateUserRegion(*map_, CoordinateRegion{{47.0, 10.0}, {0.02, 0.014}});
    // Switched to the vehicle while the user drags: the alphas wait for the end of the drag.
    map_->tracking().changeTrackingType(TrackingType::kVehicle, false);
    EXPECT_TRUE(map_->tracking().shouldRecenterMap());
    EXPECT_EQ(tracking->alpha(), 1.0);
  });
  // The step ends during the drag: the map holds.
  env_.FastForwardBy(std::chrono::seconds(1));
  OnMain([&] {
    EXPECT_TRUE(map_->tracking().isAnimatingMarkers());
    EndUserRegionChange(*map_);
    EXPECT_FALSE(map_->tracking().isAnimatingMarkers());
    EXPECT_FALSE(map_->tracking().shouldRecenterMap());
    EXPECT_EQ(tracking->alpha(), 0.0);
    EXPECT_EQ(map_->tracking().centeredVehicleMarker()->alpha(), 1.0);
    EXPECT_NEAR(map_->region().center.latitude, 48.01, 1e-12);
    EXPECT_NEAR(map_->region().center.longitude, 11.01, 1e-12);
    // Only once: the next region change stays where it is put.
    map_->SetRegion(CoordinateRegion{{47.5, 10.5}, {0.02, 0.014}}, false);
    EXPECT_NEAR(map_->region().center.latitude, 47.5, 1e-12);
  });
}

TEST_F(TrackingTest, InModeZeroEachRegionChangeBecomesTheFollowSpan) {
  OnMain([&] {
    map_->SetRegion(CoordinateRegion{{48.0, 11.0}, {0.3, 0.2}}, false);
    EXPECT_EQ(map_->tracking().singleTrackingTypeZoomLevel(), (CoordinateSpan{0.3, 0.2}));
    map_->tracking().changeTrackingType(TrackingType::kDevice, false);
    map_->SetRegion(CoordinateRegion{{48.0, 11.0}, {0.5, 0.4}}, false);
    EXPECT_EQ(map_->tracking().singleTrackingTypeZoomLevel(), (CoordinateSpan{0.3, 0.2}));
  });
}

// The follow span is the one the last region change in mode none left (the platform's own setter
// takes a delta of 0 there); a zero delta in it means the current span, each delta at most 50.
TEST_F(TrackingTest, SpanForTrackingType) {
  struct Case {
    CoordinateSpan zoom;
    CoordinateSpan current;
    TrackingType type;
    CoordinateSpan expected;
  };
  using enum TrackingType;
  const Case cases[] = {
      {{0.01, 0.007}, {0.3, 0.2}, kVehicle, {0.01, 0.007}},
      {{0.01, 0.007}, {0.3, 0.2}, kDevice, {0.01, 0.007}},
      {{0.01, 0.007}, {0.3, 0.2}, kBoth, {0.3, 0.2}},
      {{0, 0.007}, {0.3, 0.2}, kVehicle, {0.3, 0.2}},
      {{0, 0.007}, {80, 60}, kVehicle, {50, 50}},
  };
  OnMain([&] {
    NAVMapTracking& tracking = map_->tracking();
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.type));
      tracking.changeTrackingType(kNone, false);
      map_->platform::mapkit::MapView::SetRegion(CoordinateRegion{{10, 11}, c.zoom}, false);
      ASSERT_EQ(tracking.singleTrackingTypeZoomLevel(), c.zoom);
      // No phone position: the device mode keeps the camera where it is.
      tracking.changeTrackingType(kDevice, false);
      map_->SetRegion(CoordinateRegion{{10, 11}, c.current}, false);
      EXPECT_EQ(tracking.spanForTrackingType(c.type), c.expected);
    }
  });
}

TEST_F(TrackingTest, TheCentredMarkerComesWithTheImageEvenAfterRendering) {
  OnMain([&] {
    auto tracking = AddVehicleMarker(/*with_image=*/false);
    map_->tracking().changeTrackingType(TrackingType::kVehicle, false);
    Render();
    EXPECT_EQ(map_->tracking().centeredVehicleMarker(), nullptr);
    GiveImage(*tracking);
    ASSERT_NE(map_->tracking().centeredVehicleMarker(), nullptr);
    EXPECT_EQ(map_->tracking().centeredVehicleMarker()->alpha(), 1.0);
    EXPECT_EQ(tracking->alpha(), 0.0);
    EXPECT_EQ(map_->tracking().centeredVehicleMarker()->markerImageView()->image(),
              tracking->markerImageView()->image());
  });
}

TEST_F(TrackingTest, TheCentredMarkerSitsBelowTheCentreAndFollowsLayout) {
  OnMain([&] {
    AddVehicleMarker();
    Render();
    auto centered = map_->tracking().centeredVehicleMarker();
    ASSERT_NE(centered, nullptr);
    EXPECT_EQ(centered->center(), (Point{150, 310}));
    EXPECT_EQ(map_->tracking().originalCenteredVehicleMarkerCenterPoint(), (Point{150, 310}));
    map_->SetFrame({{50, 80}, {200, 400}});
    map_->LayoutIfNeeded();
    EXPECT_EQ(centered->center(), (Point{100, 210}));
  });
}

TEST_F(TrackingTest, TheCentredMarkerTakesTheHeadingLastApplied) {
  OnMain([&] {
    auto tracking = AddVehicleMarker();
    Render();
    // No heading applied yet and no rotation given (-1): unturned.
    EXPECT_EQ(map_->tracking().centeredVehicleMarker()->markerImageView()->rotation(), 0.0);
    map_->tracking().updateData(Sample(48.0, 11.0, 90, 1000));
    EXPECT_NEAR(map_->tracking().centeredVehicleMarker()->markerImageView()->rotation(),
                90 * kDegree, 1e-12);
    map_->tracking().changeTrackingType(TrackingType::kVehicle, false);
    EXPECT_NEAR(map_->tracking().centeredVehicleMarker()->markerImageView()->rotation(),
                90 * kDegree, 1e-12);
  });
}

TEST_F(TrackingTest, TheCentredMarkerMirrorsTheImageUntilTheTrackingMarkerIsCleared) {
  OnMain([&] {
    auto first = AddVehicleMarker();
    Render();
    auto observed = first->markerImageView();
    auto other = SquareImage(30);
    observed->SetImage(other);
    EXPECT_EQ(map_->tracking().centeredVehicleMarker()->markerImageView()->image(), other);

    // A later marker replaces the first; the observation stays on what was observed and is
    // removed from it, once, when the marker is cleared.
    auto second = std::make_shared<NAVMapMarker>();
    GiveImage(*second);
    int seconds_observer_calls = 0;
    second->markerImageView()->Observe("image", [&](auto&, auto) { ++seconds_observer_calls; });
    map_->tracking().setTrackingVehicleMarker(second);
    map_->tracking().setTrackingVehicleMarker(nullptr);
    EXPECT_FALSE(observed->HasObservers());
    EXPECT_TRUE(second->markerImageView()->HasObservers());
    second->markerImageView()->SetImage(SquareImage(5));
    EXPECT_EQ(seconds_observer_calls, 1);
    map_->tracking().setTrackingVehicleMarker(nullptr);
  });
}

TEST_F(TrackingTest, StatusBarHeightsMoveTheCentredMarker) {
  struct Case {
    std::vector<double> heights;
    double expected_y;
  };
  const Case cases[] = {
      {{40}, 300},      // taller: 10 points up
      {{40, 20}, 310},  // back to where it was made
      {{20}, 320},      // first change to another height: 10 points down
      {{40, 40}, 300},  // the same height again changes nothing
      {{40, 20, 20, 40}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heights.size());
    TearDown();
    SetUp();
    OnMain([&] {
      AddVehicleMarker();
      Render();
      for (double h : c.heights) {
        platform::dispatch::NotificationCenter::Default().Post(
            NAVMapTracking::kStatusBarFrameWillChangeNotification,
            {{NAVMapTracking::kStatusBarFrameUserInfoKey,
              {{"x", 0}, {"y", 0}, {"width", 300}, {"height", h}}}});
      }
      EXPECT_EQ(map_->tracking().centeredVehicleMarker()->center().y, c.expected_y);
    });
  }
}

TEST_F(TrackingTest, TheScriptsPhonePositionIsAOneTimeFallback) {
  OnMain([&] {
    map_->tracking().changeTrackingType(TrackingType::kDevice, false);
    map_->tracking().setPhoneLocation({52.0, 13.0});
    EXPECT_NEAR(map_->region().center.latitude, 52.0, 1e-12);
    // The follow span: in mode 0 the last region's span (the fixture's) became it.
    EXPECT_EQ(map_->region().span, (CoordinateSpan{0.02, 0.014}));
    map_->tracking().setPhoneLocation({53.0, 14.0});
    EXPECT_EQ(map_->tracking().phoneLocation().latitude, 52.0);
  });
  TearDown();
  SetUp();
  OnMain([&] {
    // A fix at latitude 0 does not count; one elsewhere does.
    map_->SetShowsUserLocation(true);
    SimulateUserLocationUpdate(*map_, Coordinate{0.0, 13.0});
    map_->tracking().setPhoneLocation({52.0, 13.0});
    EXPECT_EQ(map_->tracking().phoneLocation().latitude, 52.0);
  });
  TearDown();
  SetUp();
  OnMain([&] {
    map_->SetShowsUserLocation(true);
    SimulateUserLocationUpdate(*map_, Coordinate{51.0, 13.0});
    map_->tracking().setPhoneLocation({52.0, 13.0});
    EXPECT_FALSE(platform::mapkit::IsValidCoordinate(map_->tracking().phoneLocation()));
  });
}

TEST_F(TrackingTest, ModeChangesAndTheirCamera) {
  OnMain([&] {
    auto tracking = AddVehicleMarker();
    Render();
    map_->tracking().updateData(Sample(48.5, 11.5, 0, 1000));
    // The same mode without force changes nothing, not even the alphas.
    tracking->SetAlpha(0.5);
    map_->tracking().changeTrackingType(TrackingType::kNone, false);
    EXPECT_EQ(tracking->alpha(), 0.5);
    map_->tracking().changeTrackingType(TrackingType::kNone, true);
    EXPECT_EQ(tracking->alpha(), 1.0);
    // Vehicle: centred on the vehicle's drawn position at the follow span.
    map_->tracking().changeTrackingType(TrackingType::kVehicle, false);
    EXPECT_NEAR(map_->region().center.latitude,
                map_->tracking().vehicleAnnotation()->coordinate().latitude, 1e-12);
    EXPECT_EQ(map_->region().span, (CoordinateSpan{0.02, 0.014}));
    EXPECT_FALSE(map_->followUserLocation());
    // Device without any phone position: only the flags and the alphas.
    const auto before = map_->region();
    map_->tracking().changeTrackingType(TrackingType::kDevice, false);
    EXPECT_TRUE(map_->followUserLocation());
    EXPECT_EQ(map_->region().center.latitude, before.center.latitude);
    EXPECT_EQ(tracking->alpha(), 1.0);
    EXPECT_EQ(map_->tracking().centeredVehicleMarker()->alpha(), 0.0);
  });
}

}  // namespace

namespace {

TEST_F(TrackingTest, AMapLetGoOffTheMainQueueEndsItsObservationOnTheMainQueue) {
  std::shared_ptr<platform::ui::ImageView> observed;
  OnMain([&] {
    auto tracking = AddVehicleMarker();
    Render();
    observed = tracking->markerImageView();
    ASSERT_TRUE(observed->HasObservers());
  });
  // The host lets its views go after the main queue has stopped.
  manager_.reset();
  map_.reset();
  env_.RunUntilIdle();
  OnMain([&] {
    EXPECT_FALSE(observed->HasObservers());
    observed->SetImage(SquareImage(4));  // no map hears of it
    observed.reset();
  });
}

}  // namespace
