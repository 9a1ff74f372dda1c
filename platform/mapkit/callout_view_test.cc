/*
 * Tests the callout on a 300 × 300 map view with a 20 × 20 anchor and a 100 × 40 content view.
 * Repositioner records each overflow it is asked about and moves the anchor by it, the way a map
 * would scroll. All view work runs synchronously on the main queue. ManualTimeEnvironment lets the
 * tests advance time to fire the delayed placement.
 */
#include "platform/mapkit/callout_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"

namespace platform::mapkit {
namespace {

using std::chrono::milliseconds;

// Moves the anchor by the overflow, as a map moves its content, and answers a delay.
class Repositioner : public CalloutViewDelegate {
 public:
  // Moving the anchor's centre by the overflow brings it back inside: for example, 30 to the right
  // for the left-edge case.
  double DelayForRepositionWithSize(CalloutView& /*callout*/, const Size& offset) override {
    offsets.push_back(offset);
    if (anchor) {
      Point c = anchor->center();
      anchor->SetCenter({c.x + offset.width, c.y + offset.height});
    }
    return delay;
  }
  std::vector<Size> offsets;
  std::shared_ptr<ui::View> anchor;
  // 1/3 second, which the 334 ms fast-forward in the overflow test just passes.
  double delay = 1.0 / 3;
};

class CalloutViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OnMain([this] {
      // This is the constraining view, and its bounds are the limits the overflow is measured
      // against.
      map_ = std::make_shared<ui::View>(graphics::MakeRect(0, 0, 300, 300));
      // The anchor's frame origin is (140, 140), so its top edge's middle is at (150, 140) in the
      // map.
      anchor_ = std::make_shared<ui::View>(graphics::MakeRect(140, 140, 20, 20));
      map_->AddSubview(anchor_);
      callout_ = CalloutView::PlatformCalloutView();
      content_ = std::make_shared<ui::View>(graphics::MakeRect(0, 0, 100, 40));
      // With a content view, BubbleSize is 100 × 53: 40 of content plus the 13-point arrow.
      callout_->SetContentView(content_);
      delegate_->anchor = anchor_;
      callout_->SetDelegate(delegate_);
    });
  }
  void TearDown() override {
    OnMain([this] {
      // The views are released on the main queue, like all other work on them.
      callout_.reset();
      anchor_.reset();
      map_.reset();
      content_.reset();
    });
  }
  // Sync blocks until the block has run, so the expectations inside it are checked before the test
  // goes on.
  void OnMain(const std::function<void()>& block) { dispatch::DispatchQueue::Main()->Sync(block); }

  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
  std::shared_ptr<ui::View> map_;
  std::shared_ptr<ui::View> anchor_;
  std::shared_ptr<ui::View> content_;
  std::shared_ptr<CalloutView> callout_;
  // It is shared and set as a weak delegate. The fixture keeps it alive for the whole test.
  std::shared_ptr<Repositioner> delegate_ = std::make_shared<Repositioner>();
};

TEST_F(CalloutViewTest, PresentsAboveTheRectAndHitTestsOnlyWhileShown) {
  OnMain([this] {
    // Before presenting, the callout is not presented and has no superview, so HitTest finds
    // nothing.
    EXPECT_EQ(callout_->HitTest({10, 10}), nullptr);
    callout_->SetCalloutOffset({0, -2});
    callout_->PresentCalloutFromRect(anchor_->bounds(), anchor_, map_, true);
    // The bubble spans x 100 to 200 and its top is at 85 in the map, which is inside. So the
    // delegate is not asked.
    EXPECT_TRUE(delegate_->offsets.empty());
    // The bubble belongs to the view it points from.
    EXPECT_EQ(callout_->superview(), anchor_);
    Size size = callout_->BubbleSize();
    EXPECT_EQ(size.width, 100);
    // The arrow's tip at the middle of the anchor's top edge, moved by the offset.
    EXPECT_EQ(callout_->frame(), graphics::MakeRect(-40, -2 - size.height, 100, size.height));
    // The same corner in the map: the anchor's origin (140, 140) plus (−40, −2 − 53).
    EXPECT_EQ(callout_->ConvertPoint({0, 0}, map_.get()), (Point{100, 138 - size.height}));
    // A touch on the content finds the content.
    EXPECT_EQ(callout_->HitTest({50, 20}), content_);
    // At y 45 the point is below the 40-high content, so the background view is the hit.
    EXPECT_EQ(callout_->HitTest({50, 45}), callout_->background_view());  // the arrow's row
    callout_->DismissCalloutAnimated(true);
    EXPECT_FALSE(callout_->presented());
    EXPECT_EQ(callout_->superview(), nullptr);
    EXPECT_EQ(callout_->HitTest({50, 20}), nullptr);
  });
}

