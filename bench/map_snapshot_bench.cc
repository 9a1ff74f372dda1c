// The map snapshot command against the same picture drawn and encoded with bare cairo, in one
// run, with the ratio printed at the end:
//   snapshot  a 600 × 400-point region at scale 2 (1200 × 800 pixels) with 50 markers, each a
//             20 × 20-point image, through the script's call: composed off the main queue,
//             encoded as PNG, written to Documents and returned as base64   target <= 1.3 x bare
//   bare      the base map (land colour and degree grid), the 50 images and the PNG encoding,
//             straight on cairo
// CPU time of the benchmark's thread, which runs every queue under manual time. Run from the
// release preset: map_snapshot_bench 2>/dev/null

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_marker_manager.h"
#include "platform/application/device_profile.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/graphics_testing.h"
#include "platform/mapkit/geometry.h"
#include "platform/mapkit/snapshotter.h"

namespace {

using platform::bridge::Json;

constexpr double kWidth = 600;
constexpr double kHeight = 400;
constexpr double kScale = 2;
constexpr int kMarkers = 50;
constexpr double kMarkerSide = 20;
// The region: 3° of longitude by 2° of latitude around (10°, 20°), with a grid line per degree.
constexpr double kLatitude = 10;
constexpr double kLongitude = 20;
constexpr double kLatitudeDelta = 2;
constexpr double kLongitudeDelta = 3;

// Where marker i stands: spread over the region on a 10 × 5 lattice.
platform::mapkit::Coordinate MarkerCoordinate(int i) {
  return {kLatitude - kLatitudeDelta * 0.4 + kLatitudeDelta * 0.8 * (i / 10) / 4.0,
          kLongitude - kLongitudeDelta * 0.4 + kLongitudeDelta * 0.8 * (i % 10) / 9.0};
}

platform::graphics::ImageRef MarkerImage() {
  static const auto image = [] {
    int side = static_cast<int>(kMarkerSide * kScale);
    std::vector<platform::graphics::Pixel> pixels;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        bool inside =
            (x - side / 2) * (x - side / 2) + (y - side / 2) * (y - side / 2) < side * side / 4;
        pixels.push_back(inside ? platform::graphics::Pixel{200, 30, 40, 255}
                                : platform::graphics::Pixel{0, 0, 0, 0});
      }
    }
    return platform::graphics::MakeImage(side, side, pixels, kScale);
  }();
  return image;
}

// The world: manual time (this thread runs the queues), a home, a screen of scale 2, and a map
// with its markers made by the script.
struct World {
  platform::dispatch::ManualTimeEnvironment env;
  platform::foundation::ScopedTempHome home;
  std::unique_ptr<platform::bridge::testing::ModuleHarness> harness;
  int64_t map = 0;

