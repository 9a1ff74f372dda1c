#include "modules/ov_view_snapshotter.h"

#include <cmath>
#include <limits>

#include "platform/bridge/bridge.h"
#include "platform/foundation/base64.h"
#include "platform/ui/render.h"

namespace {

using platform::bridge::Json;

// A double as a 32-bit float, as the platform reads a number into one: out of range gives an
// infinity (a plain cast would be undefined there).
float ToFloat(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

float FloatOf(const Json& value) {
  if (!value.is_number()) return std::numeric_limits<float>::quiet_NaN();
  return ToFloat(value.get<double>());
}

Json Failure() { return {{"result", false}, {"value", nullptr}}; }

}  // namespace

std::shared_ptr<platform::dispatch::DispatchQueue> OVViewSnapshotter::OwnMethodQueue() const {
  return platform::dispatch::DispatchQueue::Main();
}

void OVViewSnapshotter::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("generateBase64EncodedViewSnapshot:height:scaling:quality:resolver:rejecter:",
                 this, &OVViewSnapshotter::generateBase64EncodedViewSnapshot);
}

double OVViewSnapshotter::ScaleFor(const Json& scaling) {
  float scale = FloatOf(scaling);
  return scale >= 0 && scale <= 1 ? scale : 0;
}

double OVViewSnapshotter::CompressionQuality(const Json& quality) {
  float value = FloatOf(quality) / 100.0f;
  if (std::isnan(value) || value > 1) return 1;
  return value < 0 ? 0 : value;
}

void OVViewSnapshotter::generateBase64EncodedViewSnapshot(
    int64_t tag, double height, const Json& scaling, const Json& quality,
    const platform::bridge::Resolver& resolve, const platform::bridge::Rejecter& /*reject*/) {
  auto bridge = this->bridge();
  std::shared_ptr<platform::bridge::View> view = bridge ? bridge->ViewForTag(tag) : nullptr;
  if (!view) {
    resolve(Failure());
    return;
  }
  // The picture keeps the view's proportions; a view of height 0 has none to keep.
  platform::graphics::Rect frame = view->frame();
  double picture_height = ToFloat(height);
  double picture_width = picture_height * frame.size.width / frame.size.height;
  platform::graphics::Size size{picture_width, picture_height};
  if (!frame.size.IsDrawable() || !size.IsDrawable()) {
    resolve(Failure());
    return;
  }
  auto context = platform::ui::BeginImageContext(size, false, ScaleFor(scaling));
  if (!context) {
    resolve(Failure());
    return;
  }
  platform::ui::DrawViewHierarchy(*view, *context, {{0, 0}, size});
  platform::graphics::ImageRef picture = context->TakeImage();
  std::optional<std::string> jpeg =
      picture ? picture->EncodeJPEG(CompressionQuality(quality)) : std::nullopt;
  if (!jpeg) {
    resolve(Failure());
    return;
  }
  // The text is tens of kilobytes: moved into the answer, which the bridge writes out in place.
  Json result = Json::object();
  result["result"] = true;
  result["value"] = platform::foundation::Base64Encode(*jpeg);
  resolve(result);
}
