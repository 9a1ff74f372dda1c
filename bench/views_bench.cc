// The colour-blending image view and the view snapshot against the same cairo, PNG and JPEG work
// done bare, each pair in one run, with the ratio of each to its reference printed at the end:
//   blend      (mask, overlay with both lightenings, PNG encode) of a 300 × 300-point image at
//              scale 3 (900 × 900 pixels)                              target ≤ 1.3 × bare
//   cache hit  (the view showing its cache file)                      target ≤ 1.1 × a bare decode
//   snapshot   (a 375 × 667-point view with a background and a picture subview, drawn at
//              scale 1 and encoded as base64 JPEG at quality 80)
//                                                                      target ≤ 1.2 × a bare encode
// The masked picture has scale 1, as the view makes it, so the blend runs at the masked
// picture's 900 × 900 pixels on a screen of scale 1 (on a screen of scale 3 every pixel of it
// would become nine). Run from the release preset: views_bench 2>/dev/null

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/ov_color_blending_image_view.h"
#include "modules/ov_color_blending_image_view_manager.h"
#include "modules/ov_color_blending_specification.h"
#include "modules/ov_view_snapshotter.h"
#include "platform/application/bundle.h"
#include "platform/application/device_profile.h"
#include "platform/bridge/bridge.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/test_support.h"
#include "platform/graphics/context.h"
#include "platform/graphics/image.h"

