// The map demo's snapshot (examples/map-demo.jsonl replayed through the script's calls: a
// 390 × 600-point map at scale 3, so 1170 × 1800 pixels, with a polygon, a polyline and three
// marker images) and the PNG encodings it could use.
//
//   BM_DemoSnapshot  the demo's snapshot call, and beside it, on the picture that call made:
//                    the PNG encoding the system uses ("png_ms", "png_kb"), cairo's PNG writer
//                    ("cairo_ms", "cairo_kb": every row filter tried, zlib level 6), and what
//                    the call does besides drawing and encoding (writing the file and its base64
//                    text, "store_ms"). Drawing is the call less encoding and storing, so
//                      "ratio"      = (drawing + encoding) / (drawing + cairo's writer)
//                                                                     target <= 0.60
//                      "size_ratio" = file / cairo's file             target <= 1.30
//   BM_Encode        each fixed row filter and zlib level (and zlib's run-length strategy) on
//                    the same picture, against cairo's writer: what the setting was chosen from.
//
// CPU time of the benchmark's thread, which runs every queue under manual time. Every encoding
// is checked to decode to the picture's pixels. Run from the release preset:
// png_encoding_bench 2>/dev/null

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_marker_manager.h"
#include "navmaps/nav_map_overlay_managers.h"
#include "platform/application/bundle.h"
#include "platform/application/device_profile.h"
#include "platform/bridge/testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/image.h"
#include "platform/graphics/png_codec.h"

namespace {

using platform::bridge::Json;
using platform::graphics::internal::PngRowFilter;
using platform::graphics::internal::PngSettings;

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The demo: manual time (this thread runs the queues), a home, the demo app directory as the
// bundle, a screen of scale 3, and the map of examples/map-demo.jsonl up to its snapshot.
struct DemoMap {
  platform::dispatch::ManualTimeEnvironment env;
  platform::foundation::ScopedTempHome home;
  platform::application::ScopedMainBundle bundle{ORVANE_SOURCE_DIR "/examples/app"};
  std::unique_ptr<platform::bridge::testing::ModuleHarness> harness;
  Json snapshot_line;

  DemoMap() {
    platform::application::WriteDeviceProfile(
        {{"screen", {{"width", 390}, {"height", 844}, {"scale", 3}}}});
    platform::bridge::ModuleRegistry registry;
    registry.Add<NAVMapManager>("NAVMapManager");
    registry.Add<NAVMapMarkerManager>("NAVMapMarkerManager");
    registry.Add<NAVMapPolygonManager>("NAVMapPolygonManager");
    registry.Add<NAVMapPolylineManager>("NAVMapPolylineManager");
    harness = std::make_unique<platform::bridge::testing::ModuleHarness>(registry);
    std::ifstream demo(ORVANE_SOURCE_DIR "/examples/map-demo.jsonl");
    std::string text;
    while (std::getline(demo, text)) {
      std::optional<Json> line = platform::foundation::ParseJson(text);
      if (!line || !line->contains("module")) continue;  // an event the demo waits for
      if ((*line)["id"] == "snapshot") {
        snapshot_line = *line;
        break;
      }
      Call((*line)["module"].get<std::string>(), (*line)["method"].get<std::string>(),
           (*line)["args"]);
      env.FastForwardBy(std::chrono::seconds(1));  // animations end
    }
    if (snapshot_line.is_null()) Fail("the demo has no snapshot line");
  }

  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "png_encoding_bench: %s\n", why.c_str());
    std::abort();
  }

  std::vector<std::string> Call(const std::string& module, const std::string& method,
                                const Json& args) {
    auto call = harness->Invoke(module, method, args);
    if (!call.accepted.ok()) Fail("refused: " + call.accepted.error().message);
    env.RunUntilIdle();
    return call.answers->Take();
  }

  // One snapshot through the script's call: the PNG it wrote (the file is removed again).
  std::string Snapshot() {
    std::vector<std::string> answers =
        Call(snapshot_line["module"].get<std::string>(), snapshot_line["method"].get<std::string>(),
             snapshot_line["args"]);
    std::optional<Json> record;
    if (answers.size() == 1 && answers[0].rfind("callback ", 0) == 0) {
      record = platform::foundation::ParseJson(answers[0].substr(9));
    }
    if (!record || !record->is_array() || record->size() != 2 || !(*record)[1].contains("uri")) {
      Fail("snapshot failed: " + (answers.empty() ? std::string() : answers[0]));
    }
    const std::string path = (*record)[1]["uri"].get<std::string>();
    std::optional<std::string> png = platform::foundation::ReadFile(path);
    std::filesystem::remove(path);
    if (!png) Fail("the snapshot file cannot be read");
    return *png;
  }
};

DemoMap& Demo() {
  static DemoMap* demo = new DemoMap();  // kept to the end: queues may still refer to it
  return *demo;
}

// The demo snapshot's picture, decoded from what the call wrote.
const platform::graphics::Image& Picture() {
  static const platform::graphics::ImageRef picture = [] {
    platform::graphics::ImageRef image = platform::graphics::Image::Decode(Demo().Snapshot());
    if (!image) DemoMap::Fail("the snapshot does not decode");
    return image;
  }();
  return *picture;
}

cairo_status_t AppendCairoPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// cairo's PNG writer, as the system used it before.
std::string CairoPng(const platform::graphics::Image& image) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(image.data()), CAIRO_FORMAT_ARGB32, image.pixel_width(),
      image.pixel_height(), image.stride());
  std::string png;
  cairo_surface_write_to_png_stream(surface, &AppendCairoPng, &png);
  cairo_surface_destroy(surface);
  return png;
}