TEST_F(CalloutViewTest, OverflowAsksForARepositionAndShowsAfterTheDelay) {
  struct Case {
    const char* name;
    Point anchor_center;
    Size expected_offset;
  };
  const Case kCases[] = {
      {"left edge", {20, 150}, {30, 0}},     // bubble from -30 to 70
      {"right edge", {290, 150}, {-40, 0}},  // bubble from 240 to 340
      {"top edge", {150, 30}, {0, 33}},      // 53 high, tip at y 20
  };
  // The same callout is presented again in each case. Dismissing at the end of the previous case
  // bumps the counter first.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    delegate_->offsets.clear();
    OnMain([&] {
      anchor_->SetCenter(c.anchor_center);
      callout_->PresentCalloutFromRect(anchor_->bounds(), anchor_, map_, true);
      ASSERT_EQ(delegate_->offsets.size(), 1u);
      EXPECT_EQ(delegate_->offsets[0], c.expected_offset);
      EXPECT_TRUE(callout_->presented());
      // The overflow chose the delayed path, so the bubble is presented but hidden and not
      // hit-testable.
      EXPECT_TRUE(callout_->hidden());
      EXPECT_EQ(callout_->HitTest({50, 20}), nullptr);
    });
    // This passes the 1/3-second delay, letting the queued placement run.
    env_.FastForwardBy(milliseconds(334));
    OnMain([&] {
      EXPECT_FALSE(callout_->hidden());
      // Placed against the anchor's new position: inside the map now.
      Point top_left = callout_->ConvertPoint({0, 0}, map_.get());
      // The delegate moved the anchor by the overflow, so the bubble placed against the anchor's
      // new position lies inside the map.
      EXPECT_GE(top_left.x, 0);
      EXPECT_GE(top_left.y, 0);
      EXPECT_LE(top_left.x + callout_->bounds().size.width, 300);
      callout_->DismissCalloutAnimated(false);
    });
  }
}

TEST_F(CalloutViewTest, DismissBeforeTheDelayKeepsItAway) {
  OnMain([&] {
    anchor_->SetCenter({20, 150});
    callout_->PresentCalloutFromRect(anchor_->bounds(), anchor_, map_, true);
    // Dismissing bumps the presentation counter, so the block that fires after the delay does not
    // place the bubble.
    callout_->DismissCalloutAnimated(true);
  });
  // One second is well past the 1/3-second delay.
  env_.FastForwardBy(milliseconds(1000));
  OnMain([&] { EXPECT_EQ(callout_->superview(), nullptr); });
}

TEST_F(CalloutViewTest, TextsSizeTheBubbleWithoutContent) {
  OnMain([&] {
    // With no content view, BubbleSize falls back to the text estimate.
    callout_->SetContentView(nullptr);
    callout_->SetTitle("Vehicle");
    Size one_line = callout_->BubbleSize();
    callout_->SetSubtitle("Parked since 9:00 in the garage by the station");
    // With 46 characters on two lines, the size is 346 × 61, compared with 75 × 43 for "Vehicle"
    // alone.
    Size two_lines = callout_->BubbleSize();
    EXPECT_GT(two_lines.height, one_line.height);
    EXPECT_GT(two_lines.width, one_line.width);
  });
}

}  // namespace
}  // namespace platform::mapkit