  World() {
    platform::application::WriteDeviceProfile(
        {{"screen", {{"width", 390}, {"height", 844}, {"scale", kScale}}}});
    std::string image_path = (home.path() / "marker@2x.png").string();
    platform::foundation::WriteFileAtomically(image_path, *MarkerImage()->EncodePNG());
    platform::bridge::ModuleRegistry registry;
    registry.Add<NAVMapManager>("NAVMapManager");
    registry.Add<NAVMapMarkerManager>("NAVMapMarkerManager");
    harness = std::make_unique<platform::bridge::testing::ModuleHarness>(registry);
    map = Create("NAVMap");
    Call("UIManager", "setFrame", {map, 0, 0, 390, 600});
    for (int i = 0; i < kMarkers; ++i) {
      platform::mapkit::Coordinate c = MarkerCoordinate(i);
      int64_t marker = Create("NAVMapMarker");
      Call("UIManager", "updateView",
           {marker,
            {{"identifier", "m" + std::to_string(i)},
             {"image", image_path},
             {"size", {{"width", kMarkerSide}, {"height", kMarkerSide}}},
             {"coordinate", {{"latitude", c.latitude}, {"longitude", c.longitude}}}}});
      Call("UIManager", "setFrame", {marker, 0, 0, kMarkerSide, kMarkerSide});
      Call("UIManager", "insertChild", {map, marker, i});
    }
  }
  std::vector<std::string> Call(const std::string& module, const std::string& method,
                                const Json& args) {
    auto call = harness->Invoke(module, method, args);
    if (!call.accepted.ok()) {
      std::fprintf(stderr, "refused: %s\n", call.accepted.error().message.c_str());
      std::abort();
    }
    env.RunUntilIdle();
    return call.answers->Take();
  }
  int64_t Create(const std::string& component) {
    auto value = platform::bridge::testing::ResolvedValue(
        Call("UIManager", "createView", {component, nullptr}));
    if (!value) std::abort();
    return value->get<int64_t>();
  }
  // One snapshot through the script's call; the length of its answer.
  size_t Snapshot() {
    Json region = {{"latitude", kLatitude},
                   {"longitude", kLongitude},
                   {"latitudeDelta", kLatitudeDelta},
                   {"longitudeDelta", kLongitudeDelta}};
    std::vector<std::string> answers =
        Call("NAVMapManager", "takeSnapshot", {map, kWidth, kHeight, region});
    if (answers.size() != 1 || answers[0].find("\"uri\"") == std::string::npos) {
      std::fprintf(stderr, "snapshot failed: %s\n", answers.empty() ? "" : answers[0].c_str());
      std::abort();
    }
    return answers[0].size();
  }
};

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The same picture on bare cairo: land, the degree grid, the markers, PNG.
size_t DrawBare() {
  const int width = static_cast<int>(kWidth * kScale);
  const int height = static_cast<int>(kHeight * kScale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, kScale, kScale);
  platform::graphics::Color land = platform::mapkit::MapSnapshotter::LandColor();
  cairo_set_source_rgba(cr, land.red, land.green, land.blue, 1);
  cairo_paint(cr);
  const platform::mapkit::MapRect visible = platform::mapkit::MapRectForCoordinateRegion(
      {{kLatitude, kLongitude}, {kLatitudeDelta, kLongitudeDelta}});
  const platform::graphics::Rect bounds{{0, 0}, {kWidth, kHeight}};
  auto point_of = [&](const platform::mapkit::Coordinate& c) {
    return platform::mapkit::PointForMapPoint(platform::mapkit::MapPointForCoordinate(c), visible,
                                              bounds);
  };
  platform::graphics::Color grid = platform::mapkit::MapSnapshotter::GridColor();
  cairo_set_source_rgba(cr, grid.red, grid.green, grid.blue, 1);
  for (double lon = std::ceil(kLongitude - kLongitudeDelta / 2);
       lon <= kLongitude + kLongitudeDelta / 2; lon += 1) {
    cairo_rectangle(cr, std::floor(point_of({0, lon}).x), 0, 1, kHeight);
  }
  for (double lat = std::ceil(kLatitude - kLatitudeDelta / 2);
       lat <= kLatitude + kLatitudeDelta / 2; lat += 1) {
    cairo_rectangle(cr, 0, std::floor(point_of({lat, 0}).y), kWidth, 1);
  }
  cairo_fill(cr);
  const platform::graphics::Image& marker = *MarkerImage();
  cairo_surface_t* image = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(marker.data()), CAIRO_FORMAT_ARGB32, marker.pixel_width(),
      marker.pixel_height(), marker.stride());
  for (int i = 0; i < kMarkers; ++i) {
    platform::graphics::Point p = point_of(MarkerCoordinate(i));
    cairo_save(cr);
    cairo_translate(cr, p.x - kMarkerSide / 2, p.y - kMarkerSide / 2);
    cairo_scale(cr, 1 / kScale, 1 / kScale);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_surface_destroy(image);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(surface, &Append, &png);
  cairo_surface_destroy(surface);
  return png.size();
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs the subject and its bare reference in turn (which goes first alternates) and reports each
// one's CPU time a run and their ratio.
void BM_Snapshot(benchmark::State& state) {
  static World* world = new World();  // kept to the end: queues may still refer to it
  double subject_seconds = 0;
  double reference_seconds = 0;
  bool subject_first = true;
  size_t sizes = 0;
  auto timed = [](auto work, double* total, size_t* out) {
    double start = ThreadSeconds();
    *out += work();
    *total += ThreadSeconds() - start;
  };
  for (auto _ : state) {
    if (subject_first) timed([] { return world->Snapshot(); }, &subject_seconds, &sizes);
    timed(&DrawBare, &reference_seconds, &sizes);
    if (!subject_first) timed([] { return world->Snapshot(); }, &subject_seconds, &sizes);
    subject_first = !subject_first;
  }
  benchmark::DoNotOptimize(sizes);
  double runs = static_cast<double>(state.iterations());
  state.counters["subject_ms"] = subject_seconds * 1000 / runs;
  state.counters["bare_ms"] = reference_seconds * 1000 / runs;
  state.counters["ratio"] = reference_seconds > 0 ? subject_seconds / reference_seconds : 0;
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->MinTime(2);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto ratio = run.counters.find("ratio");
      if (ratio != run.counters.end()) ratio_ = ratio->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    std::printf("snapshot: %.3f x its bare reference (target <= 1.30) %s\n", ratio_,
                ratio_ <= 1.3 ? "ok" : "OVER");
  }

 private:
  double ratio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
