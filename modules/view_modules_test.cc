/*
 * Tests three modules on an in-process bridge through the shared fixture. The shake handler is
 * driven by delivered motion events and reported samples. The view snapshotter is tested against
 * views created through the UI manager, with pictures decoded back from base64 JPEG. The
 * crash-report module is checked through a capture of what it records. Each fixture starts its own
 * bridge with only the modules it needs, and every helper drains the manual-time queues, so
 * answers and events can be checked right after each call.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "modules/ov_color_blending_image_view_manager.h"
#include "modules/ov_crashlytics.h"
#include "modules/ov_shake_handler.h"
#include "modules/ov_view_snapshotter.h"
#include "modules/view_modules_testing.h"
#include "platform/application/motion.h"
#include "platform/crashkit/crashkit.h"
#include "platform/foundation/base64.h"
#include "platform/graphics/image.h"
#include "platform/ui/window.h"

namespace {

using platform::application::DeviceMotion;
using platform::application::MotionPhase;
using view_modules_testing::Json;

// ---- Shake -------------------------------------------------------------------------------------

class ShakeTest : public view_modules_testing::ModulesTest {
 protected:
  ShakeTest() {
    // The bridge is started first so the handler module exists, with its observers registered,
    // before any window or motion.
    StartBridge([](platform::bridge::ModuleRegistry& registry) {
      registry.Add<OVShakeHandler>("OVShakeHandler");
    });
    // The window is created on the main queue, where windows live; the drain that follows runs
    // whatever the bridge and window setup queued before a test delivers motion.
    OnMain([&] {
      window_ = platform::ui::Window::Create();
      window_->MakeKeyAndVisible();
    });
    env_.RunUntilIdle();
  }
  ~ShakeTest() override {
    // The process-wide motion receiver is reset on the main queue when the fixture ends.
    OnMain([&] { platform::application::SetMotionEventReceiver(nullptr); });
  }

  // One motion of `subtype` with these samples between its start and its end; the events sent.
  size_t Shake(const std::vector<DeviceMotion>& samples, int subtype = 1) {
    platform::application::DeliverMotionEvent(MotionPhase::kBegan, subtype);
    // Draining after began lets the handler start motion updates before any sample is reported.
    env_.RunUntilIdle();
    for (const DeviceMotion& sample : samples) platform::application::ReportDeviceMotion(sample);
    // A trailing report with no measurement shows that an empty sample is ignored rather than
    // treated as movement.
    platform::application::ReportDeviceMotion(std::nullopt, std::string("no measurement"));
    env_.RunUntilIdle();
    platform::application::DeliverMotionEvent(MotionPhase::kEnded, subtype);
    env_.RunUntilIdle();
    size_t count = 0;
    // Every event sent must be the shake event with a null body; the count is what each case
    // compares.
    for (const auto& [name, body] : listener_->Take()) {
      EXPECT_EQ(name, "OVShakeEventIdentifier");
      EXPECT_TRUE(body.is_null());
      ++count;
    }
    return count;
  }

  std::shared_ptr<OVShakeHandler> Handler() {
    return std::dynamic_pointer_cast<OVShakeHandler>(bridge_->ModuleNamed("OVShakeHandler"));
  }

  std::shared_ptr<platform::ui::Window> window_;
};

TEST_F(ShakeTest, APeakAbove3GOnAnyAxisSendsOneEvent) {
  struct Case {
    Json peak;  // x, y, z
    size_t events;
  };
  // Boundary cases: 2.9 and exactly 3.0 give nothing, 3.2, -3.2 and 3.0001 give one event each,
  // and -3.0/3.0/-3.0 gives nothing because each axis is checked on its own.
  const Case cases[] = {
      {{2.9, 0, 0}, 0},  {{3.0, 0, 0}, 0},    {{3.2, 0, 0}, 1},
      {{0, -3.2, 0}, 1}, {{0, 0, 3.0001}, 1}, {{-3.0, 3.0, -3.0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peak.dump());
    DeviceMotion peak{{c.peak[0].get<double>(), c.peak[1].get<double>(), c.peak[2].get<double>()}};
    // The peak sits between two samples below the threshold, so only the peak can make the shake
    // register.
    EXPECT_EQ(Shake({DeviceMotion{{0.5, 0.1, 0}}, peak, DeviceMotion{{1, 1, 1}}}), c.events);
  }
  EXPECT_DOUBLE_EQ(Handler()->motionManager()->device_motion_update_interval(), 0.15);
}

TEST_F(ShakeTest, ASecondShakeNeedsItsOwnPeak) {
  // After the event the flag is clear again, so a second shake whose only sample is 1 g sends
  // nothing.
  EXPECT_EQ(Shake({DeviceMotion{{3.5, 0, 0}}}), 1u);
  EXPECT_FALSE(Handler()->shouldRegisterAsShake());
  EXPECT_EQ(Shake({DeviceMotion{{1.0, 0, 0}}}), 0u);
  EXPECT_FALSE(Handler()->motionManager()->IsDeviceMotionActive()) << "stopped at the end";
}

TEST_F(ShakeTest, AnotherSubtypeGivesNothingAndStartsNoUpdates) {
  // Subtype 2 is filtered out before any notification is posted, so motion updates never begin.
  platform::application::DeliverMotionEvent(MotionPhase::kBegan, 2);
  env_.RunUntilIdle();
  EXPECT_FALSE(Handler()->motionManager()->IsDeviceMotionActive());
  EXPECT_EQ(Shake({DeviceMotion{{5, 5, 5}}}, 2), 0u);
}

// ---- Snapshots ---------------------------------------------------------------------------------

class SnapshotTest : public view_modules_testing::ModulesTest {
 protected:
  SnapshotTest() {
    StartBridge([](platform::bridge::ModuleRegistry& registry) {
      registry.Add<OVViewSnapshotter>("OVViewSnapshotter");
      // The image-view manager is registered so that a view of its class can be created to
      // snapshot.
      registry.Add<OVColorBlendingImageViewManager>("OVColorBlendingImageViewManager");
    });
  }

  // A script view of the given frame, filled red.
  int64_t MakeView(double width, double height) {
    // createView answers with the new view's tag; the frame and red fill are then set on the main
    // queue.
    auto tag = Call("UIManager", "createView", {"OVColorBlendingImageView", nullptr});
    EXPECT_TRUE(tag);
    OnMain([&] {
      auto view = bridge_->ViewForTag(tag->get<int64_t>());
      view->SetFrame({{0, 0}, {width, height}});
      view->SetBackgroundColor({1, 0, 0, 1});
    });
    return tag->get<int64_t>();
  }

  Json Snapshot(Json tag, Json height, Json scaling, Json quality) {
    auto answer = Call("OVViewSnapshotter", "generateBase64EncodedViewSnapshot",
                       {tag, height, scaling, quality});
    EXPECT_TRUE(answer);
    return answer.value_or(Json());
  }

  static platform::graphics::ImageRef Decode(const Json& answer) {
    // Anything but a success answer decodes to null, so both a failure and an undecodable picture
    // stop the assertion that follows.
    if (answer.value("result", false) != true) return nullptr;
    auto jpeg = platform::foundation::Base64Decode(answer["value"].get<std::string>());
    return jpeg ? platform::graphics::Image::Decode(*jpeg) : nullptr;
  }
};

TEST_F(SnapshotTest, KeepsTheViewsProportionsAtTheRequestedHeight) {
  int64_t tag = MakeView(200, 100);
  // A 200×100 view at height 50 gives a width of 50×200/100 = 100, so with scaling 1 the picture
  // is 100×50 pixels and its centre pixel is red.
  auto picture = Decode(Snapshot(tag, 50, 1, 80));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixel_width(), 100);
  EXPECT_EQ(picture->pixel_height(), 50);
  auto pixel = picture->PixelRGBA(50, 25);
  EXPECT_GT(pixel[0], 240);
  EXPECT_LT(pixel[1], 16);

  // Scaling 2 is out of range: the main screen's scale, 2 here.
  SetScreenScale(2);
  picture = Decode(Snapshot(tag, 50, 2, 80));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixel_width(), 200);
  // Scaling 0.5 is in range and used as is: 100 points × 0.5 gives 50 pixels.
  picture = Decode(Snapshot(tag, 50, 0.5, 80));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixel_width(), 50);
}

TEST_F(SnapshotTest, NothingToDrawResolvesFalse) {
  const Json failure = {{"result", false}, {"value", nullptr}};
  int64_t flat = MakeView(200, 0);
  int64_t tag = MakeView(200, 100);
  EXPECT_EQ(Snapshot(999, 50, 1, 80), failure) << "unknown tag";
  EXPECT_EQ(Snapshot(flat, 50, 1, 80), failure) << "a view of height 0";
  EXPECT_EQ(Snapshot(tag, 0, 1, 80), failure) << "a height of 0";
  EXPECT_EQ(Snapshot(tag, -10, 1, 80), failure);
  // 1e39 is beyond the largest float, so the height becomes infinite and the size cannot be drawn.
  EXPECT_EQ(Snapshot(tag, 1e39, 1, 80), failure) << "beyond a float: infinite";
  // A finite height of 1e6 gives a 2e6 × 1e6 picture, which fails at the drawing step instead.
  EXPECT_EQ(Snapshot(tag, 1e6, 1, 80), failure) << "too large to draw";
}

// The caller chooses the picture's size: it is bounded by its pixel count, which a phone screen
// at scale 3 fits well within.
TEST_F(SnapshotTest, PicturesPastThePixelLimitResolveFalse) {
  const Json failure = {{"result", false}, {"value", nullptr}};
  SetScreenScale(3);
  int64_t dot = MakeView(1, 1);
  // Scaling 0 takes the screen scale of 3, so 5461 points become 16383 pixels a side; with scaling
  // 1, 4097 points stay 4097 pixels, and both are past the limit.
  EXPECT_EQ(Snapshot(dot, 5461, 0, 80), failure) << "16383 × 16383 pixels";
  EXPECT_EQ(Snapshot(dot, 4097, 1, 80), failure) << "4097 × 4097 pixels";
  int64_t screen = MakeView(430, 932);
  // A 430×932 view at height 932 and scale 3 gives 1290×2796 pixels, a full phone screen, which
  // must still succeed.
  auto picture = Decode(Snapshot(screen, 932, 0, 80));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixel_width(), 1290);
  EXPECT_EQ(picture->pixel_height(), 2796);
}

TEST_F(SnapshotTest, ScaleAndQualityRules) {
  struct Case {
    Json value;
    double scale;
    double quality;
  };
  // 150 is outside 0..1, so the scale is 0, and 150/100 = 1.5 clamps to quality 1. 0.5 is a valid
  // scale and gives quality 0.005. A string or null is not a number, giving scale 0 and quality 1.
  const Case cases[] = {
      {150, 0, 1},       {-5, 0, 0}, {50, 0, 0.5},   {1, 1, 0.01},
      {0.5, 0.5, 0.005}, {0, 0, 0},  {"high", 0, 1}, {nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(OVViewSnapshotter::ScaleFor(c.value), c.scale) << c.value.dump();
    // EXPECT_NEAR is used for quality because it is computed as a 32-bit float, so 0.005 or 0.01
    // is not exact.
    EXPECT_NEAR(OVViewSnapshotter::CompressionQuality(c.value), c.quality, 1e-7) << c.value.dump();
  }
  // Quality 150 encodes as 100 does, and -5 as 0.
  int64_t tag = MakeView(20, 10);
  // Equal answers mean identical base64 text, so the clamped qualities must encode byte for byte
  // like their bounds.
  EXPECT_EQ(Snapshot(tag, 10, 1, 150), Snapshot(tag, 10, 1, 100));
  EXPECT_EQ(Snapshot(tag, 10, 1, -5), Snapshot(tag, 10, 1, 0));
  // Qualities 0 and 100 must give different text, which shows that quality actually reaches the
  // encoder.
  EXPECT_NE(Snapshot(tag, 10, 1, 0), Snapshot(tag, 10, 1, 100));
}

// ---- Crash reports -----------------------------------------------------------------------------

class CrashlyticsTest : public view_modules_testing::ModulesTest {
 protected:
  CrashlyticsTest() {
    StartBridge([](platform::bridge::ModuleRegistry& registry) {
      registry.Add<OVCrashlytics>("OVCrashlytics");
    });
  }
  // The capture records the user name, breadcrumbs and errors passed to the crash library, so the
  // tests can read them back.
  platform::crashkit::Capture capture_;
};

TEST_F(CrashlyticsTest, UserNameAndLogLine) {
  // Both calls are void methods, so Send only drains the queues; the breadcrumb is expected with
  // the method's own prefix before the text.
  Send("OVCrashlytics", "setSessionUsername", {"driver@example.com"});
  Send("OVCrashlytics", "logToCrashlytics", {"opened the map"});
  EXPECT_EQ(capture_.user_name(), "driver@example.com");
  EXPECT_EQ(
      capture_.Breadcrumbs(),
      std::vector<std::string>{"-[OVCrashlytics logToCrashlytics:] line 23 $ opened the map"});
}

TEST_F(CrashlyticsTest, ErrorsWithTheirDefaults) {
  struct Case {
    Json args;
    std::string domain;
    int64_t code;
    Json user_info;
  };
  // Null or missing arguments fall back to the domain "JS: Unknown" and code 100. A code of -2.9
  // becomes -2, truncated toward zero. User info that is not an object, including an array,
  // becomes null.
  const Case cases[] = {
      {{"JS: TypeError", 7, {{"stack", "at main"}}}, "JS: TypeError", 7, {{"stack", "at main"}}},
      {{nullptr, nullptr, nullptr}, "JS: Unknown", 100, nullptr},
      {Json::array(), "JS: Unknown", 100, nullptr},
      {{"D", -2.9, "not an object"}, "D", -2, nullptr},
      {{"D", 1, Json::array({1, 2})}, "D", 1, nullptr},
  };
  for (const Case& c : cases) {
    Send("OVCrashlytics", "logError", c.args);
    auto errors = capture_.Errors();
    ASSERT_FALSE(errors.empty()) << c.args.dump();
    EXPECT_EQ(errors.back().domain, c.domain) << c.args.dump();
    EXPECT_EQ(errors.back().code, c.code) << c.args.dump();
    EXPECT_EQ(errors.back().user_info, c.user_info) << c.args.dump();
  }
  // Each case adds exactly one error, so the total equals the number of cases.
  EXPECT_EQ(capture_.Errors().size(), std::size(cases));
}

}  // namespace
