/*
 * Drives the gesture recognizers and the map's scrolling through the testing touch helpers and
 * checks what the actions log. The root is 300 points square with a 100-point Phases child at
 * (100,100). Every recognizer made by Add logs its state number and the touch's location in the
 * child, so a tap at root (110,120) logs "3@10,20". Views and touches are used only inside OnMain
 * on the main queue, while the manual dispatch clock is advanced from the test thread to fire
 * long-press timers.
 */
#include "platform/mapkit/gesture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"
#include "platform/mapkit/map_view.h"
#include "platform/mapkit/testing/gesture_testing.h"
#include "platform/mapkit/testing/map_view_testing.h"

namespace platform::mapkit {
namespace {

using std::chrono::milliseconds;
using testing::SimulateTap;
using testing::SimulateTouchBegan;
using testing::SimulateTouchCancelled;
using testing::SimulateTouchEnded;
using testing::SimulateTouchMoved;

// Records the phases it gets as the hit view, so a test can check what the driver hands to the
// view itself besides its recognizers.
class Phases : public InteractiveView {
 public:
  using InteractiveView::InteractiveView;
  void TouchesBegan(const Touch& /*touch*/) override { log.push_back("began"); }
  void TouchesMoved(const Touch& /*touch*/) override { log.push_back("moved"); }
  void TouchesEnded(const Touch& /*touch*/) override { log.push_back("ended"); }
  std::vector<std::string> log;
};

class GestureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OnMain([this] {
      root_ = std::make_shared<InteractiveView>(graphics::MakeRect(0, 0, 300, 300));
      child_ = std::make_shared<Phases>(graphics::MakeRect(100, 100, 100, 100));
      root_->AddSubview(child_);
    });
  }
  void TearDown() override {
    OnMain([this] {
      // Ends any touch a test left down before the views it began on are released, so the next
      // test starts with no touch held.
      SimulateTouchCancelled();
      root_.reset();
      child_.reset();
    });
  }
  // Sync runs the block on the main queue and waits for it, because views and recognizers may be
  // used only there.
  void OnMain(const std::function<void()>& block) { dispatch::DispatchQueue::Main()->Sync(block); }

  // Adds a recognizer of type R to `view` that writes "<state>@x,y" (location in the child).
  template <typename R>
  std::shared_ptr<R> Add(InteractiveView& view) {
    // The state is logged as its enum number: 1 began, 2 changed, 3 ended, 4 cancelled.
    auto recognizer = std::make_shared<R>([this](GestureRecognizer& r) {
      Point p = r.LocationInView(child_.get());
      actions_.push_back(std::to_string(static_cast<int>(r.state())) + "@" +
                         std::to_string(static_cast<int>(p.x)) + "," +
                         std::to_string(static_cast<int>(p.y)));
    });
    OnMain([&] { view.AddGestureRecognizer(recognizer); });
    return recognizer;
  }

  // FastForwardBy moves this environment's dispatch clock, which is the clock the long press times
  // its hold on.
  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
  std::shared_ptr<InteractiveView> root_;
  std::shared_ptr<Phases> child_;
  std::vector<std::string> actions_;
};

using Log = std::vector<std::string>;

TEST_F(GestureTest, TapOnASubviewReachesTheRecognizersUpTheTree) {
  auto tap = Add<TapGestureRecognizer>(*root_);
  OnMain([&] { SimulateTap(root_, {110, 120}); });
  // Root (110,120) lies in the child at (100,100), so the location in the child is (10,20).
  EXPECT_EQ(actions_, (Log{"3@10,20"}));
  EXPECT_EQ(child_->log, (Log{"began", "ended"}));
  EXPECT_EQ(tap->view(), root_);
  EXPECT_EQ(tap->number_of_touches(), 0);

  // A finger that wanders off is no tap.
  actions_.clear();
  OnMain([&] {
    SimulateTouchBegan(root_, {110, 120});
    // The finger moves 20 points, beyond the 10 a tap allows, so the lift recognizes nothing.
    SimulateTouchMoved({130, 120});
    SimulateTouchEnded({130, 120});
  });
  EXPECT_TRUE(actions_.empty());
}

TEST_F(GestureTest, LongPressBeginsAfterItsDuration) {
  Add<LongPressGestureRecognizer>(*child_);
  OnMain([&] { SimulateTouchBegan(root_, {150, 150}); });
  // 499 ms is just short of the 0.5 s default hold, and the next millisecond reaches it.
  env_.FastForwardBy(milliseconds(499));
  EXPECT_TRUE(actions_.empty());
  env_.FastForwardBy(milliseconds(1));
  EXPECT_EQ(actions_, (Log{"1@50,50"}));
  OnMain([&] {
    SimulateTouchMoved({160, 150});
    SimulateTouchEnded({160, 150});
  });
  EXPECT_EQ(actions_, (Log{"1@50,50", "2@60,50", "3@60,50"}));

  // Lifted early: nothing, not even when the timer comes.
  actions_.clear();
  OnMain([&] {
    SimulateTouchBegan(root_, {150, 150});
    SimulateTouchEnded({150, 150});
  });
  // The timer from the lifted press still comes due here; it must not begin a press that has
  // already ended.
  env_.FastForwardBy(milliseconds(1000));
  EXPECT_TRUE(actions_.empty());
}