namespace {

using platform::graphics::Color;
using platform::graphics::ImageRef;

constexpr int kPixels = 900;  // 300 points at scale 3
constexpr int64_t kPre = 64;
constexpr int64_t kPost = 32;
const Color kColor = Color::FromHSBA(210.0 / 360, 0.6, 0.8, 1);

// The world the views need: manual time (the bench thread runs the queues), a home and an app
// directory, a screen of scale 1.
struct World {
  platform::dispatch::ManualTimeEnvironment env;
  platform::foundation::ScopedTempHome home;
  platform::foundation::TempDirectory app;
  World() {
    platform::foundation::WriteFileAtomically(
        app.path() / "Info.json", R"({"CFBundleIdentifier": "com.orvanemotors.Bench"})");
    platform::application::Bundle::Install(
        std::make_shared<const platform::application::Bundle>(app.path()));
    platform::application::WriteDeviceProfile(
        {{"screen", {{"width", 375}, {"height", 667}, {"scale", 1}}}});
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// A picture with gradients and an alpha edge, and a grey mask with a soft circle.
struct Inputs {
  ImageRef source;
  ImageRef mask;
};

const Inputs& TheInputs() {
  static const Inputs inputs = [] {
    auto picture = platform::graphics::Image::Blank(platform::graphics::Image::Format::kRGBA,
                                                    kPixels, kPixels, 3);
    auto* data = const_cast<uint8_t*>(picture->data());
    for (int y = 0; y < kPixels; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + y * picture->stride());
      for (int x = 0; x < kPixels; ++x) {
        uint32_t a = x < 40 ? static_cast<uint32_t>(x * 6) : 255;
        uint32_t r = (x * 255 / kPixels) * a / 255;
        uint32_t g = (y * 255 / kPixels) * a / 255;
        uint32_t b = ((x + y) % 256) * a / 255;
        row[x] = a << 24 | r << 16 | g << 8 | b;
      }
    }
    auto grey = platform::graphics::Image::Blank(platform::graphics::Image::Format::kGrey, kPixels,
                                                 kPixels, 3);
    auto* mask = const_cast<uint8_t*>(grey->data());
    for (int y = 0; y < kPixels; ++y) {
      for (int x = 0; x < kPixels; ++x) {
        int dx = x - kPixels / 2;
        int dy = y - kPixels / 2;
        int d = dx * dx + dy * dy;
        mask[y * grey->stride() + x] = d < 350 * 350 ? 0 : d < 420 * 420 ? 128 : 255;
      }
    }
    return Inputs{picture, grey};
  }();
  return inputs;
}

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

cairo_surface_t* Over(const platform::graphics::Image& image) {
  return cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(image.data()),
      image.format() == platform::graphics::Image::Format::kGrey ? CAIRO_FORMAT_A8
                                                                 : CAIRO_FORMAT_ARGB32,
      image.pixel_width(), image.pixel_height(), image.stride());
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs the subject and its bare reference in turn, each iteration once each (which first
// alternates), and reports each's CPU time of this thread a run and their ratio: both see the
// same load of the machine.
template <typename Subject, typename Reference>
void Paired(benchmark::State& state, Subject subject, Reference reference) {
  double subject_seconds = 0;
  double reference_seconds = 0;
  bool subject_first = true;
  auto timed = [](auto& work, double* total) {
    double start = ThreadSeconds();
    work();
    *total += ThreadSeconds() - start;
  };
  for (auto _ : state) {
    if (subject_first) timed(subject, &subject_seconds);
    timed(reference, &reference_seconds);
    if (!subject_first) timed(subject, &subject_seconds);
    subject_first = !subject_first;
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["subject_ms"] = subject_seconds * 1000 / runs;
  state.counters["bare_ms"] = reference_seconds * 1000 / runs;
  state.counters["ratio"] = reference_seconds > 0 ? subject_seconds / reference_seconds : 0;
}

// ---- Blend -------------------------------------------------------------------------------------

void BlendThroughTheView(const OVColorBlendingImageView& view) {
  const Inputs& inputs = TheInputs();
  ImageRef masked = view.maskedImageForOriginalImage(inputs.source, inputs.mask);
  ImageRef blended = view.overlayBlendedImageForImage(masked, kColor, kPre, kPost);
  auto png = blended->EncodePNG();
  benchmark::DoNotOptimize(png);
}

void BlendBare() {
  const Inputs& inputs = TheInputs();
  {
    // The mask: grey turned over into alpha, the picture painted through it.
    cairo_surface_t* alpha = cairo_image_surface_create(CAIRO_FORMAT_A8, kPixels, kPixels);
    unsigned char* a = cairo_image_surface_get_data(alpha);
    int stride = cairo_image_surface_get_stride(alpha);
    for (int y = 0; y < kPixels; ++y) {
      const uint8_t* in = inputs.mask->data() + y * inputs.mask->stride();
      for (int x = 0; x < kPixels; ++x) a[y * stride + x] = static_cast<unsigned char>(255 - in[x]);
    }
    cairo_surface_mark_dirty(alpha);
    cairo_surface_t* source = Over(*inputs.source);
    cairo_surface_t* masked = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPixels, kPixels);
    cairo_t* cr = cairo_create(masked);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_mask_surface(cr, alpha, 0, 0);
    cairo_destroy(cr);
    // The blend.
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPixels, kPixels);
    cr = cairo_create(out);
    cairo_set_source_surface(cr, masked, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_LIGHTEN);
    cairo_set_source_rgba(cr, 1, 1, 1, kPre / 255.0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVERLAY);
    cairo_set_source_rgba(cr, kColor.red, kColor.green, kColor.blue, kColor.alpha);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_LIGHTEN);
    cairo_set_source_rgba(cr, 1, 1, 1, kPost / 255.0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);
    cairo_set_source_surface(cr, masked, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(out, &Append, &png);
    benchmark::DoNotOptimize(png);
    cairo_surface_destroy(out);
    cairo_surface_destroy(masked);
    cairo_surface_destroy(source);
    cairo_surface_destroy(alpha);
  }
}

void BM_Blend(benchmark::State& state) {
  TheWorld();
  platform::dispatch::DispatchQueue::Main()->Sync([&] {
    OVColorBlendingImageView view;
    Paired(
        state, [&] { BlendThroughTheView(view); }, &BlendBare);
  });
}
BENCHMARK(BM_Blend)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- Cache hit ---------------------------------------------------------------------------------

// A cache file of a blended 900 × 900 picture for one fixed set of blending values.
std::shared_ptr<OVColorBlendingSpecification> CachedSpecification() {
  auto blending = std::make_shared<OVColorBlendingSpecification>();
  blending->cachedFilePath =
      (ColorBlendingValueConverter::ColorizedImageDirectory() / "bench.png").string();
  platform::foundation::EnsureDirectory(
      std::filesystem::path(blending->cachedFilePath).parent_path());
  auto context = platform::graphics::Context::Create({kPixels, kPixels}, false, 1);
  context->DrawImage(*TheInputs().source, {{0, 0}, {kPixels, kPixels}});
  context->FillRect({{0, 0}, {kPixels, kPixels}}, kColor, platform::graphics::BlendMode::kOverlay);
  platform::foundation::WriteFileAtomically(blending->cachedFilePath,
                                            *context->TakeImage()->EncodePNG());
  return blending;
}

struct Cursor {
  const std::string* data;
  size_t offset;
};

cairo_status_t ReadFrom(void* closure, unsigned char* out, unsigned int length) {
  auto* cursor = static_cast<Cursor*>(closure);
  if (cursor->data->size() - cursor->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, cursor->data->data() + cursor->offset, length);
  cursor->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

void DecodeBare(const std::string& path) {
  std::optional<std::string> data = platform::foundation::ReadFile(path);
  Cursor cursor{&*data, 0};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(&ReadFrom, &cursor);
  benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  cairo_surface_destroy(surface);
}

void BM_CacheHit(benchmark::State& state) {
  TheWorld();
  auto blending = CachedSpecification();
  platform::dispatch::DispatchQueue::Main()->Sync([&] {
    OVColorBlendingImageView view;
    Paired(
        state,
        [&] {
          view.updateImageWithBlendingSpecification(blending);
          benchmark::DoNotOptimize(view.image());
        },
        [&] { DecodeBare(blending->cachedFilePath); });
    if (!view.image() || view.image()->pixel_width() != kPixels) std::abort();
  });
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->MinTime(1);

// ---- Snapshot ----------------------------------------------------------------------------------

constexpr int kViewWidth = 375;
constexpr int kViewHeight = 667;
constexpr int kQuality = 80;

// A picture for the snapshotted view, at its own size (375 × 375 at scale 1).
ImageRef SnapshotPhoto() {
  static const ImageRef photo = [] {
    auto context = platform::graphics::Context::Create({kViewWidth, kViewWidth}, false, 1);
    context->DrawImage(*TheInputs().source, {{0, 0}, {kViewWidth, kViewWidth}});
    return context->TakeImage();
  }();
  return photo;
}

// The snapshotter on a bridge with one view of kViewWidth × kViewHeight points: a background
// and a picture subview.
struct SnapshotScene {
  std::shared_ptr<platform::bridge::Bridge> bridge;
  int64_t tag = 0;
};

SnapshotScene MakeSnapshotScene() {
  World& world = TheWorld();
  platform::bridge::ModuleRegistry registry;
  registry.Add<OVViewSnapshotter>("OVViewSnapshotter");
  registry.Add<OVColorBlendingImageViewManager>("OVColorBlendingImageViewManager");
  auto bridge = platform::bridge::Bridge::Start(registry);
  int64_t tag = 0;
  platform::bridge::Replies created;
  created.resolve = [&](const platform::bridge::Json& value) { tag = value.get<int64_t>(); };
  if (!bridge->Invoke("UIManager", "createView", {"OVColorBlendingImageView", nullptr},
                      std::move(created))) {
    std::abort();
  }
  world.env.RunUntilIdle();
  platform::dispatch::DispatchQueue::Main()->Sync([&] {
    auto view = bridge->ViewForTag(tag);
    view->SetFrame({{0, 0}, {kViewWidth, kViewHeight}});
    view->SetBackgroundColor({0.9, 0.9, 0.95, 1});
    auto photo = std::make_shared<platform::ui::ImageView>(SnapshotPhoto());
    photo->SetCenter({kViewWidth / 2.0, kViewHeight / 2.0});
    view->AddSubview(photo);
  });
  return {bridge, tag};
}

size_t SnapshotThroughTheModule(const SnapshotScene& scene) {
  size_t length = 0;
  platform::bridge::Replies replies;
  replies.resolve = [&](const platform::bridge::Json& value) {
    length = value["value"].get_ref<const std::string&>().size();
  };
  if (!scene.bridge->Invoke("OVViewSnapshotter", "generateBase64EncodedViewSnapshot",
                            {scene.tag, kViewHeight, 1, kQuality}, std::move(replies))) {
    std::abort();
  }
  TheWorld().env.RunUntilIdle();
  return length;
}

void EncodeBare(const platform::graphics::Image& picture) {
  {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = kViewWidth;
    info.image_height = kViewHeight;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(picture.data() + info.next_scanline * picture.stride());
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

void BM_Snapshot(benchmark::State& state) {
  SnapshotScene scene = MakeSnapshotScene();
  // The same picture as the view draws, made once: the reference only encodes.
  auto context = platform::graphics::Context::Create({kViewWidth, kViewHeight}, false, 1);
  context->FillRect({{0, 0}, {kViewWidth, kViewHeight}}, {0.9, 0.9, 0.95, 1});
  context->DrawImage(*SnapshotPhoto(), {{0, 146}, {kViewWidth, kViewWidth}});
  ImageRef picture = context->TakeImage();
  size_t length = 0;
  Paired(
      state, [&] { length = SnapshotThroughTheModule(scene); }, [&] { EncodeBare(*picture); });
  if (length == 0) std::abort();
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->MinTime(1);

// Prints each pair's ratio against its target after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto ratio = run.counters.find("ratio");
      if (ratio != run.counters.end()) ratios_[run.benchmark_name()] = ratio->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& name, double target) {
    auto it = ratios_.find(name);
    if (it == ratios_.end()) return;
    std::printf("%-10s %s: %.3f x its bare reference (target <= %.2f) %s\n", what, name.c_str(),
                it->second, target, it->second <= target ? "ok" : "OVER");
  }

 private:
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("blend", "BM_Blend/min_time:2.000", 1.3);
  reporter.PrintRatio("cache hit", "BM_CacheHit/min_time:1.000", 1.1);
  reporter.PrintRatio("snapshot", "BM_Snapshot/min_time:1.000", 1.2);
  benchmark::Shutdown();
  return 0;
}
