#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "navmaps/nav_map.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"
#include "platform/bridge/view_manager.h"
#include "platform/foundation/result.h"
#include "platform/mapkit/gesture.h"
#include "platform/mapkit/map_view.h"
#include "platform/mapkit/snapshotter.h"

// The view manager of the map component "NAVMap": makes each map view with its tap, long-press
// and pan recognizers, declares the props and events the script sets on it, runs its view
// commands, and is the delegate of every map view it made: it supplies the annotation views
// (the one view of the tracked vehicle among them) and the overlay renderers, and turns gestures,
// marker drags, region changes, rendering and user-location fixes into script events and
// tracking changes. Main queue, but for the commands' arrival.
class NAVMapManager : public platform::bridge::ViewManager,
                      public platform::mapkit::MapViewDelegate,
                      public std::enable_shared_from_this<NAVMapManager> {
 public:
  // `view`: a new map whose delegate and gesture target is this manager.
  std::shared_ptr<platform::bridge::View> CreateView() override;
  void ExportProps(platform::bridge::PropTable& props) override;
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // The manager's own prop setters.
  void setRegion(const platform::bridge::Json& json, NAVMap& view);
  void setMapType(const platform::bridge::Json& json, NAVMap& view);
  // "vehicle" 1, "device" 2, "both" 3, any other text 0; a missing value does nothing.
  void setTrackingType(const platform::bridge::Json& json, NAVMap& view);

  // ---- View commands (each takes the map's view tag first) ----
  // The map gets the script's vehicle position as a sample (`updateData`).
  void updateVehicleLocation(int64_t tag, const platform::bridge::Json& location);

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
  void zoomAnnotationsOnMapView(NAVMap& map, const platform::ui::EdgeInsets& padding,
                                bool animated);
  void takeMapSnapshot(NAVMap& map, platform::mapkit::MapSnapshotter snapshotter,
                       const platform::bridge::Callback& callback);

  // ---- Gestures ----
  void handleMapTap(platform::mapkit::GestureRecognizer& recognizer);
  void handleMapDrag(platform::mapkit::GestureRecognizer& recognizer);
  // Only at the start of the press.
  void handleMapLongPress(platform::mapkit::GestureRecognizer& recognizer);

  // ---- MapViewDelegate ----
  // A hidden pin for a plain point annotation; a marker gets this map as its `map` and answers
  // its own annotation view, but every "vehicle" marker of a map shows through the map's one
  // tracking vehicle marker; none for anything else.
  std::shared_ptr<platform::mapkit::AnnotationView> ViewForAnnotation(
      platform::mapkit::MapView& map,
      const std::shared_ptr<platform::mapkit::Annotation>& annotation) override;
  // A shape's renderer; none while the shape has none.
  std::shared_ptr<platform::mapkit::OverlayRenderer> RendererForOverlay(
      platform::mapkit::MapView& map,
      const std::shared_ptr<platform::mapkit::Overlay>& overlay) override;
  void AnnotationViewDidChangeDragState(platform::mapkit::MapView& map,
                                        platform::mapkit::AnnotationView& view,
                                        platform::mapkit::DragState new_state,
                                        platform::mapkit::DragState old_state) override;
  void DidUpdateUserLocation(platform::mapkit::MapView& map,
                             platform::mapkit::UserLocation& user_location) override;
  // Starts the region observation: a report now and every 0.1 s until the change ends.
  void RegionWillChange(platform::mapkit::MapView& map, bool animated) override;
  // Ends it and reports; the map's tracking then finishes its part of the change.
  void RegionDidChange(platform::mapkit::MapView& map, bool animated) override;
  void WillStartRenderingMap(platform::mapkit::MapView& map) override;
  void DidFinishRenderingMap(platform::mapkit::MapView& map, bool fully_rendered) override;

  // ---- Region observation ----
  void _onTick(NAVMap& map);
  // Keeps the longitude delta within the map's limits and sends a continuous region event.
  void _regionChanged(NAVMap& map);
  void _emitRegionChangeEvent(NAVMap& map, bool continuous);

 protected:
  // Every view command of the map: runs `block` on the main queue with the NAVMap registered
  // under `tag`; otherwise writes "Invalid view returned from registry, expecting NAVMap, got:
  // <the view found, or null>" to the error log and runs `otherwise` (when given) instead.
  void RunOnMap(int64_t tag, std::function<void(NAVMap&)> block,
                std::function<void()> otherwise = nullptr);

 private:
  // One annotation as a snapshot draws it, copied on the main queue.
  struct SnapshotMark;
  static std::vector<SnapshotMark> SnapshotMarks(NAVMap& map);
  // One overlay as a snapshot draws it, copied on the main queue.
  struct SnapshotShape;
  static std::vector<SnapshotShape> SnapshotShapes(NAVMap& map);
  // The PNG of the snapshot with the shapes and marks drawn on it, or the error "the snapshot
  // could not be composed". Draws on the snapshot's own image when nothing else holds the
  // snapshot or its image.
  static platform::foundation::Result<std::string> ComposeSnapshot(
      std::shared_ptr<const platform::mapkit::MapSnapshot> snapshot,
      const std::vector<SnapshotShape>& shapes, const std::vector<SnapshotMark>& marks);

  // The "center" of a dragged annotation view is observed from drag start to drag end.
  void ObserveDraggedView(platform::mapkit::AnnotationView& view);
  void StopObservingDraggedView(platform::mapkit::AnnotationView& view);
  void DraggedViewMoved(platform::mapkit::AnnotationView& view);

  struct DragObservation {
    std::weak_ptr<platform::ui::View> view;
    platform::ui::ObservationToken token = 0;
  };
  std::map<const platform::ui::View*, DragObservation> drag_observations_;  // main queue only
};
