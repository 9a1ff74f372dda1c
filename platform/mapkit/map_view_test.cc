/*
 * Tests of MapView that run each map call on the main queue under a clock that moves only when the
 * test advances it, with a delegate that writes every callback into an ordered list of strings.
 * The fixture builds a 300 by 200 map with automatic rendering switched off, so rendering events
 * appear only in the test that turns it back on. Each test compares that list, or the map's
 * region, annotations, views and overlays, with expected values, advancing the clock so that
 * animated region changes and animation blocks can end. Several tests loop over a table of cases
 * or steps, tracing each by name.
 */
#include "platform/mapkit/map_view.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"
#include "platform/mapkit/testing/map_view_testing.h"
#include "platform/ui/animation.h"

namespace platform::mapkit {
namespace {

using std::chrono::milliseconds;

// Writes down what the map tells it, in order.
class RecordingDelegate : public MapViewDelegate {
 public:
  // Records "will" or "did", with " animated" appended when animated, then runs the test's hook if
  // one is set; the hook runs inside the callback, which is how tests make changes from within
  // will and did.
  void RegionWillChange(MapView& map, bool animated) override {
    Note("will", animated);
    if (on_will) on_will(map);
  }
  void RegionDidChange(MapView& map, bool animated) override {
    Note("did", animated);
    // Keeps the region as it stands when did arrives, so a test can tell which of several joined
    // changes did reports.
    did_regions.push_back(map.region());
    if (on_did) on_did(map);
  }
  std::shared_ptr<AnnotationView> ViewForAnnotation(
      MapView& /*map*/, const std::shared_ptr<Annotation>& annotation) override {
    // Logged before answering so a test can count the asks; with no view_for hook the answer is
    // none and the map falls back to its own view.
    events.push_back("view?");
    return view_for ? view_for(annotation) : nullptr;
  }
  std::shared_ptr<OverlayRenderer> RendererForOverlay(
      MapView& /*map*/, const std::shared_ptr<Overlay>& overlay) override {
    events.push_back("renderer?");
    // A new renderer on every call, kept in renderers, so a test can tell calls apart and compare
    // the map's stored renderer with the latest one.
    auto renderer = std::make_shared<OverlayPathRenderer>(overlay);
    renderers.push_back(renderer);
    return renderer;
  }
  void DidUpdateUserLocation(MapView& /*map*/, UserLocation& /*user_location*/) override {
    events.push_back("user location");
  }
  void WillStartRenderingMap(MapView& /*map*/) override { events.push_back("render start"); }
  void DidFinishRenderingMap(MapView& /*map*/, bool fully) override {
    events.push_back(fully ? "render finish" : "render partial");
  }
  void AnnotationViewDidChangeDragState(MapView& /*map*/, AnnotationView& /*view*/,
                                        DragState new_state, DragState old_state) override {
    // Logs the transition as "drag old->new" using the enum's integer values.
    events.push_back("drag " + std::to_string(static_cast<int>(old_state)) + "->" +
                     std::to_string(static_cast<int>(new_state)));
  }

  void Note(const std::string& what, bool animated) {
    events.push_back(what + (animated ? " animated" : ""));
  }

  // Every callback in arrival order; tests compare the whole list with an Events value, so an
  // extra or missing callback fails.
  std::vector<std::string> events;
  std::vector<CoordinateRegion> did_regions;
  std::vector<std::shared_ptr<OverlayRenderer>> renderers;
  // Optional hooks; when empty the callback only records.
  std::function<void(MapView&)> on_will;
  std::function<void(MapView&)> on_did;
  std::function<std::shared_ptr<AnnotationView>(const std::shared_ptr<Annotation>&)> view_for;
};

using Events = std::vector<std::string>;

class MapViewTest : public ::testing::Test {
 protected:
  // Built on the main queue because the map is main-queue only. The map holds the delegate weakly,
  // so the fixture's delegate_ keeps it alive for the whole test.
  void SetUp() override {
    OnMain([this] {
      map_ = std::make_shared<MapView>(graphics::MakeRect(0, 0, 300, 200));
      testing::SetAutomaticRendering(*map_, false);
      map_->SetDelegate(delegate_);
    });
  }
  void TearDown() override {
    // Released on the main queue too, while the clock environment still exists.
    OnMain([this] { map_.reset(); });
  }
  // The block has run by the time this returns, so checks written after OnMain see its effects.
  void OnMain(const std::function<void()>& block) { dispatch::DispatchQueue::Main()->Sync(block); }

