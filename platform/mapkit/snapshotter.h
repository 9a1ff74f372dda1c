#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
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

struct SnapshotError {
  int code = 0;
  std::string description;
};
inline constexpr int kSnapshotErrorBadOptions = 1;
inline constexpr int kSnapshotErrorDrawingFailed = 2;

// Draws the base map of a region (a plain colour with a line at every whole degree) into an
// image, on a queue of the caller's choice. Made on any thread; its work needs no main queue.
class MapSnapshotter {
 public:
  // Exactly one of the two is given.
  using Completion = std::function<void(std::shared_ptr<const MapSnapshot> snapshot,
                                        std::optional<SnapshotError> error)>;
  // The base map's colours.
  static graphics::Color LandColor();
  static graphics::Color GridColor();

  explicit MapSnapshotter(const MapSnapshotOptions& options) : options_(options) {}
  const MapSnapshotOptions& options() const { return options_; }

  // Draws on `queue` and calls `completion` there once: with the snapshot, or with an error for
  // a size that is not positive and finite, an invalid region, or a scale that is not finite
  // and positive (0 aside).
  void Start(const std::shared_ptr<dispatch::DispatchQueue>& queue, Completion completion);

 private:
  MapSnapshotOptions options_;
};

// Draws the base map showing `visible` over `bounds` of `context`.
void DrawBaseMap(graphics::Context& context, const MapRect& visible, const Rect& bounds);

}  // namespace platform::mapkit
