#pragma once

#include <optional>
#include <string>

#include "platform/mapkit/geometry.h"

namespace platform::mapkit {

// Something the map shows at a coordinate. Annotations are held by std::shared_ptr; the map keeps
// the ones added to it. Main queue only.
class Annotation {
 public:
  virtual ~Annotation() = default;
  virtual Coordinate coordinate() const = 0;
  // Annotations that can be moved (dragged) take a new coordinate; the base ignores it.
  virtual void SetCoordinate(const Coordinate& /*coordinate*/) {}
  virtual std::optional<std::string> title() const { return std::nullopt; }
  virtual std::optional<std::string> subtitle() const { return std::nullopt; }
};

// A plain annotation with a settable coordinate, title and subtitle.
class PointAnnotation : public Annotation {
 public:
  PointAnnotation() = default;
  explicit PointAnnotation(const Coordinate& coordinate) : coordinate_(coordinate) {}

  Coordinate coordinate() const override { return coordinate_; }
  void SetCoordinate(const Coordinate& coordinate) override { coordinate_ = coordinate; }
  std::optional<std::string> title() const override { return title_; }
  void set_title(std::optional<std::string> title) { title_ = std::move(title); }
  std::optional<std::string> subtitle() const override { return subtitle_; }
  void set_subtitle(std::optional<std::string> subtitle) { subtitle_ = std::move(subtitle); }

 private:
  Coordinate coordinate_;
  std::optional<std::string> title_;
  std::optional<std::string> subtitle_;
};

// The device's heading.
struct Heading {
  double magnetic_heading = 0;  // degrees from magnetic north
};

// The annotation of the device's own position. Every map has one; it is among the map's
// annotations while the map shows the user location. `location` is empty until the device has
// a fix; `coordinate` follows each fix and can also be set on its own.
class UserLocation : public Annotation {
 public:
  Coordinate coordinate() const override { return coordinate_; }
  void SetCoordinate(const Coordinate& coordinate) override { coordinate_ = coordinate; }
  std::optional<std::string> title() const override { return std::string("My Location"); }

  const std::optional<Coordinate>& location() const { return location_; }
  const std::optional<Heading>& heading() const { return heading_; }
  // A new fix of the device: sets `location` and `coordinate`.
  void SetLocation(std::optional<Coordinate> location, std::optional<Heading> heading);

 private:
  Coordinate coordinate_ = kInvalidCoordinate;
  std::optional<Coordinate> location_;
  std::optional<Heading> heading_;
};

// An annotation that covers an area and is drawn by an OverlayRenderer.
class Overlay : public Annotation {
 public:
  // The rectangle of map points that holds the overlay.
  virtual MapRect BoundingMapRect() const = 0;
  virtual bool IntersectsMapRect(const MapRect& rect) const {
    return MapRectIntersectsRect(BoundingMapRect(), rect);
  }
  // Whether the overlay hides the base map wherever it lies.
  virtual bool CanReplaceMapContent() const { return false; }
};

}  // namespace platform::mapkit
