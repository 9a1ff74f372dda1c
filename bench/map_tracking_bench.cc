// One vehicle location update on a map that follows the vehicle (mode 1): the sample comes in,
// its animation step is planned (the marker moves, the map re-centres under it, the region
// observation starts) and the annotation views are placed again. The step's end and the end of
// its region change run outside the measurement. Target: at most 20 µs of CPU per update.
// Run from the release preset: map_tracking_bench 2>/dev/null

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_marker.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/image.h"
#include "platform/mapkit/testing/map_view_testing.h"
#include "platform/ui/image_view.h"

namespace {

void OnMain(const std::function<void()>& block) {
  platform::dispatch::DispatchQueue::Main()->Sync(block);
}

void BM_VehicleLocationUpdate(benchmark::State& state) {
  platform::dispatch::ManualTimeEnvironment env;
  platform::foundation::ScopedTempHome home;
  std::shared_ptr<NAVMapManager> manager;
  std::shared_ptr<NAVMap> map;
  OnMain([&] {
    manager = std::make_shared<NAVMapManager>();
    map = std::static_pointer_cast<NAVMap>(manager->CreateView());
    map->SetFrame({{0, 0}, {390, 844}});
    platform::mapkit::testing::SetAutomaticRendering(*map, false);
    map->SetRegion({{48.0, 11.0}, {0.02, 0.014}}, false);
    auto marker = std::make_shared<NAVMapMarker>();
    marker->setIdentifier("vehicle");
    marker->setImageSrc("vehicle.png");
    marker->setSize({24, 24});
    marker->SetCoordinate({48.0, 11.0});
    auto image_view = std::make_shared<platform::ui::ImageView>(
        platform::graphics::Image::Blank(platform::graphics::Image::Format::kRGBA, 72, 72, 3));
    marker->AddSubview(image_view);
    marker->setMarkerImageView(image_view);
    map->AddAnnotation(marker);
    platform::mapkit::testing::SimulateRendering(*map);
    map->tracking().changeTrackingType(TrackingType::kVehicle, false);
  });
  env.FastForwardBy(std::chrono::seconds(1));

  double timestamp = 1'700'000'000'000.0;
  int step = 0;
  for (auto _ : state) {
    LocationInfo sample;
    sample.coordinate = {48.0 + (step % 100) * 1e-5, 11.0 + (step % 100) * 1e-5};
    sample.heading = static_cast<float>(step % 360);
    sample.timestamp = timestamp;
    timestamp += 400;
    ++step;
    OnMain([&] { map->tracking().updateData(sample); });
    state.PauseTiming();
    env.FastForwardBy(std::chrono::seconds(1));  // the step's end and the region change's
    state.ResumeTiming();
  }
  OnMain([&] {
    map.reset();
    manager.reset();
  });
}
BENCHMARK(BM_VehicleLocationUpdate);

}  // namespace
