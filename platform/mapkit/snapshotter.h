#pragma once

#include <memory>

#include "platform/dispatch/completion.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/result.h"
#include "platform/graphics/image.h"
#include "platform/mapkit/geometry.h"
#include "platform/mapkit/map_view.h"

namespace platform::mapkit {

struct MapSnapshotOptions {
  CoordinateRegion region = MapView::DefaultRegion();
  Size size{256, 256};  // points
  double scale = 0;     // pixels a point; 0 is the main screen's
  MapType map_type = MapType::kStandard;
};

// A finished snapshot: its image and where coordinates fall on it.
class MapSnapshot {
 public:
  MapSnapshot(graphics::ImageRef image, const CoordinateRegion& region);
  const graphics::ImageRef& image() const { return image_; }
  // The point of `coordinate` in the image, in points (region shown over the image's size).
  Point PointForCoordinate(const Coordinate& coordinate) const;

 private:
  graphics::ImageRef image_;
  MapRect visible_;
};

// The codes of a snapshot's errors (foundation::Error::code).
inline constexpr int kSnapshotErrorBadOptions = 1;
inline constexpr int kSnapshotErrorDrawingFailed = 2;

// Draws the base map of a region (a plain colour with a line at every whole degree) into an
// image, on a queue of the caller's choice. Made on any thread; its work needs no main queue.
class MapSnapshotter {
 public:
  // The snapshot (never null), or why there is none.
  using Completion =
      dispatch::Completion<void(foundation::Result<std::shared_ptr<const MapSnapshot>> snapshot)>;
  // The base map's colours.
  static graphics::Color LandColor();
  static graphics::Color GridColor();

  explicit MapSnapshotter(const MapSnapshotOptions& options) : options_(options) {}
  const MapSnapshotOptions& options() const { return options_; }

  // Draws on `queue` and calls `completion` there exactly once: with the snapshot, or with
  // kSnapshotErrorBadOptions for a size that is not positive and finite, an invalid region, or a
  // scale that is not finite and positive (0 aside), or kSnapshotErrorDrawingFailed when the
  // image cannot be made.
  void Start(const std::shared_ptr<dispatch::DispatchQueue>& queue, Completion completion);

 private:
  MapSnapshotOptions options_;
};

// Draws the base map showing `visible` over `bounds` of `context`.
void DrawBaseMap(graphics::Context& context, const MapRect& visible, const Rect& bounds);

}  // namespace platform::mapkit
