/*
 * Checks snapshot options, then draws a plain base map into an image on a queue the caller
 * chooses. Start copies the options, resolves a zero scale from the main screen on the calling
 * thread, and validates them before hopping. The result of validation travels into the queued
 * task. The task reports the error, or builds a context, draws with DrawBaseMap and wraps the
 * image in a MapSnapshot. The snapshot converts coordinates with the same region-derived map
 * rectangle that was drawn, so its points line up with the grid.
 */
#include "platform/mapkit/snapshotter.h"

#include <cmath>
#include <utility>

#include "platform/graphics/context.h"
#include "platform/ui/screen.h"

namespace platform::mapkit {
namespace {

// Lines closer than this (in points) are not drawn: the grid would cover the map.
constexpr double kMinimumGridSpacing = 2;

// Whether the snapshotter can draw with `options` (its scale resolved), or why not.
foundation::Result<void> SnapshotOptionsUsable(const MapSnapshotOptions& options) {
  // Written as negated "positive" tests, so NaN also fails; IsDrawable is expected to check the
  // size the same way.
  if (!options.size.IsDrawable()) {
    return foundation::Error{kSnapshotErrorBadOptions, "snapshot size is not positive and finite"};
  }
  if (!IsValidRegion(options.region) || !(options.region.span.latitude_delta > 0) ||
      !(options.region.span.longitude_delta > 0)) {
    return foundation::Error{kSnapshotErrorBadOptions, "snapshot region is not valid"};
  }
  // Scale 0 was already replaced by the screen's scale in Start, so 0 only reaches this check if
  // the screen reports 0.
  if (!std::isfinite(options.scale) || !(options.scale > 0)) {
    return foundation::Error{kSnapshotErrorBadOptions, "snapshot scale is not positive and finite"};
  }
  return foundation::Ok();
}

}  // namespace

graphics::Color MapSnapshotter::LandColor() {
  return graphics::Color::FromRGBA(0.93, 0.91, 0.86, 1);
}

graphics::Color MapSnapshotter::GridColor() { return graphics::Color::FromRGBA(0.6, 0.6, 0.6, 1); }

void DrawBaseMap(graphics::Context& context, const MapRect& visible, const Rect& bounds) {
  context.FillRect(bounds, MapSnapshotter::LandColor());
  // The land fill is always drawn first; an empty or null visible rectangle gets no grid.
  if (MapRectIsNull(visible) || !(visible.size.width > 0) || !(visible.size.height > 0)) return;
  Coordinate top_left = CoordinateForMapPoint(visible.origin);
  Coordinate bottom_right = CoordinateForMapPoint({visible.MaxX(), visible.MaxY()});
  graphics::Color grid = MapSnapshotter::GridColor();

  // Points per degree of longitude. For 200 points over longitudes 19.5 to 21.5, this is 100, and
  // lines fall at 20 and 21. Over 360 degrees in 256 points it is about 0.7, so no meridians are
  // drawn.
  double degree_width = bounds.size.width / (bottom_right.longitude - top_left.longitude);
  if (degree_width >= kMinimumGridSpacing) {
    for (double lon = std::ceil(top_left.longitude); lon <= bottom_right.longitude; lon += 1) {
      double x = PointForMapPoint(MapPointForCoordinate({0, lon}), visible, bounds).x;
      // Each line is one point wide, starting at the floor of its exact position.
      context.FillRect(graphics::MakeRect(std::floor(x), bounds.origin.y, 1, bounds.size.height),
                       grid);
    }
  }
  // Latitude falls from top to bottom, so the top latitude comes first in the subtraction.
  double degree_height = bounds.size.height / (top_left.latitude - bottom_right.latitude);
  if (degree_height >= kMinimumGridSpacing) {
    // Starts at the first whole degree at or above the bottom edge. The upper bound is inclusive.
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
  if (completion.name().empty()) completion.set_name("MapSnapshotter.Start");
  MapSnapshotOptions options = options_;
  // Resolved here, before the hop, because the main screen is read on the caller's thread rather
  // than on `queue`.
  if (options.scale == 0) options.scale = ui::Screen::Main().scale;
  foundation::Result<void> usable = SnapshotOptionsUsable(options);
  // Captures copies of the options and the verdict, so later changes to the snapshotter do not
  // affect this run.
  queue->Async([options, usable, completion = std::move(completion)]() mutable {
    if (!usable) {
      completion(usable.error());
      return;
    }
    auto context = graphics::Context::Create(options.size, true, options.scale);
    if (!context) {
      completion(foundation::Error{kSnapshotErrorDrawingFailed, "snapshot cannot be drawn"});
      return;
    }
    DrawBaseMap(*context, MapRectForCoordinateRegion(options.region), {{0, 0}, options.size});
    // The snapshot is built from the same region that was drawn, so PointForCoordinate matches the
    // grid.
    completion(std::make_shared<const MapSnapshot>(context->TakeImage(), options.region));
  });
}

}  // namespace platform::mapkit
