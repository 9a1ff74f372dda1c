// The camera, fit and snapshot commands of the map view manager.

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_coordinate.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_marker.h"
#include "platform/bridge/module.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/graphics/context.h"
#include "platform/mapkit/snapshotter.h"
#include "platform/ui/animation.h"
#include "platform/ui/screen.h"

namespace {

using platform::bridge::Json;
using platform::graphics::Point;
using platform::graphics::Rect;
using platform::graphics::Size;
namespace mapkit = platform::mapkit;

// The largest side of a snapshot, in points.
constexpr double kMaximumSnapshotSide = 4096;
// The longest camera animation, in milliseconds (an hour).
constexpr double kMaximumAnimationMilliseconds = 3'600'000;

// The shortest text that reads back as `value`: 3600001 stays "3600001" (%g would round it to
// "3.6e+06", the limit's own text).
std::string ExactNumberText(double value) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return platform::foundation::StringPrintf("%g", value);
  return std::string(buffer, end);
}

// Whether the camera command `command` may animate for `milliseconds`; when not, says so in the
// error log.
bool CameraDurationIsUsable(const char* command, double milliseconds) {
  if (milliseconds >= 0 && milliseconds <= kMaximumAnimationMilliseconds) return true;
  platform::bridge::LogError(platform::foundation::StringPrintf(
      "%s: the duration must be from 0 to %.0f milliseconds, not %s", command,
      kMaximumAnimationMilliseconds, ExactNumberText(milliseconds).c_str()));
  return false;
}

Json SnapshotError(const std::string& message) { return {{"message", message}}; }

// Why ComposeSnapshot has no picture: it could not draw on the snapshot or encode the result.
constexpr int kSnapshotComposeFailed = 1;

platform::foundation::Error SnapshotNotComposed() {
  return {kSnapshotComposeFailed, "the snapshot could not be composed"};
}

// The snapshot file's name for `time`, seconds since 1970.
std::string SnapshotFileName(double time) {
  return platform::foundation::StringPrintf("snapshot-%.20lf.png", time);
}

// The next time after `time` whose file name differs from its own. That is the next double,
// except near 1970 (within about 0.00005 s), where doubles lie closer than the name's 20 decimals
// and the next one often prints the same name: there it is `time` plus a unit of the 20th decimal,
// or two where rounding kept the name.
double NextSnapshotFileTime(double time) {
  const std::string name = SnapshotFileName(time);
  double next = std::nextafter(time, INFINITY);
  for (double step = 1e-20; SnapshotFileName(next) == name; step *= 2) next = time + step;
  return next;
}

// The path of the next snapshot file: named by now in seconds since 1970 (before 1970 too, as a
// negative time), or, when a snapshot was named at this time already (two in one clock tick, or
// a clock set back) or a file of that name exists, by the next larger time whose name is free.
// Main queue only.
std::filesystem::path NextSnapshotPath(const std::filesystem::path& documents) {
  // Trivially destructible: safe at exit. Before the first snapshot every time is later.
  static double last_time = -INFINITY;
  double time = static_cast<double>(platform::foundation::WallMillisNow()) / 1000.0;
  if (time <= last_time) time = NextSnapshotFileTime(last_time);
  std::error_code error;
  while (std::filesystem::exists(documents / SnapshotFileName(time), error)) {
    time = NextSnapshotFileTime(time);
  }
  last_time = time;
  return documents / SnapshotFileName(time);
}

// Whether an image drawn over `rect`, turned by any angle about its centre, can reach a picture
// of `size`. One that cannot (wholly outside, or not finite) is left out: it would show nothing,
// and coordinates that far off fail the drawing.
bool SnapshotMarkReachesPicture(const Rect& rect, const Size& size) {
  const double x = rect.MidX();
  const double y = rect.MidY();
  const double radius = 0.5 * std::hypot(rect.size.width, rect.size.height);
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius)) return false;
  return x + radius > 0 && x - radius < size.width && y + radius > 0 && y - radius < size.height;
}

}  // namespace

// One annotation as the snapshot draws it: its image over `rect`, placed relative to the
// annotation's point and turned by `rotation` (radians) about the rectangle's centre.
struct NAVMapManager::SnapshotMark {
  mapkit::Coordinate coordinate;
  platform::graphics::ImageRef image;
  Rect rect;
  double rotation = 0;
};

