#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "navmaps/nav_map.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/view_manager.h"
#include "platform/mapkit/map_view.h"
#include "platform/mapkit/snapshotter.h"

// The view manager of the map component "NAVMap": makes each map view, is its delegate, and
// declares the props that the script sets on it.
class NAVMapManager : public platform::bridge::ViewManager,
                      public platform::mapkit::MapViewDelegate,
                      public std::enable_shared_from_this<NAVMapManager> {
 public:
  // `view`: a new map whose delegate is this manager.
  std::shared_ptr<platform::bridge::View> CreateView() override;
  void ExportProps(platform::bridge::PropTable& props) override;
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // The manager's own prop setters.
  void setRegion(const platform::bridge::Json& json, NAVMap& view);
  void setMapType(const platform::bridge::Json& json, NAVMap& view);

  // ---- Camera and snapshot commands (nav_map_manager_commands.cc) ----
  // Animates the camera to the region over `duration` milliseconds.
  void animateToRegion(int64_t tag, const platform::bridge::Json& region, double duration);
  // The same to a new centre, keeping the span the map has when the command runs.
  void animateToCoordinate(int64_t tag, const platform::bridge::Json& coordinate, double duration);
  // Fits the camera to every annotation of the map, inside the map's `mapPadding`.
  void fitToElements(int64_t tag, bool animated);
  // Fits the camera to the markers whose identifiers are in the list.
  void fitToSuppliedMarkers(int64_t tag, const platform::bridge::Array& markers, bool animated);
  // Renders the region with the map's annotations into a PNG under the home's Documents folder
  // and calls back with (null, {"uri", "data"}), or with an error alone.
  void takeSnapshot(int64_t tag, double width, double height, const platform::bridge::Json& region,
                    const platform::bridge::Callback& callback);
  void zoomAnnotationsOnMapView(NAVMap& map, const platform::ui::EdgeInsets& padding, bool animated);
  void takeMapSnapshot(NAVMap& map, platform::mapkit::MapSnapshotter snapshotter,
                       const platform::bridge::Callback& callback);

  // ---- MapViewDelegate ----
  // A marker gets this map as its `map` and answers its own annotation view.
  std::shared_ptr<platform::mapkit::AnnotationView> ViewForAnnotation(
      platform::mapkit::MapView& map,
      const std::shared_ptr<platform::mapkit::Annotation>& annotation) override;
  // A shape's renderer; none while the shape has none.
  std::shared_ptr<platform::mapkit::OverlayRenderer> RendererForOverlay(
      platform::mapkit::MapView& map,
      const std::shared_ptr<platform::mapkit::Overlay>& overlay) override;
  void WillStartRenderingMap(platform::mapkit::MapView& map) override;
  void DidFinishRenderingMap(platform::mapkit::MapView& map, bool fully_rendered) override;
 private:
  // One annotation as a snapshot draws it, copied on the main queue.
  struct SnapshotMark;
  static std::vector<SnapshotMark> SnapshotMarks(NAVMap& map);
  static std::optional<std::string> ComposeSnapshot(const platform::mapkit::MapSnapshot& snapshot,
                                                    const std::vector<SnapshotMark>& marks);
};
