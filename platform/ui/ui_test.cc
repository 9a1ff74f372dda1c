/*
 * Tests the view layer on a manual clock: geometry, and point conversion through offsets and
 * rotation; tree moves and cycle refusal; observation; animation timing; the tag registry; the
 * device screen; content modes; rendering; motion delivery to the key window; hit testing; and the
 * late linking of subviews added in constructors. View calls run inside OnMain, which runs its
 * block on the main queue and waits for it, so the debug main-queue check passes. Timers fire only
 * when a test advances the clock with FastForwardBy or RunUntilIdle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/application/application.h"
#include "platform/application/device_profile.h"
#include "platform/application/motion.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"
#include "platform/ui/animation.h"
#include "platform/ui/image_view.h"
#include "platform/ui/render.h"
#include "platform/ui/screen.h"
#include "platform/ui/view.h"
#include "platform/ui/view_registry.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

using graphics::MakeRect;

// Each test gets its own manual-time environment, whose clock moves only when the test advances
// it, and a scoped temporary home.
class UiTest : public ::testing::Test {
 protected:
  // Views are touched on the main queue only.
  void OnMain(const std::function<void()>& block) { dispatch::DispatchQueue::Main()->Sync(block); }

  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
};

// The check allows a tolerance rather than exact equality because rotations go through cos and
// sin, and cos(π/2) is not exactly 0 in doubles.
void ExpectPoint(Point actual, Point expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

TEST_F(UiTest, FrameBoundsAndCentre) {
  OnMain([] {
    auto view = std::make_shared<View>(MakeRect(10, 20, 100, 50));
    // A frame of (10, 20, 100, 50) puts the centre at (10 + 100/2, 20 + 50/2) = (60, 45), and the
    // bounds start at the origin.
    EXPECT_EQ(view->center(), (Point{60, 45}));
    EXPECT_EQ(view->bounds(), MakeRect(0, 0, 100, 50));
    view->SetCenter({0, 0});
    EXPECT_EQ(view->frame(), MakeRect(-50, -25, 100, 50));
    // The frame follows only the bounds' size: 20×10 around (0, 0) gives (−10, −5), whatever the
    // bounds' origin.
    view->SetBounds(MakeRect(5, 5, 20, 10));
    EXPECT_EQ(view->frame(), MakeRect(-10, -5, 20, 10));
    // Alpha is clamped: 3 becomes 1 and −1 becomes 0.
    view->SetAlpha(3);
    EXPECT_EQ(view->alpha(), 1);
    view->SetAlpha(-1);
    EXPECT_EQ(view->alpha(), 0);
  });
}

TEST_F(UiTest, ConvertPointThroughOffsetsBoundsAndRotation) {
  OnMain([] {
    auto root = std::make_shared<View>(MakeRect(0, 0, 300, 300));
    auto child = std::make_shared<View>(MakeRect(100, 100, 100, 50));
    auto grandchild = std::make_shared<View>(MakeRect(10, 10, 20, 20));
    root->AddSubview(child);
    child->AddSubview(grandchild);
    // The offsets add up: (10, 10) in child plus child's (100, 100) in root.
    ExpectPoint(grandchild->ConvertPoint({0, 0}, nullptr), {110, 110});
    ExpectPoint(grandchild->ConvertPoint({0, 0}, child.get()), {10, 10});
    ExpectPoint(root->ConvertPoint({110, 110}, grandchild.get()), {0, 0});

    child->SetBounds(MakeRect(10, 0, 100, 50));  // scrolled content
    // Grandchild (0, 0) is (10, 10) in child; minus child's bounds middle (60, 25), plus its
    // centre (150, 125), that gives (100, 110).
    ExpectPoint(grandchild->ConvertPoint({0, 0}, nullptr), {100, 110});

    // A quarter turn about the child's centre (150, 125): its top-left corner goes top-right.
    child->SetBounds(MakeRect(0, 0, 100, 50));
    child->SetRotation(std::numbers::pi / 2);
    // (0, 0) minus the middle (50, 25) is (−50, −25); a quarter turn makes it (25, −50); adding
    // the centre (150, 125) gives (175, 75).
    ExpectPoint(child->ConvertPoint({0, 0}, nullptr), {175, 75});
    // The reverse conversion turns by −π/2 and lands back on the corner.
    ExpectPoint(root->ConvertPoint({175, 75}, child.get()), {0, 0});
  });
}

TEST_F(UiTest, SubviewsMoveBetweenParentsAndNeverFormACycle) {
  OnMain([] {
    auto a = std::make_shared<View>();
    auto b = std::make_shared<View>();
    auto c = std::make_shared<View>();
    a->AddSubview(c);
    // Index 99 is clamped to 0 in b's empty list, and c leaves a before joining b.
    b->InsertSubview(c, 99);
    EXPECT_TRUE(a->subviews().empty());
    ASSERT_EQ(b->subviews().size(), 1u);
    EXPECT_EQ(c->superview(), b);
    c->AddSubview(b);  // b is c's ancestor: refused
    EXPECT_TRUE(c->subviews().empty());
    EXPECT_EQ(b->superview(), nullptr);
    c->RemoveFromSuperview();
    EXPECT_TRUE(b->subviews().empty());
    // With no Window at the root of its tree, window() answers nullptr.
    EXPECT_EQ(c->window(), nullptr);

    auto window = std::make_shared<Window>(MakeRect(0, 0, 10, 10));
    window->AddSubview(b);
    b->AddSubview(c);
    // window() walks up from c through b to the window, and that root is a Window.
    EXPECT_EQ(c->window(), window);
  });
}

TEST_F(UiTest, ObservationTokensAndIdempotentRemoval) {
  OnMain([] {
    auto view = std::make_shared<ImageView>();
    std::vector<std::string> seen;
    ObservationToken center =
        view->Observe("center", [&](View&, std::string_view key) { seen.emplace_back(key); });
    // The token is captured by reference, so the observer reads its own token once Observe has
    // returned.
    ObservationToken image = 0;
    image = view->Observe("image", [&](View& v, std::string_view key) {
      seen.emplace_back(key);
      v.StopObserving(image);  // ends itself while notified
    });
    EXPECT_TRUE(view->HasObservers());
    view->SetFrame(MakeRect(0, 0, 4, 4));  // notifies "center" too
    // The observer ends its own observation during this call; it still finishes normally.
    view->SetImage(nullptr);
    view->SetImage(nullptr);  // no longer observed
    view->SetAlpha(0.5);      // not observed
    // Alpha has no observer, and the second SetImage found none left, so only two notifications
    // arrived.
    EXPECT_EQ(seen, (std::vector<std::string>{"center", "image"}));

    view->StopObserving(center);
    view->StopObserving(center);  // again: ignored
    view->StopObserving(12345);   // unknown: ignored
    // Both observations have ended, so the view has none left.
    EXPECT_FALSE(view->HasObservers());
    view->SetCenter({1, 1});
    EXPECT_EQ(seen.size(), 2u);
  });
}

TEST_F(UiTest, AnimationRunsItsBlockAtOnceAndCompletesAfterItsDuration) {
  auto view = std::make_shared<View>();
  bool inside = false;
  std::vector<bool> completions;
  // Animate runs its block on the main queue before it returns.
  OnMain([&] {
    Animate(
        0.4,
        [&] {
          inside = IsInsideAnimation();
          view->SetAlpha(0);
        },
        [&](bool finished) { completions.push_back(finished); });
    EXPECT_EQ(view->alpha(), 0) << "the block ran at once";
    EXPECT_FALSE(IsInsideAnimation());
  });
  // The block ran while IsInsideAnimation was true.
  EXPECT_TRUE(inside);
  // The completion is due at 400 ms: nothing has happened at 399 ms, and it runs with finished =
  // true after one more millisecond.
  env_.FastForwardBy(std::chrono::milliseconds(399));
  EXPECT_TRUE(completions.empty());
  env_.FastForwardBy(std::chrono::milliseconds(1));
  EXPECT_EQ(completions, std::vector<bool>{true});

  // A negative duration with no block completes on the next run of the queue.
  OnMain([&] { Animate(-1, nullptr, [&](bool finished) { completions.push_back(finished); }); });
  env_.RunUntilIdle();
  EXPECT_EQ(completions.size(), 2u) << "a negative duration completes at once";

  // Durations too long for the clock complete at its last instant, not at once.
  env_.FastForwardBy(std::chrono::seconds(1));
  // None of these three completes within the hundred simulated years advanced below, so the count
  // stays at 2.
  for (double seconds : {9223372036.0, 9.3e15, 1e300}) {
    OnMain([&] {
      Animate(seconds, nullptr, [&](bool finished) { completions.push_back(finished); });
    });
  }
  env_.FastForwardBy(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(completions.size(), 2u);
}

TEST_F(UiTest, RegistryGivesFreshTagsAndForgetsRemovedViews) {
  ViewRegistry registry;
  auto view = std::make_shared<View>();
  // The first tag handed out is 1; the next NextTag answers 2.
  view->set_tag(registry.NextTag());
  registry.Add(view);
  EXPECT_EQ(view->tag(), 1);
  EXPECT_EQ(registry.NextTag(), 2);
  EXPECT_EQ(registry.ViewForTag(1), view);
  // Remove hands back the view once; a second removal of the same tag finds nothing.
  EXPECT_EQ(registry.Remove(1), view);
  EXPECT_EQ(registry.Remove(1), nullptr);
  EXPECT_EQ(registry.ViewForTag(1), nullptr);
}

TEST_F(UiTest, ScreenFromTheDeviceProfileAsTheApplicationReadsIt) {
  // Each case writes a profile, with or without a "screen" entry, and expects the bounds and scale
  // both readers report; missing or unusable values fall back to 390×844 at scale 3.
  struct Case {
    const char* trace;
    std::optional<foundation::Json> screen;  // the profile's "screen" entry; nullopt: none
    Rect bounds;
    double scale;
  } const kCases[] = {
      {"no profile", std::nullopt, MakeRect(0, 0, 390, 844), 3},
      {"given", foundation::Json{{"width", 320}, {"height", 568}, {"scale", 2}},
       MakeRect(0, 0, 320, 568), 2},
      {"unusable values", foundation::Json{{"width", -1}, {"height", "tall"}, {"scale", 0}},
       MakeRect(0, 0, 390, 844), 3},
  };
  // The application's screen facts (the root view, the loading image) and the views' screen
  // (snapshots, blending) are one screen.
  application::LinuxApplication device;
  // Screen::Main calls ReadDeviceScreen each time, so each iteration sees the profile it has just
  // written.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trace);
    foundation::Json profile = foundation::Json::object();
    if (c.screen) profile["screen"] = *c.screen;
    ASSERT_TRUE(application::WriteDeviceProfile(profile));
    const Screen screen = Screen::Main();
    EXPECT_EQ(screen.bounds, c.bounds);
    EXPECT_EQ(screen.scale, c.scale);
    // The application's own reader must agree with Screen::Main on the same profile.
    const application::Rect bounds = device.ScreenBounds();
    EXPECT_EQ(MakeRect(bounds.x, bounds.y, bounds.width, bounds.height), c.bounds);
    EXPECT_EQ(device.ScreenScale(), c.scale);
  }
}

TEST_F(UiTest, ContentModes) {
  // Bounds of 100×50 and an image of 20×20. Aspect fit scales by min(100/20, 50/20) = 2.5 to
  // 50×50, centred at x = (100 − 50)/2 = 25. Aspect fill scales by the max, 5, to 100×100, at y =
  // (50 − 100)/2 = −25. Centre places the image at ((100 − 20)/2, (50 − 20)/2) = (40, 15).
  const Rect bounds = MakeRect(0, 0, 100, 50);
  const Size image{20, 20};
  struct Case {
    ContentMode mode;
    Rect expected;
  };
  const Case cases[] = {
      {ContentMode::kScaleToFill, bounds},
      {ContentMode::kScaleAspectFit, MakeRect(25, 0, 50, 50)},
      {ContentMode::kScaleAspectFill, MakeRect(0, -25, 100, 100)},
      {ContentMode::kCenter, MakeRect(40, 15, 20, 20)},
      {ContentMode::kBottomRight, MakeRect(80, 30, 20, 20)},
      {ContentMode::kTopLeft, MakeRect(0, 0, 20, 20)},
  };
  for (const Case& c : cases) {
    // The mode's number goes into the failure message to tell the cases apart.
    EXPECT_EQ(ImageRectForContentMode(c.mode, bounds, image), c.expected)
        << static_cast<int>(c.mode);
  }
}

TEST_F(UiTest, DrawsAHierarchyScaledIntoTheRectangle) {
  graphics::ImageRef picture;
  OnMain([&] {
    // The scene is a red 200×100 view with a half-transparent blue right half and a hidden green
    // square.
    auto view = std::make_shared<View>(MakeRect(0, 0, 200, 100));
    view->SetBackgroundColor({1, 0, 0, 1});
    auto right = std::make_shared<View>(MakeRect(100, 0, 100, 100));
    right->SetBackgroundColor({0, 0, 1, 1});
    right->SetAlpha(0.5);
    auto hidden = std::make_shared<View>(MakeRect(0, 0, 50, 50));
    hidden->SetBackgroundColor({0, 1, 0, 1});
    hidden->SetHidden(true);
    view->AddSubview(right);
    view->AddSubview(hidden);
    // A 100×50 context at scale 1 holds 100×50 pixels, so the 200×100 view is drawn at half size.
    auto context = BeginImageContext({100, 50}, false, 1);
    ASSERT_NE(context, nullptr);
    DrawViewHierarchy(*view, *context, MakeRect(0, 0, 100, 50));
    picture = context->TakeImage();
  });
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixel_width(), 100);
  // Pixel (10, 10) falls where the hidden green view would be, so it stays red.
  EXPECT_EQ(picture->PixelRGBA(10, 10), (std::array<uint8_t, 4>{255, 0, 0, 255}))
      << "the hidden view draws nothing";
  // Pixel (75, 25) lies in the right half, which covers x 50 to 100 after scaling. Blue at alpha
  // 0.5 over red gives about 128 red and 128 blue, fully opaque.
  auto mixed = picture->PixelRGBA(75, 25);
  EXPECT_NEAR(mixed[0], 128, 1);
  EXPECT_NEAR(mixed[2], 128, 1);
  EXPECT_EQ(mixed[3], 255);

  // Scale 0 is the main screen's.
  OnMain([] { EXPECT_EQ(BeginImageContext({1, 1}, false, 0)->scale(), 3); });
}

TEST_F(UiTest, TheKeyWindowReceivesMotionThroughItsExchangedHandling) {
  std::vector<std::string> seen;
  OnMain([&] {
    auto window = Window::Create();
    window->MakeKeyAndVisible();
    EXPECT_EQ(Window::KeyWindow(), window);
    // The window's bounds match the default screen of 390×844.
    EXPECT_EQ(window->bounds(), MakeRect(0, 0, 390, 844));
    // ExchangeMotionBegan installs the handler and returns the one it replaces, which is empty by
    // default.
    auto previous =
        Window::ExchangeMotionBegan([&](Window&, int subtype, const application::MotionEvent&) {
          seen.push_back("began " + std::to_string(subtype));
        });
    EXPECT_FALSE(previous) << "the default does nothing";
    application::DeliverMotionEvent(application::MotionPhase::kEnded, 1);  // default: nothing
    application::DeliverMotionEvent(application::MotionPhase::kBegan, 1);
    // Keep the window alive until the events are delivered.
    dispatch::DispatchQueue::Main()->Async([window] {});
  });
  // The events reach the handler only once the main queue runs here.
  env_.RunUntilIdle();
  EXPECT_EQ(seen, std::vector<std::string>{"began 1"});
  OnMain([] {
    // Restores the empty handler and clears the receiver so that later tests see no motion
    // handling.
    Window::ExchangeMotionBegan(nullptr);
    application::SetMotionEventReceiver(nullptr);
  });
}

TEST_F(UiTest, HitTestFindsTheDeepestTopmostViewThatTakesTouches) {
  OnMain([] {
    auto root = std::make_shared<View>(MakeRect(0, 0, 100, 100));
    auto lower = std::make_shared<View>(MakeRect(10, 10, 50, 50));
    auto upper = std::make_shared<View>(MakeRect(30, 30, 50, 50));
    auto inner = std::make_shared<View>(MakeRect(0, 0, 10, 10));
    auto picture = std::make_shared<ImageView>();
    picture->SetFrame(MakeRect(40, 40, 10, 10));
    root->AddSubview(lower);
    root->AddSubview(upper);
    upper->AddSubview(inner);
    upper->AddSubview(picture);
    // (35, 35) is (5, 5) in upper, inside inner's 10×10 frame. Upper is tried before lower because
    // it was added later.
    EXPECT_EQ(root->HitTest({35, 35}), inner);  // upper's (5, 5)
    // (75, 75) is (45, 45) in upper, which is inside the image view's (40, 40, 10, 10), but that
    // view takes no touches.
    EXPECT_EQ(root->HitTest({75, 75}), upper);  // an image view takes no touches by default
    EXPECT_EQ(root->HitTest({50, 50}), upper);
    // (15, 15) misses upper, which starts at 30, and is (5, 5) in lower.
    EXPECT_EQ(root->HitTest({15, 15}), lower);
    EXPECT_EQ(root->HitTest({150, 15}), nullptr);
    upper->SetHidden(true);
    // A hidden view drops out with its subviews, so lower takes the point, which is (40, 40) in
    // lower.
    EXPECT_EQ(root->HitTest({50, 50}), lower);
    lower->SetUserInteractionEnabled(false);
    // When no subview takes the touch, the root itself is the answer.
    EXPECT_EQ(root->HitTest({50, 50}), root);
    EXPECT_EQ(root->ClassName(), "UIView");
    EXPECT_EQ(picture->ClassName(), "UIImageView");
  });
}

// A view that adds a subview while it is being made.
class MadeWithChild : public View {
 public:
  // The view has no shared owner while its constructor runs, so this subview is stored without a
  // link upward.
  MadeWithChild() { AddSubview(std::make_shared<View>(MakeRect(0, 0, 5, 5))); }
};

TEST_F(UiTest, SubviewsAddedInAConstructorGetTheirSuperview) {
  OnMain([] {
    auto view = std::make_shared<MadeWithChild>();
    ASSERT_EQ(view->subviews().size(), 1u);
    // LayoutIfNeeded links the waiting subview first.
    view->LayoutIfNeeded();
    EXPECT_EQ(view->subviews()[0]->superview(), view);
    // The next insertion links them too, and the view it adds.
    auto inserted = std::make_shared<MadeWithChild>();
    auto added = std::make_shared<View>();
    // The flag left by the constructor makes this insertion link every subview, not only the new
    // one.
    inserted->AddSubview(added);
    ASSERT_EQ(inserted->subviews().size(), 2u);
    EXPECT_EQ(inserted->subviews()[0]->superview(), inserted);
    EXPECT_EQ(added->superview(), inserted);
  });
}

TEST_F(UiTest, AfterCurrentAnimationRunsRightAfterTheCompletion) {
  std::vector<std::string> order;
  OnMain([&] {
    Animate(
        0.25,
        [&] {
          EXPECT_TRUE(IsInsideAnimation());
          // Inside an animation, the block waits for that animation's completion.
          AfterCurrentAnimation([&] { order.push_back("after"); });
        },
        [&](bool) { order.push_back("completion"); });
    // Without a completion, the after-block runs at the 100 ms mark.
    Animate(0.1, [&] { AfterCurrentAnimation([&] { order.push_back("after, no completion"); }); });
    // Outside any animation, the block runs on the next turn of the queue.
    AfterCurrentAnimation([&] { order.push_back("outside"); });
  });
  env_.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"outside"}));
  env_.FastForwardBy(std::chrono::milliseconds(100));
  EXPECT_EQ(order, (std::vector<std::string>{"outside", "after, no completion"}));
  // At 250 ms the completion runs first, then its after-block.
  env_.FastForwardBy(std::chrono::milliseconds(150));
  EXPECT_EQ(order,
            (std::vector<std::string>{"outside", "after, no completion", "completion", "after"}));
}

}  // namespace
}  // namespace platform::ui
