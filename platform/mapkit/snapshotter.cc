#include "platform/mapkit/snapshotter.h"

#include <cmath>
#include <utility>

#include "platform/graphics/context.h"
#include "platform/ui/screen.h"

namespace platform::mapkit {
namespace {

// Lines closer than this (in points) are not drawn: the grid would cover the map.
constexpr double kMinimumGridSpacing = 2;

}  // namespace

graphics::Color MapSnapshotter::LandColor() {
  return graphics::Color::FromRGBA(0.93, 0.91, 0.86, 1);
}

graphics::Color MapSnapshotter::GridColor() { return graphics::Color::FromRGBA(0.6, 0.6, 0.6, 1); }

void DrawBaseMap(graphics::Context& context, const MapRect& visible, const Rect& bounds) {
  context.FillRect(bounds, MapSnapshotter::LandColor());
  if (MapRectIsNull(visible) || !(visible.size.width > 0) || !(visible.size.height > 0)) return;
  Coordinate top_left = CoordinateForMapPoint(visible.origin);
  Coordinate bottom_right = CoordinateForMapPoint({visible.MaxX(), visible.MaxY()});
  graphics::Color grid = MapSnapshotter::GridColor();

  double degree_width = bounds.size.width / (bottom_right.longitude - top_left.longitude);
  if (degree_width >= kMinimumGridSpacing) {
    for (double lon = std::ceil(top_left.longitude); lon <= bottom_right.longitude; lon += 1) {
      double x = PointForMapPoint(MapPointForCoordinate({0, lon}), visible, bounds).x;
      context.FillRect(graphics::MakeRect(std::floor(x), bounds.origin.y, 1, bounds.size.height),
                       grid);
    }
  }
  double degree_height = bounds.size.height / (top_left.latitude - bottom_right.latitude);
  if (degree_height >= kMinimumGridSpacing) {
    for (double lat = std::ceil(bottom_right.latitude); lat <= top_left.latitude; lat += 1) {
      double y = PointForMapPoint(MapPointForCoordinate({lat, 0}), visible, bounds).y;
      context.FillRect(graphics::MakeRect(bounds.origin.x, std::floor(y), bounds.size.width, 1),
                       grid);
    }
  }
}

MapSnapshot::MapSnapshot(graphics::ImageRef image, const CoordinateRegion& region)
    : image_(std::move(image)), visible_(MapRectForCoordinateRegion(region)) {}

Point MapSnapshot::PointForCoordinate(const Coordinate& coordinate) const {
  Rect bounds{{0, 0}, image_ ? image_->size() : Size{}};
  return PointForMapPoint(MapPointForCoordinate(coordinate), visible_, bounds);
}

void MapSnapshotter::Start(const std::shared_ptr<dispatch::DispatchQueue>& queue,
                           Completion completion) {
  MapSnapshotOptions options = options_;
  if (options.scale == 0) options.scale = ui::Screen::Main().scale;
  std::optional<SnapshotError> error;
  if (!options.size.IsDrawable()) {
    error = SnapshotError{kSnapshotErrorBadOptions, "snapshot size is not positive and finite"};
  } else if (!IsValidRegion(options.region) || !(options.region.span.latitude_delta > 0) ||
             !(options.region.span.longitude_delta > 0)) {
    error = SnapshotError{kSnapshotErrorBadOptions, "snapshot region is not valid"};
  } else if (!std::isfinite(options.scale) || !(options.scale > 0)) {
    error = SnapshotError{kSnapshotErrorBadOptions, "snapshot scale is not positive and finite"};
  }
  queue->Async([options, error, completion = std::move(completion)] {
    if (error) {
      completion(nullptr, error);
      return;
    }
    auto context = graphics::Context::Create(options.size, true, options.scale);
    if (!context) {
      completion(nullptr, SnapshotError{kSnapshotErrorDrawingFailed, "snapshot cannot be drawn"});
      return;
    }
    DrawBaseMap(*context, MapRectForCoordinateRegion(options.region), {{0, 0}, options.size});
    auto snapshot = std::make_shared<const MapSnapshot>(context->TakeImage(), options.region);
    completion(std::move(snapshot), std::nullopt);
  });
}

}  // namespace platform::mapkit