TEST_F(GestureTest, PanBeginsAfterTenPoints) {
  auto pan = Add<PanGestureRecognizer>(*root_);
  OnMain([&] {
    SimulateTouchBegan(root_, {150, 150});
    // (155,150) is 5 points from the start, short of 10; (165,150) is 15 away, so the pan begins
    // there and logs (65,50) in the child.
    SimulateTouchMoved({155, 150});
    SimulateTouchMoved({165, 150});
    SimulateTouchMoved({170, 160});
    Point moved = pan->TranslationInView(root_.get());
    // Translation is measured from where the finger came down (150,150), not from where the pan
    // began: 170−150 and 160−150.
    EXPECT_EQ(moved, (Point{20, 10}));
    SimulateTouchEnded({170, 160});
  });
  EXPECT_EQ(actions_, (Log{"1@65,50", "2@70,60", "3@70,60"}));
}

TEST_F(GestureTest, DisabledOrRefusingRecognizersGetNoTouch) {
  auto pan = Add<PanGestureRecognizer>(*root_);
  auto tap = Add<TapGestureRecognizer>(*root_);
  pan->SetEnabled(false);
  std::vector<std::shared_ptr<ui::View>> asked_about;
  // Refusing keeps the touch from the tap, and the lambda records touch.view, the view the touch
  // began on, for each touch asked about.
  tap->set_should_receive_touch([&](GestureRecognizer&, const Touch& touch) {
    asked_about.push_back(touch.view.lock());
    return false;
  });
  OnMain([&] {
    SimulateTouchBegan(root_, {150, 150});
    SimulateTouchMoved({190, 150});
    SimulateTouchEnded({190, 150});
    SimulateTap(root_, {150, 150});
  });
  EXPECT_TRUE(actions_.empty());
  // Asked once a touch, about the view the touch began on.
  EXPECT_EQ(asked_about, (std::vector<std::shared_ptr<ui::View>>{child_, child_}));
}

TEST_F(GestureTest, TurningOffCancelsAGestureUnderWay) {
  auto pan = Add<PanGestureRecognizer>(*root_);
  OnMain([&] {
    SimulateTouchBegan(root_, {150, 150});
    SimulateTouchMoved({170, 150});
    // Turning the pan off mid-gesture reports cancelled at its last location (70,50); the later
    // move and the lift reach it no more.
    pan->SetEnabled(false);
    SimulateTouchMoved({180, 150});
    SimulateTouchEnded({180, 150});
  });
  EXPECT_EQ(actions_, (Log{"1@70,50", "4@70,50"}));
}

class RefusingMap : public MapView {
 public:
  using MapView::MapView;
  bool ShouldReceiveTouch(GestureRecognizer& /*recognizer*/, const Touch& /*touch*/) override {
    return allow;
  }
  bool allow = true;
};

TEST_F(GestureTest, MapScrollsWithTheFingerUnlessItRefuses) {
  std::shared_ptr<RefusingMap> map;
  OnMain([&] {
    map = std::make_shared<RefusingMap>(graphics::MakeRect(0, 0, 300, 200));
    testing::SetAutomaticRendering(*map, false);
    map->SetRegion({{48.2, 16.37}, {0.2, 0.3}}, false);
    // The coordinate under (100,100) is followed: after a drag of (+50,+10) it must sit under the
    // finger at (150,110).
    Coordinate under_finger = map->ConvertPointToCoordinate({100, 100}, nullptr);
    SimulateTouchBegan(map, {100, 100});
    SimulateTouchMoved({120, 100});
    SimulateTouchMoved({150, 110});
    EXPECT_TRUE(map->region_changing());
    SimulateTouchEnded({150, 110});
    EXPECT_FALSE(map->region_changing());
    Point now = map->ConvertCoordinateToPoint(under_finger, nullptr);
    EXPECT_NEAR(now.x, 150, 1e-6);
    EXPECT_NEAR(now.y, 110, 1e-6);

    CoordinateRegion before = map->region();
    // A refusing ShouldReceiveTouch keeps the touch from the internal scroll pan, so the center's
    // longitude must not move.
    map->allow = false;
    SimulateTouchBegan(map, {100, 100});
    SimulateTouchMoved({150, 100});
    SimulateTouchEnded({150, 100});
    EXPECT_EQ(map->region().center.longitude, before.center.longitude);

    map->allow = true;
    // With scrolling off, the pan still begins but OnScrollPan ignores it, so the region stays.
    map->SetScrollEnabled(false);
    SimulateTouchBegan(map, {100, 100});
    SimulateTouchMoved({150, 100});
    SimulateTouchEnded({150, 100});
    EXPECT_EQ(map->region().center.longitude, before.center.longitude);
    // The map is released inside OnMain, on the main queue where views are used.
    map.reset();
  });
}

}  // namespace
}  // namespace platform::mapkit