// Aborts unless `png` decodes to `image`'s pixels.
void CheckSamePixels(const std::string& png, const platform::graphics::Image& image) {
  platform::graphics::ImageRef decoded = platform::graphics::Image::Decode(png);
  if (!decoded || decoded->pixel_width() != image.pixel_width() ||
      decoded->pixel_height() != image.pixel_height()) {
    DemoMap::Fail("an encoding does not decode to the picture's size");
  }
  for (int y = 0; y < image.pixel_height(); ++y) {
    for (int x = 0; x < image.pixel_width(); ++x) {
      if (decoded->PixelRGBA(x, y) != image.PixelRGBA(x, y)) {
        DemoMap::Fail("an encoding does not decode to the picture's pixels");
      }
    }
  }
}

// Adds the thread's CPU time that `work` takes to `*seconds`; returns what `work` returns.
template <typename Work>
auto Timed(Work work, double* seconds) {
  const double start = ThreadSeconds();
  auto result = work();
  *seconds += ThreadSeconds() - start;
  return result;
}

void BM_DemoSnapshot(benchmark::State& state) {
  const platform::graphics::Image& picture = Picture();
  CheckSamePixels(*picture.EncodePNG(), picture);
  double call = 0;
  double png = 0;
  double cairo = 0;
  double store = 0;
  size_t png_bytes = 0;
  size_t cairo_bytes = 0;
  const std::filesystem::path stored = Demo().home.path() / "stored.png";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Timed([] { return Demo().Snapshot(); }, &call));
    const std::string encoded = Timed([&] { return *picture.EncodePNG(); }, &png);
    const std::string reference = Timed([&] { return CairoPng(picture); }, &cairo);
    benchmark::DoNotOptimize(Timed(
        [&] {
          platform::foundation::WriteFileAtomically(stored, encoded);
          return platform::foundation::Base64Encode(encoded).size();
        },
        &store));
    png_bytes = encoded.size();
    cairo_bytes = reference.size();
  }
  const double runs = static_cast<double>(state.iterations());
  const double drawing = (call - png - store) / runs;
  state.counters["call_ms"] = call * 1000 / runs;
  state.counters["draw_ms"] = drawing * 1000;
  state.counters["png_ms"] = png * 1000 / runs;
  state.counters["cairo_ms"] = cairo * 1000 / runs;
  state.counters["store_ms"] = store * 1000 / runs;
  state.counters["png_kb"] = static_cast<double>(png_bytes) / 1024;
  state.counters["cairo_kb"] = static_cast<double>(cairo_bytes) / 1024;
  state.counters["ratio"] = (drawing + png / runs) / (drawing + cairo / runs);
  state.counters["size_ratio"] = static_cast<double>(png_bytes) / static_cast<double>(cairo_bytes);
}
BENCHMARK(BM_DemoSnapshot)->Unit(benchmark::kMillisecond)->MinTime(3);

// Arguments: the row filter (PngRowFilter's order), the zlib level, run-length (1) or not (0).
void BM_Encode(benchmark::State& state) {
  const platform::graphics::Image& picture = Picture();
  PngSettings settings;
  settings.filter = static_cast<PngRowFilter>(state.range(0));
  settings.zlib_level = static_cast<int>(state.range(1));
  settings.run_length = state.range(2) != 0;
  CheckSamePixels(*platform::graphics::internal::EncodePNG(picture, settings), picture);
  double encode = 0;
  double cairo = 0;
  size_t bytes = 0;
  size_t cairo_bytes = 0;
  bool encode_first = true;
  for (auto _ : state) {
    if (encode_first) {
      bytes =
          Timed([&] { return platform::graphics::internal::EncodePNG(picture, settings); }, &encode)
              ->size();
    }
    cairo_bytes = Timed([&] { return CairoPng(picture); }, &cairo).size();
    if (!encode_first) {
      bytes =
          Timed([&] { return platform::graphics::internal::EncodePNG(picture, settings); }, &encode)
              ->size();
    }
    encode_first = !encode_first;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ms"] = encode * 1000 / runs;
  state.counters["cairo_ms"] = cairo * 1000 / runs;
  state.counters["kb"] = static_cast<double>(bytes) / 1024;
  state.counters["time_ratio"] = encode / cairo;
  state.counters["size_ratio"] = static_cast<double>(bytes) / static_cast<double>(cairo_bytes);
}

void EncodeSettings(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"filter", "level", "rle"});
  for (int filter = 0; filter <= static_cast<int>(PngRowFilter::kAdaptive); ++filter) {
    for (int level : {1, 2, 3, 4, 6}) benchmark->Args({filter, level, 0});
  }
  for (int filter : {0, 1, 2}) benchmark->Args({filter, 1, 1});
}
BENCHMARK(BM_Encode)->Apply(EncodeSettings)->Unit(benchmark::kMillisecond)->MinTime(0.5);

class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.benchmark_name().rfind("BM_DemoSnapshot", 0) != 0) continue;
      // With repetitions, the median of them; else the one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      ratio_ = run.counters.at("ratio").value;
      size_ratio_ = run.counters.at("size_ratio").value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    if (ratio_ == 0) return;
    std::printf(
        "demo snapshot, drawing plus encoding: %.3f x with cairo's writer (target <= 0.60) %s\n",
        ratio_, ratio_ <= 0.6 ? "ok" : "OVER");
    std::printf("demo snapshot file: %.3f x cairo's (target <= 1.30) %s\n", size_ratio_,
                size_ratio_ <= 1.3 ? "ok" : "OVER");
  }

 private:
  double ratio_ = 0;
  double size_ratio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