// ---- Camera ----

void NAVMapManager::animateToRegion(int64_t tag, const Json& region, double duration) {
  if (!CameraDurationIsUsable("animateToRegion", duration)) return;
  mapkit::CoordinateRegion target = NAVMapValueConverter::MKCoordinateRegion(region);
  RunOnView<NAVMap>(tag, [target, duration](NAVMap& map) {
    platform::ui::Animate(duration / 1000.0, [&map, target] { map.SetRegion(target, true); });
  });
}

void NAVMapManager::animateToCoordinate(int64_t tag, const Json& coordinate, double duration) {
  if (!CameraDurationIsUsable("animateToCoordinate", duration)) return;
  mapkit::Coordinate center = NAVMapValueConverter::CLLocationCoordinate2D(coordinate);
  RunOnView<NAVMap>(tag, [center, duration](NAVMap& map) {
    mapkit::CoordinateRegion target{center, map.region().span};
    platform::ui::Animate(duration / 1000.0, [&map, target] { map.SetRegion(target, true); });
  });
}

void NAVMapManager::fitToElements(int64_t tag, bool animated) {
  RunOnView<NAVMap>(tag, [this, animated](NAVMap& map) {
    zoomAnnotationsOnMapView(map, map.mapPadding(), animated);
  });
}

void NAVMapManager::zoomAnnotationsOnMapView(NAVMap& map, const platform::ui::EdgeInsets& padding,
                                             bool animated) {
  const mapkit::MapRect null_rect = mapkit::MapRectNull();
  mapkit::MapRect fit = null_rect;
  for (const auto& annotation : map.annotations()) {
    // An annotation without a valid coordinate is not on the map to be shown.
    if (!mapkit::IsValidCoordinate(annotation->coordinate())) continue;
    mapkit::MapRect point{mapkit::MapPointForCoordinate(annotation->coordinate()), {0, 0}};
    fit = fit.origin == null_rect.origin ? point : mapkit::MapRectUnion(fit, point);
  }
  if (fit.size.width > fit.size.height) {
    map.ShowAnnotations(map.annotations(), animated);
  } else {
    map.SetVisibleMapRect(fit, padding, animated);
  }
}

void NAVMapManager::fitToSuppliedMarkers(int64_t tag, const platform::bridge::Array& markers,
                                         bool animated) {
  std::vector<std::string> identifiers;
  for (const Json& marker : markers) {
    if (marker.is_string()) identifiers.push_back(marker.get<std::string>());
  }
  RunOnView<NAVMap>(tag, [identifiers = std::move(identifiers), animated](NAVMap& map) {
    std::vector<std::shared_ptr<mapkit::Annotation>> kept;
    for (const auto& annotation : map.annotations()) {
      auto marker = std::dynamic_pointer_cast<NAVMapMarker>(annotation);
      if (!marker || !marker->identifier()) continue;
      for (const std::string& identifier : identifiers) {
        if (identifier == *marker->identifier()) {
          kept.push_back(annotation);
          break;
        }
      }
    }
    map.ShowAnnotations(kept, animated);
  });
}

// ---- Snapshot ----

void NAVMapManager::takeSnapshot(int64_t tag, double width, double height, const Json& region,
                                 const platform::bridge::Callback& callback) {
  auto side_ok = [](double side) {
    return std::isfinite(side) && side > 0 && side <= kMaximumSnapshotSide &&
           static_cast<float>(side) > 0;
  };
  if (!side_ok(width) || !side_ok(height)) {
    callback({SnapshotError("snapshot width and height must be above 0 and at most 4096 points")});
    return;
  }
  mapkit::MapSnapshotOptions options;
  options.region = NAVMapValueConverter::MKCoordinateRegion(region);
  options.size = {static_cast<float>(width), static_cast<float>(height)};
  options.scale = platform::ui::Screen::Main().scale;
  if (!platform::graphics::Context::IsAllowedSize(options.size, options.scale)) {
    callback({SnapshotError(platform::foundation::StringPrintf(
        "a snapshot of width × height × scale² may have at most %lld pixels",
        static_cast<long long>(platform::graphics::kMaxImagePixels)))});
    return;
  }
  RunOnView<NAVMap>(
      tag,
      [this, options, callback](NAVMap& map) {
        takeMapSnapshot(map, mapkit::MapSnapshotter(options), callback);
      },
      [callback] { callback({SnapshotError("no map view for the snapshot's view tag")}); });
}