  // Delayed work, such as the end of an animation, runs only when the test calls FastForwardBy or
  // RunUntilIdle.
  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<MapView> map_;
};

// Two regions with different centres and spans, so a check on latitude or span tells which one was
// applied last.
const CoordinateRegion kVienna{{48.2, 16.37}, {0.2, 0.3}};
const CoordinateRegion kGraz{{47.07, 15.44}, {0.1, 0.1}};

TEST_F(MapViewTest, HasAnAttributionLabel) {
  OnMain([this] {
    // The attribution label is the first subview.
    ASSERT_FALSE(map_->subviews().empty());
    EXPECT_EQ(map_->subviews()[0]->ClassName(), "MKAttributionLabel");
    EXPECT_EQ(map_->ClassName(), "MKMapView");
    // Before any layout the label sits at the top left; a touch there is the map's.
    EXPECT_EQ(map_->HitTest({2, 2}), map_);
  });
}

TEST_F(MapViewTest, KeepsTheRegionExactlyAsSet) {
  OnMain([this] {
    map_->SetRegion(kVienna, false);
    EXPECT_EQ(map_->region().center.latitude, 48.2);
    EXPECT_EQ(map_->region().span, kVienna.span);
    // An invalid centre and, next, a negative latitude span are both rejected, so the longitude
    // still shows the first region.
    map_->SetRegion({kInvalidCoordinate, {1, 1}}, false);
    map_->SetRegion({{0, 0}, {-1, 1}}, false);
    EXPECT_EQ(map_->region().center.longitude, 16.37);
    // Moving only the centre keeps the span of the region set before.
    map_->SetCenterCoordinate({48, 16}, false);
    EXPECT_EQ(map_->region().span, kVienna.span);
    EXPECT_EQ(map_->region().center.latitude, 48);
  });
}

TEST_F(MapViewTest, DeliveryOfRegionChanges) {
  struct Case {
    const char* name;
    std::function<void(MapView&)> change;
    Events at_once;
    Events at_end;
  };
  // Each case lists the events right after the change and again after 400 ms, which is past the
  // 0.3 s animation.
  const Case kCases[] = {
      {"unanimated",
       [](MapView& m) { m.SetRegion(kVienna, false); },
       {"will", "did"},
       {"will", "did"}},
      {"animated",
       [](MapView& m) { m.SetRegion(kVienna, true); },
       {"will animated"},
       {"will animated", "did animated"}},
      {"second change while animating",
       [](MapView& m) {
         // The unanimated change joins the animation under way: no second pair, and did still
         // arrives animated at the animation's end.
         m.SetRegion(kVienna, true);
         m.SetRegion(kGraz, false);
       },
       {"will animated"},
       {"will animated", "did animated"}},
      {"gesture",
       [](MapView& m) {
         // Will goes out at the start of the gesture; the animated SetRegion and the update both
         // join it, and the pair ends unanimated at EndUserRegionChange.
         testing::BeginUserRegionChange(m);
         m.SetRegion(kGraz, true);
         testing::UpdateUserRegion(m, kVienna);
         testing::EndUserRegionChange(m);
       },
       {"will", "did"},
       {"will", "did"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The map is shared by all cases, so each starts from the region the previous case left, with
    // any animation already over.
    delegate_->events.clear();
    OnMain([&] { c.change(*map_); });
    EXPECT_EQ(delegate_->events, c.at_once);
    env_.FastForwardBy(milliseconds(400));
    EXPECT_EQ(delegate_->events, c.at_end);
  }
}

TEST_F(MapViewTest, ChangeInsideAnAnimationBlockEndsRightAfterItsCompletion) {
  OnMain([this] {
    // A 0.5 s block; the change inside it passes animated false yet arrives as animated because it
    // is part of the block.
    ui::Animate(
        0.5,
        [this] {
          map_->SetCenterCoordinate({10, 10}, false);
        },
        [this](bool) { delegate_->events.push_back("completion"); });
  });
  EXPECT_EQ(delegate_->events, (Events{"will animated"}));
  // At 499 ms the block has not completed, so did is still held back.
  env_.FastForwardBy(milliseconds(499));
  EXPECT_EQ(delegate_->events, (Events{"will animated"}));
  // At exactly 500 ms the completion runs first, then did.
  env_.FastForwardBy(milliseconds(1));
  EXPECT_EQ(delegate_->events, (Events{"will animated", "completion", "did animated"}));
  EXPECT_EQ(delegate_->did_regions.back().center.latitude, 10);
}

TEST_F(MapViewTest, ChangesFromInsideWillAndDidSendNoNewPair) {
  // SetRegion from inside will joins the change under way; the outer SetRegion then applies Vienna
  // over it.
  delegate_->on_will = [](MapView& map) { map.SetRegion(kGraz, false); };
  delegate_->on_did = [](MapView& map) {
    // Sets an animated change from inside did; the guard stops it from setting again once the
    // region is at latitude 1.
    if (map.region().center.latitude != 1) map.SetCenterCoordinate({1, 1}, true);
  };
  OnMain([this] { map_->SetRegion(kVienna, false); });
  // 400 ms lets any animation started inside did end; still only one pair is recorded.
  env_.FastForwardBy(milliseconds(400));
  EXPECT_EQ(delegate_->events, (Events{"will", "did"}));
  // The did saw the change made last (the set region replaced the one from inside will).
  EXPECT_EQ(delegate_->did_regions[0].center.latitude, 48.2);
  // The change from inside did took effect, though no did reported it.
  OnMain([this] { EXPECT_EQ(map_->region().center.latitude, 1); });
}

TEST_F(MapViewTest, AnnotationsKeepTheirOrderAndViews) {
  auto a = std::make_shared<PointAnnotation>(Coordinate{48.2, 16.37});
  auto b = std::make_shared<PointAnnotation>(Coordinate{48.25, 16.4});
  auto own_view = std::make_shared<AnnotationView>();
  // The delegate supplies a view for b only; a gets the map's default view.
  delegate_->view_for = [&](const std::shared_ptr<Annotation>& annotation) {
    return annotation == b ? own_view : nullptr;
  };
  OnMain([&] {
    map_->SetRegion(kVienna, false);
    map_->AddAnnotation(a);
    map_->AddAnnotation(b);
    map_->AddAnnotation(a);  // already there: not asked again
    // The user location joins the list after a and b and is asked for a view like any annotation.
    map_->SetShowsUserLocation(true);
    auto list = map_->annotations();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], b);
    EXPECT_EQ(list[2], map_->user_location());
    // No view from the delegate: the map's own pin.
    EXPECT_EQ(map_->ViewForAnnotation(*a)->ClassName(), "MKPinAnnotationView");
    EXPECT_EQ(map_->ViewForAnnotation(*b), own_view);
    EXPECT_EQ(own_view->annotation(), b);
    EXPECT_EQ(own_view->superview(), map_);
    // The view stands at its annotation's point.
    Point point = map_->ConvertCoordinateToPoint(b->coordinate(), nullptr);
    EXPECT_NEAR(own_view->center().x, point.x, 1e-9);
    EXPECT_NEAR(own_view->center().y, point.y, 1e-9);

    // Removing b takes its view out of the map.
    map_->RemoveAnnotation(b);
    EXPECT_EQ(own_view->superview(), nullptr);
    // Hiding the user location removes it, leaving only a.
    map_->SetShowsUserLocation(false);
    EXPECT_EQ(map_->annotations().size(), 1u);
    EXPECT_EQ(map_->ViewForAnnotation(*b), nullptr);
  });
  // Will and did from SetRegion, then one ask each for a, b and the user location; the second add
  // of a asks nothing.
  EXPECT_EQ(delegate_->events, (Events{"will", "did", "view?", "view?", "view?"}));
}

// Counts the reads of its coordinate: each read is a placement of its view.
class CountingAnnotation : public PointAnnotation {
 public:
  using PointAnnotation::PointAnnotation;
  // Counts reads through a const method, hence the mutable counter; the test takes each read to be
  // one placement.
  Coordinate coordinate() const override {
    ++reads;
    return PointAnnotation::coordinate();
  }
  mutable int reads = 0;
};

TEST_F(MapViewTest, AddingAnAnnotationPlacesOnlyItsView) {
  std::vector<std::shared_ptr<CountingAnnotation>> added;
  OnMain([&] {
    map_->SetRegion(kVienna, false);
    // 50 annotations 0.001 degrees apart; if each add placed every view, the first would be read
    // 50 times, not once.
    for (int i = 0; i < 50; ++i) {
      added.push_back(std::make_shared<CountingAnnotation>(Coordinate{48.2 + i * 1e-3, 16.37}));
      map_->AddAnnotation(added.back());
    }
  });
  // The first one's view was placed when it came, not again for each that followed.
  for (size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(added[i]->reads, 1);
  }
}

// After each step the views stand where placing all of them again would put them: adding one
// places its view as the full placement does, and nothing else moved.
TEST_F(MapViewTest, PlacementAfterEachStepMatchesAFullPlacement) {
  auto point = [](double lat, double lon) {
    return std::make_shared<PointAnnotation>(Coordinate{lat, lon});
  };
  auto a = point(48.21, 16.36);
  auto offset = point(48.22, 16.38);
  // An annotation with the invalid coordinate; its view must still match the full placement.
  auto nowhere = point(kInvalidCoordinate.latitude, kInvalidCoordinate.longitude);
  auto first_sharer = point(48.23, 16.30);
  auto second_sharer = point(48.18, 16.41);
  auto stood_for = point(48.24, 16.33);  // not on the map: the view of standing_in shows it
  auto standing_in = point(48.19, 16.32);
  auto during_animation = point(48.17, 16.35);
  auto during_drag = point(48.16, 16.39);
  auto offset_view = std::make_shared<AnnotationView>();
  // Offset (5, -7) checks that placement adds the centre offset; draggable so the drag step can
  // start.
  offset_view->SetCenterOffset({5, -7});
  offset_view->SetDraggable(true);
  auto shared_view = std::make_shared<AnnotationView>();
  // A view made for stood_for; the final check expects it at stood_for's point, although it is
  // added for standing_in.
  auto stand_in_view = std::make_shared<AnnotationView>(stood_for, std::nullopt);
  delegate_->view_for =
      [&](const std::shared_ptr<Annotation>& annotation) -> std::shared_ptr<AnnotationView> {
    if (annotation == offset) return offset_view;
    if (annotation == first_sharer || annotation == second_sharer) return shared_view;
    if (annotation == standing_in) return stand_in_view;
    return nullptr;
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // The steps run in order on one map, each building on the state the previous left.
  const Step kSteps[] = {
      {"add", [&] { map_->AddAnnotation(a); }},
      {"add with a centre offset", [&] { map_->AddAnnotation(offset); }},
      {"add without a coordinate", [&] { map_->AddAnnotation(nowhere); }},
      {"add two that share a view",
       [&] {
         map_->AddAnnotation(first_sharer);
         map_->AddAnnotation(second_sharer);
       }},
      {"add one whose view shows another", [&] { map_->AddAnnotation(standing_in); }},
      {"move the region", [&] { map_->SetRegion(kGraz, false); }},
      {"add during an animated region change",
       [&] {
         // The annotation is added while the animated change is still under way.
         map_->SetRegion(kVienna, true);
         map_->AddAnnotation(during_animation);
       }},
      {"add during a drag",
       [&] {
         // A failing ASSERT returns only from this lambda, so the comparison below still runs.
         ASSERT_TRUE(testing::SimulateDragStart(*map_, *offset_view));
         // The dragged view is moved away from its annotation; a full placement skips dragged
         // views, so it must not move back.
         testing::SimulateDragMove(*map_, *offset_view, {20, 30});
         map_->AddAnnotation(during_drag);
       }},
      {"end the drag", [&] { testing::SimulateDragEnd(*map_, *offset_view); }},
      {"remove one of two that share a view", [&] { map_->RemoveAnnotation(first_sharer); }},
      {"remove and add again",
       [&] {
         // Removing and adding again puts a at the end of the order.
         map_->RemoveAnnotation(a);
         map_->AddAnnotation(a);
       }},
      {"show the user location with a fix",
       [&] {
         // The fix comes before showing, so the user location has a coordinate when it is added.
         testing::SimulateUserLocationUpdate(*map_, Coordinate{48.2, 16.37});
         map_->SetShowsUserLocation(true);
       }},
      {"add what is there already", [&] { map_->AddAnnotation(second_sharer); }},
  };
  OnMain([&] { map_->SetRegion(kVienna, false); });
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    OnMain([&] {
      step.run();
      // Centres as the step left them, then after placing every view again; any difference means
      // the step left a view out of place. Every annotation is expected to have a view here.
      std::vector<Point> centers;
      for (const auto& annotation : map_->annotations()) {
        centers.push_back(map_->ViewForAnnotation(*annotation)->center());
      }
      map_->PlaceAnnotationViews();
      std::vector<Point> placed;
      for (const auto& annotation : map_->annotations()) {
        placed.push_back(map_->ViewForAnnotation(*annotation)->center());
      }
      EXPECT_EQ(centers, placed);
    });
  }
  // Lets the animated change from the steps finish.
  env_.RunUntilIdle();
  OnMain([&] {
    // First_sharer is gone, a moved to the end by re-adding, and the user location comes last.
    EXPECT_EQ(map_->annotations(), (std::vector<std::shared_ptr<Annotation>>{
                                       offset, nowhere, second_sharer, standing_in,
                                       during_animation, during_drag, a, map_->user_location()}));
    // Views stand at the annotation they show.
    Point stood = map_->ConvertCoordinateToPoint(stood_for->coordinate(), nullptr);
    EXPECT_NEAR(stand_in_view->center().x, stood.x, 1e-9);
    EXPECT_NEAR(stand_in_view->center().y, stood.y, 1e-9);
    // The shared view is expected at first_sharer's x, though only second_sharer of the pair
    // remains on the map.
    Point shared = map_->ConvertCoordinateToPoint(first_sharer->coordinate(), nullptr);
    EXPECT_NEAR(shared_view->center().x, shared.x, 1e-9);
  });
}

TEST_F(MapViewTest, ASharedViewLeavesWithItsLastAnnotation) {
  auto a = std::make_shared<PointAnnotation>(Coordinate{48.2, 16.37});
  auto b = std::make_shared<PointAnnotation>(Coordinate{48.25, 16.4});
  auto shared_view = std::make_shared<AnnotationView>();
  delegate_->view_for = [&](const std::shared_ptr<Annotation>&) { return shared_view; };
  OnMain([&] {
    map_->AddAnnotation(a);
    map_->AddAnnotation(b);
    // B still uses the shared view, so removing a leaves the view on the map.
    map_->RemoveAnnotation(a);
    EXPECT_EQ(shared_view->superview(), map_);
    EXPECT_EQ(map_->ViewForAnnotation(*a), nullptr);
    EXPECT_EQ(map_->ViewForAnnotation(*b), shared_view);
    map_->AddAnnotation(a);
    // After a is added back, the view stays while a still uses it.
    map_->RemoveAnnotation(b);
    EXPECT_EQ(shared_view->superview(), map_);
    map_->RemoveAnnotation(a);
    map_->RemoveAnnotation(a);  // gone already: nothing happens
    EXPECT_EQ(shared_view->superview(), nullptr);
    EXPECT_TRUE(map_->annotations().empty());
  });
}

TEST_F(MapViewTest, PinShowsItsTintAndStandsOnItsNeedle) {
  OnMain([&] {
    auto pin = std::make_shared<PinAnnotationView>();
    ASSERT_TRUE(pin->image());
    EXPECT_EQ(pin->bounds().size, pin->image()->size());
    // The needle's tip is the annotation's point.
    EXPECT_EQ(pin->center_offset().y, -pin->bounds().size.height / 2);
    auto head = [&] {
      // Samples the pixel at the image's middle column, row 4.
      auto pixel = pin->image()->PixelRGBA(pin->image()->pixel_width() / 2, 4);
      return std::array<int, 3>{pixel[0], pixel[1], pixel[2]};
    };
    // The default tint has full red at that pixel.
    EXPECT_EQ(head()[0], 255);
    pin->SetPinTintColor(graphics::Color::FromRGBA(0, 0, 1, 1));
    EXPECT_EQ(head(), (std::array<int, 3>{0, 0, 255}));
    // The image for a tint has the size of the pin's own image.
    EXPECT_EQ(PinAnnotationView::PinImage(graphics::Color::FromRGBA(0, 0, 1, 1))->size(),
              pin->image()->size());
  });
}

TEST_F(MapViewTest, PinsOfOneTintShareTheirImage) {
  OnMain([&] {
    auto first = std::make_shared<PinAnnotationView>();
    auto second = std::make_shared<PinAnnotationView>();
    ASSERT_TRUE(first->image());
    // Pins of the same tint hold the same image object, compared by pointer.
    EXPECT_EQ(first->image(), second->image());
    const graphics::Color blue = graphics::Color::FromRGBA(0, 0, 1, 1);
    first->SetPinTintColor(blue);
    // Tinting one pin gives it a new image and leaves the other's alone.
    EXPECT_NE(first->image(), second->image());
    second->SetPinTintColor(blue);
    EXPECT_EQ(first->image(), second->image());
    // Many tints in turn: each pin still shows its own.
    auto head = [](const PinAnnotationView& pin) {
      auto pixel = pin.image()->PixelRGBA(pin.image()->pixel_width() / 2, 4);
      return std::array<int, 3>{pixel[0], pixel[1], pixel[2]};
    };
    // Sixteen tints, red 0 to 255 in steps of 17 with blue as 255 minus red; each new pin must
    // show its own tint.
    for (int red = 0; red <= 255; red += 17) {
      SCOPED_TRACE(red);
      auto pin = std::make_shared<PinAnnotationView>();
      pin->SetPinTintColor(graphics::Color::FromRGBA(red / 255.0, 0, (255 - red) / 255.0, 1));
      EXPECT_EQ(head(*pin), (std::array<int, 3>{red, 0, 255 - red}));
    }
    // After all those tints the first pin still shows its blue.
    EXPECT_EQ(head(*first), (std::array<int, 3>{0, 0, 255}));
    // Clearing the tint returns to the default red.
    second->SetPinTintColor(std::nullopt);
    EXPECT_EQ(head(*second)[0], 255);
  });
}

TEST_F(MapViewTest, RendererIsAskedOnEveryAdd) {
  auto circle = Circle::WithCenterCoordinate({48.2, 16.37}, 500);
  OnMain([&] {
    map_->AddOverlay(circle);
    // Removal also drops the renderer.
    map_->RemoveOverlay(circle);
    EXPECT_EQ(map_->RendererForOverlay(*circle), nullptr);
    map_->AddOverlay(circle);
    map_->AddOverlay(circle);  // again: moves on top, asks again
    EXPECT_EQ(map_->overlays().size(), 1u);
    EXPECT_EQ(map_->RendererForOverlay(*circle), delegate_->renderers.back());
  });
  // One renderer for each of the three adds; the map keeps only the latest.
  EXPECT_EQ(delegate_->renderers.size(), 3u);
}

TEST_F(MapViewTest, ShowAnnotationsMovesTheCameraAndAddsNothing) {
  auto a = std::make_shared<PointAnnotation>(Coordinate{48.0, 16.0});
  auto b = std::make_shared<PointAnnotation>(Coordinate{48.5, 17.0});
  OnMain([&] {
    map_->ShowAnnotations({a, b}, false);
    // ShowAnnotations only moves the camera; nothing is added.
    EXPECT_TRUE(map_->annotations().empty());
    MapRect visible = map_->visible_map_rect();
    EXPECT_TRUE(MapRectContainsPoint(visible, MapPointForCoordinate(a->coordinate())));
    EXPECT_TRUE(MapRectContainsPoint(visible, MapPointForCoordinate(b->coordinate())));
    // The longitudes 16.0 to 17.0 span 1.0; a tenth more on each side gives 1.2, kept exactly
    // because the region is not fitted to the view's aspect.
    EXPECT_NEAR(map_->region().span.longitude_delta, 1.2, 1e-9);  // a tenth more on each side
    CoordinateRegion before = map_->region();
    // An empty list leaves the region as it was.
    map_->ShowAnnotations({}, false);
    EXPECT_EQ(map_->region().span, before.span);
  });
}

TEST_F(MapViewTest, VisibleRectWithPaddingAndNullRect) {
  OnMain([&] {
    MapRect rect{MapPointForCoordinate({48.3, 16.2}), {100000, 100000}};
    // With insets (20, 30, 20, 30) the rectangle's origin lands at x 30, y 20, as checked below.
    map_->SetVisibleMapRect(rect, {20, 30, 20, 30}, false);
    // The rectangle fills the view less the padding.
    Point top_left = map_->ConvertCoordinateToPoint(CoordinateForMapPoint(rect.origin), nullptr);
    EXPECT_NEAR(top_left.x, 30, 1e-6);
    EXPECT_NEAR(top_left.y, 20, 1e-6);
    CoordinateRegion before = map_->region();
    // A null rectangle changes nothing, padding or not.
    map_->SetVisibleMapRect(MapRectNull(), {20, 30, 20, 30}, false);
    EXPECT_EQ(map_->region().span, before.span);
  });
}

TEST_F(MapViewTest, PointsAndCoordinatesRoundTrip) {
  OnMain([&] {
    map_->SetRegion(kVienna, false);
    Point middle = map_->ConvertCoordinateToPoint(kVienna.center, nullptr);
    // The view is 300 points wide, so the region's centre lands at x 150.
    EXPECT_NEAR(middle.x, 150, 1e-6);
    // Point to coordinate and back must return the same point.
    Coordinate back = map_->ConvertPointToCoordinate({37, 151}, nullptr);
    Point again = map_->ConvertCoordinateToPoint(back, nullptr);
    EXPECT_NEAR(again.x, 37, 1e-6);
    EXPECT_NEAR(again.y, 151, 1e-6);
  });
}

TEST_F(MapViewTest, CapabilityTableTakesOptionsAway) {
  OnMain([&] {
    // Set while the capability is there, so the stored flag is true.
    map_->SetShowsTraffic(true);
    EXPECT_TRUE(map_->shows_traffic());
    ScopedMapCapabilities without_traffic({.compass = true, .scale = true, .traffic = false});
    EXPECT_FALSE(MapView::Capabilities().traffic);
    // Without the capability the getter answers false though the stored flag stays set.
    EXPECT_FALSE(map_->shows_traffic());
    map_->SetShowsScale(true);
    EXPECT_TRUE(map_->shows_scale());
  });
  // Checked after the scope ended, so the previous capabilities are back.
  EXPECT_TRUE(MapView::Capabilities().traffic);
}

TEST_F(MapViewTest, UserLocationUpdatesReachTheDelegateWhileShown) {
  OnMain([&] {
    // An update before the location is shown stores the coordinate but tells the delegate nothing.
    testing::SimulateUserLocationUpdate(*map_, Coordinate{48.1, 16.3});
    EXPECT_EQ(map_->user_location()->coordinate().latitude, 48.1);
    map_->SetShowsUserLocation(true);
    testing::SimulateUserLocationUpdate(*map_, Coordinate{48.2, 16.3}, Heading{90});
    ASSERT_TRUE(map_->user_location()->heading());
    EXPECT_EQ(map_->user_location()->heading()->magnetic_heading, 90);
  });
  // The ask comes from adding the user location when shown; only the update after that reaches the
  // delegate.
  EXPECT_EQ(delegate_->events, (Events{"view?", "user location"}));
}

TEST_F(MapViewTest, RenderingStartsAtFirstLayoutAndAfterChanges) {
  OnMain([&] {
    // Rendering is switched back on; the layout is the first with a drawable size, so it starts a
    // pass.
    testing::SetAutomaticRendering(*map_, true);
    map_->LayoutIfNeeded();
  });
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_->events, (Events{"render start", "render finish"}));
  delegate_->events.clear();
  OnMain([&] { map_->SetRegion(kVienna, false); });
  env_.RunUntilIdle();
  // The end of the region change starts another pass, after did.
  EXPECT_EQ(delegate_->events, (Events{"will", "did", "render start", "render finish"}));
}

TEST_F(MapViewTest, DragMovesTheAnnotation) {
  auto annotation = std::make_shared<PointAnnotation>(kVienna.center);
  OnMain([&] {
    map_->SetRegion(kVienna, false);
    map_->AddAnnotation(annotation);
    auto view = map_->ViewForAnnotation(*annotation);
    // A view that is not draggable refuses to start.
    EXPECT_FALSE(testing::SimulateDragStart(*map_, *view));  // not draggable
    view->SetDraggable(true);
    ASSERT_TRUE(testing::SimulateDragStart(*map_, *view));
    EXPECT_EQ(view->drag_state(), DragState::kDragging);  // the pin goes on by itself
    Point offset = view->center_offset();
    // The move gives the view's centre; since placement adds the centre offset, the annotation
    // lands at (100, 50).
    testing::SimulateDragMove(*map_, *view, {100 + offset.x, 50 + offset.y});
    testing::SimulateDragEnd(*map_, *view);
    EXPECT_EQ(view->drag_state(), DragState::kNone);
    Point at = map_->ConvertCoordinateToPoint(annotation->coordinate(), nullptr);
    EXPECT_NEAR(at.x, 100, 1e-6);
    EXPECT_NEAR(at.y, 50, 1e-6);
  });
  // Will and did, the ask for a view, then two drag transitions; the refused start sent nothing.
  EXPECT_EQ(delegate_->events, (Events{"will", "did", "view?", "drag 0->1", "drag 2->4"}));
}

}  // namespace
}  // namespace platform::mapkit
