/*
 * Tests the snapshotter under a manual-time environment. Each test runs one snapshot on the global
 * queue and drains it. It then checks the image size, where grid and land pixels fall, and the
 * exact error code and message for each bad option. TearDown drains again and checks that every
 * completion made during the test has been called.
 */
#include "platform/mapkit/snapshotter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"

namespace platform::mapkit {
namespace {

class SnapshotterTest : public ::testing::Test {
 protected:
  // What one completion reported; only one of snapshot and error is set.
  struct Outcome {
    bool called = false;
    bool on_worker = false;
    std::shared_ptr<const MapSnapshot> snapshot;
    std::optional<foundation::Error> error;
  };

  // Every snapshot started has called its completion.
  void TearDown() override {
    env_.RunUntilIdle();
    EXPECT_EQ(dispatch::OutstandingCompletions(), completions_at_start_);
  }

  // The completion captures `outcome` by reference. This holds only because RunUntilIdle runs the
  // queued work before `outcome` is returned.
  Outcome Run(const MapSnapshotOptions& options) {
    Outcome outcome;
    MapSnapshotter snapshotter(options);
    snapshotter.Start(worker_, [&](foundation::Result<std::shared_ptr<const MapSnapshot>> result) {
      outcome.called = true;
      // Recorded inside the completion, to show it runs on the queue given to Start.
      outcome.on_worker = worker_->IsCurrent();
      if (result) {
        outcome.snapshot = std::move(*result);
      } else {
        outcome.error = result.error();
      }
    });
    env_.RunUntilIdle();
    return outcome;
  }

  // Whether the pixel has the colour (within one step of rounding).
  static bool Near(std::array<uint8_t, 4> pixel, const graphics::Color& color) {
    const double expected[] = {color.red, color.green, color.blue, 1};
    for (int i = 0; i < 4; ++i) {
      if (std::abs(pixel[static_cast<size_t>(i)] - expected[i] * 255) > 1) return false;
    }
    return true;
  }

  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
  std::shared_ptr<dispatch::DispatchQueue> worker_ = dispatch::DispatchQueue::Global();
  // Counted when the fixture is built, so completions left over from earlier tests do not count.
  const size_t completions_at_start_ = dispatch::OutstandingCompletions();
};

TEST_F(SnapshotterTest, DrawsTheBaseMapWithAOneDegreeGrid) {
  MapSnapshotOptions options;
  options.region = {{10.5, 20.5}, {2, 2}};  // latitudes 9.5 to 11.5, longitudes 19.5 to 21.5
  options.size = {200, 100};
  // 200 by 100 points at scale 2 gives 400 by 200 pixels.
  options.scale = 2;
  Outcome outcome = Run(options);
  ASSERT_TRUE(outcome.called);
  EXPECT_TRUE(outcome.on_worker);
  ASSERT_FALSE(outcome.error);
  const auto& image = outcome.snapshot->image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixel_width(), 400);
  EXPECT_EQ(image->pixel_height(), 200);

  // The middle of the region is the middle of the image (longitude exactly; latitude nearly).
  Point middle = outcome.snapshot->PointForCoordinate({10.5, 20.5});
  // Longitude maps linearly to x: 100 points per degree, so 20.5 sits at 100. Latitude maps to y
  // nonlinearly, so the centre is only near 50.
  EXPECT_NEAR(middle.x, 100, 1e-9);
  EXPECT_NEAR(middle.y, 50, 0.5);

  auto pixel = [&](Point p) {
    // Pixel indices are points times the scale, truncated.
    return image->PixelRGBA(static_cast<int>(p.x * 2), static_cast<int>(p.y * 2));
  };
  EXPECT_TRUE(Near(pixel(middle), MapSnapshotter::LandColor()));
  // Half a degree east of the middle, at 100 points per degree, gives x 150.
  Point meridian = outcome.snapshot->PointForCoordinate({10.5, 21});
  EXPECT_NEAR(meridian.x, 150, 1e-9);
  EXPECT_TRUE(Near(pixel(meridian), MapSnapshotter::GridColor()));
  // The line is drawn from floor(y) for one point, which covers pixel rows 2·floor(y) and the one
  // after. Truncating 2y always lands in those rows.
  Point parallel = outcome.snapshot->PointForCoordinate({10, 20.25});
  EXPECT_TRUE(Near(pixel(parallel), MapSnapshotter::GridColor()));
  EXPECT_FALSE(Near(pixel(parallel), MapSnapshotter::LandColor()));
}

TEST_F(SnapshotterTest, BadOptionsAndUndrawableSizesGiveTheirErrors) {
  struct Case {
    const char* name;
    CoordinateRegion region;
    Size size;
    double scale;
    int code;
    const char* message;
  };
  const CoordinateRegion kGood{{10, 20}, {1, 1}};
  const char* const kBadSize = "snapshot size is not positive and finite";
  const char* const kBadRegion = "snapshot region is not valid";
  const char* const kBadScale = "snapshot scale is not positive and finite";
  const Case kCases[] = {
      {"zero width", kGood, {0, 10}, 1, kSnapshotErrorBadOptions, kBadSize},
      {"negative height", kGood, {10, -1}, 1, kSnapshotErrorBadOptions, kBadSize},
      {"width not a number", kGood, {NAN, 10}, 1, kSnapshotErrorBadOptions, kBadSize},
      {"infinite height", kGood, {10, INFINITY}, 1, kSnapshotErrorBadOptions, kBadSize},
      {"invalid centre",
       {kInvalidCoordinate, {1, 1}},
       {10, 10},
       1,
       kSnapshotErrorBadOptions,
       kBadRegion},
      {"empty span", {{10, 20}, {0, 1}}, {10, 10}, 1, kSnapshotErrorBadOptions, kBadRegion},
      {"span not a number",
       {{10, 20}, {1, NAN}},
       {10, 10},
       1,
       kSnapshotErrorBadOptions,
       kBadRegion},
      {"negative scale", kGood, {10, 10}, -1, kSnapshotErrorBadOptions, kBadScale},
      {"more pixels than an image may have",
       kGood,
       {8192, 8192},
       1,
       kSnapshotErrorDrawingFailed,
       "snapshot cannot be drawn"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // map_type keeps its default.
    Outcome outcome = Run({c.region, c.size, c.scale});
    ASSERT_TRUE(outcome.called);
    EXPECT_TRUE(outcome.on_worker);
    EXPECT_EQ(outcome.snapshot, nullptr);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, (foundation::Error{c.code, c.message}));
  }
}

TEST_F(SnapshotterTest, ScaleZeroIsTheScreens) {
  // A 10-point width with scale 0 must come out at the screen's scale.
  Outcome outcome = Run({{{10, 20}, {1, 1}}, {10, 10}, 0});
  ASSERT_TRUE(outcome.snapshot);
  EXPECT_EQ(outcome.snapshot->image()->pixel_width(), 30);  // the default screen's scale is 3
}

}  // namespace
}  // namespace platform::mapkit