// One overlay as the snapshot draws it: its outline in coordinates and its renderer's style.
struct NAVMapManager::SnapshotShape {
  std::vector<mapkit::Coordinate> coordinates;
  bool closed = false;
  platform::graphics::Context::PathStyle style;
  double alpha = 1;
};

std::vector<NAVMapManager::SnapshotShape> NAVMapManager::SnapshotShapes(NAVMap& map) {
  constexpr int kCircleSegments = 72;
  std::vector<SnapshotShape> shapes;
  for (const auto& overlay : map.overlays()) {
    auto renderer =
        std::dynamic_pointer_cast<mapkit::OverlayPathRenderer>(map.RendererForOverlay(*overlay));
    if (!renderer) continue;
    SnapshotShape shape;
    const auto& drawn = renderer->overlay();
    if (auto multi = std::dynamic_pointer_cast<mapkit::MultiPoint>(drawn)) {
      shape.coordinates = multi->Coordinates();
      shape.closed = std::dynamic_pointer_cast<mapkit::Polygon>(drawn) != nullptr;
    } else if (auto circle = std::dynamic_pointer_cast<mapkit::Circle>(drawn)) {
      const mapkit::MapPoint center = mapkit::MapPointForCoordinate(circle->coordinate());
      const double radius =
          circle->radius() * mapkit::MapPointsPerMeterAtLatitude(circle->coordinate().latitude);
      for (int i = 0; i < kCircleSegments; ++i) {
        const double angle = 2 * M_PI * i / kCircleSegments;
        shape.coordinates.push_back(mapkit::CoordinateForMapPoint(
            {center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)}));
      }
      shape.closed = true;
    }
    if (shape.coordinates.empty()) continue;
    shape.style.fill = renderer->fill_color();
    shape.style.stroke = renderer->stroke_color();
    shape.style.line_width = renderer->line_width();
    shape.style.line_cap = renderer->line_cap();
    shape.style.line_join = renderer->line_join();
    shape.style.miter_limit = renderer->miter_limit();
    shape.style.dash = renderer->line_dash_pattern().value_or(std::vector<double>{});
    shape.style.dash_phase = renderer->line_dash_phase();
    shape.alpha = renderer->alpha();
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

std::vector<NAVMapManager::SnapshotMark> NAVMapManager::SnapshotMarks(NAVMap& map) {
  // The view of an annotation that has none of its own: the default pin.
  auto pin = std::make_shared<mapkit::PinAnnotationView>();
  auto mark_for_view = [](const mapkit::AnnotationView& view) {
    SnapshotMark mark;
    mark.image = view.image();
    Point origin{view.center_offset().x - 0.5 * view.bounds().size.width,
                 view.center_offset().y - 0.5 * view.bounds().size.height};
    mark.rect = {origin, mark.image ? mark.image->size() : Size{}};
    return mark;
  };
  const SnapshotMark pin_mark = mark_for_view(*pin);

  std::vector<SnapshotMark> marks;
  for (const auto& annotation : map.annotations()) {
    std::shared_ptr<mapkit::AnnotationView> view = map.ViewForAnnotation(*annotation);
    SnapshotMark mark = pin_mark;
    if (auto marker = std::dynamic_pointer_cast<NAVMapMarker>(view)) {
      // A marker shows its image in its marker image view.
      const auto& image_view = marker->markerImageView();
      if (image_view && image_view->image()) {
        mark.image = image_view->image();
        Point origin{marker->center_offset().x - 0.5 * marker->bounds().size.width +
                         image_view->center().x - 0.5 * image_view->bounds().size.width,
                     marker->center_offset().y - 0.5 * marker->bounds().size.height +
                         image_view->center().y - 0.5 * image_view->bounds().size.height};
        mark.rect = {origin, image_view->bounds().size};
        mark.rotation = image_view->rotation();
      }
    } else if (view) {
      mark = mark_for_view(*view);
    }
    // Where the map shows the view: at the annotation it shows, which may stand for this one
    // (the vehicle's).
    const std::shared_ptr<mapkit::Annotation> shown = view ? view->annotation() : nullptr;
    mark.coordinate = (shown ? shown : annotation)->coordinate();
    if (mark.image) marks.push_back(std::move(mark));
  }
  return marks;
}

void NAVMapManager::takeMapSnapshot(NAVMap& map, mapkit::MapSnapshotter snapshotter,
                                    const platform::bridge::Callback& callback) {
  const std::filesystem::path documents = platform::foundation::HomeDirectory() / "Documents";
  const std::string path = NextSnapshotPath(documents).string();
  // The annotations and their views belong to the main queue: the worker gets copies.
  std::vector<SnapshotMark> marks = SnapshotMarks(map);
  std::vector<SnapshotShape> shapes = SnapshotShapes(map);
  snapshotter.Start(
      platform::dispatch::DispatchQueue::Global(),
      [documents, path, marks = std::move(marks), shapes = std::move(shapes), callback](
          platform::foundation::Result<std::shared_ptr<const mapkit::MapSnapshot>> snapshot) {
        if (!snapshot) {
          callback({SnapshotError(snapshot.error().message)});
          return;
        }
        if (!(*snapshot)->image()) {
          callback({SnapshotError("the snapshot has no image")});
          return;
        }
        platform::foundation::Result<std::string> png =
            ComposeSnapshot(std::move(*snapshot), shapes, marks);
        if (!png) {
          callback({SnapshotError(png.error().message)});
          return;
        }
        if (!platform::foundation::EnsureDirectory(documents) ||
            !platform::foundation::WriteFileAtomically(path, *png)) {
          callback({SnapshotError("the snapshot could not be written to " + path)});
          return;
        }
        Json record = Json::object();  // built by moves: the text is large
        record["uri"] = path;
        record["data"] = platform::foundation::Base64Encode(*png);
        callback({nullptr, std::move(record)});
      });
}

platform::foundation::Result<std::string> NAVMapManager::ComposeSnapshot(
    std::shared_ptr<const mapkit::MapSnapshot> snapshot, const std::vector<SnapshotShape>& shapes,
    const std::vector<SnapshotMark>& marks) {
  // Everything placed first: the snapshot is then let go, so that its image may be drawn on.
  std::vector<std::vector<Point>> shape_points;
  shape_points.reserve(shapes.size());
  for (const SnapshotShape& shape : shapes) {
    std::vector<Point>& points = shape_points.emplace_back();
    points.reserve(shape.coordinates.size());
    for (const auto& coordinate : shape.coordinates) {
      points.push_back(snapshot->PointForCoordinate(coordinate));
    }
  }
  std::vector<Point> mark_points;
  mark_points.reserve(marks.size());
  for (const SnapshotMark& mark : marks) {
    mark_points.push_back(snapshot->PointForCoordinate(mark.coordinate));
  }
  platform::graphics::ImageRef base = snapshot->image();
  snapshot.reset();
  const Size size = base->size();
  auto context = platform::graphics::Context::CreateOpaqueOver(std::move(base));
  if (!context) return SnapshotNotComposed();
  // The overlays, as the map shows them, under the annotations.
  for (size_t i = 0; i < shapes.size(); ++i) {
    context->DrawPath(shape_points[i], shapes[i].closed, shapes[i].style, shapes[i].alpha);
  }
  for (size_t i = 0; i < marks.size(); ++i) {
    const SnapshotMark& mark = marks[i];
    const Point point = mark_points[i];
    if (!(point.x >= 0 && point.x < size.width && point.y >= 0 && point.y < size.height)) continue;
    Rect rect{{point.x + mark.rect.origin.x, point.y + mark.rect.origin.y}, mark.rect.size};
    if (!SnapshotMarkReachesPicture(rect, size)) continue;
    if (mark.rotation == 0) {
      context->DrawImage(*mark.image, rect);
      continue;
    }
    context->Save();
    context->Translate(rect.MidX(), rect.MidY());
    context->Rotate(mark.rotation);
    context->DrawImage(*mark.image, {{-rect.size.width / 2, -rect.size.height / 2}, rect.size});
    context->Restore();
  }
  platform::graphics::ImageRef picture = context->TakeImage();
  std::optional<std::string> png = picture ? picture->EncodePNG() : std::nullopt;
  if (!png) return SnapshotNotComposed();
  return std::move(*png);
}
