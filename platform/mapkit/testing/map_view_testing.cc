/*
 * Test hooks that act on a MapView as the device would. MapViewAccess reaches the view's private
 * rendering flags and user-region steps. The free functions check the main queue where the hooks
 * touch views, then update the view or annotation and tell the delegate. Drag hooks report each
 * state change to the delegate with the old state, and set the annotation's coordinate only when a
 * drag ends without being cancelled.
 */
#include "platform/mapkit/testing/map_view_testing.h"

#include "platform/ui/main_queue.h"

namespace platform::mapkit::testing {

// The map view's private steps that the hooks take.
class MapViewAccess {
 public:
  static void SetAutomaticRendering(MapView& map, bool automatic) {
    map.automatic_rendering_ = automatic;
  }
  static void MarkRendered(MapView& map) { map.rendered_once_ = true; }
  static void BeginUserRegionChange(MapView& map) { map.BeginUserRegionChange(); }
  static void UpdateUserRegion(MapView& map, const CoordinateRegion& region) {
    map.UpdateUserRegion(region);
  }
  static void EndUserRegionChange(MapView& map) { map.EndUserRegionChange(); }
};

namespace {

void ChangeMapDragState(MapView& map, AnnotationView& view, DragState state) {
  // Read before the change, so the delegate receives both the new and the previous state.
  DragState old_state = view.drag_state();
  view.SetDragState(state, true);
  if (auto delegate = map.delegate()) {
    delegate->AnnotationViewDidChangeDragState(map, view, state, old_state);
  }
}

}  // namespace

void SetAutomaticRendering(MapView& map, bool automatic) {
  MapViewAccess::SetAutomaticRendering(map, automatic);
}

void SimulateRendering(MapView& map, bool fully_rendered) {
  ui::CheckMainQueue("SimulateRendering");
  // Marked before the delegate check, so the map counts as rendered even without a delegate.
  MapViewAccess::MarkRendered(map);
  auto delegate = map.delegate();
  if (!delegate) return;
  delegate->WillStartRenderingMap(map);
  delegate->DidFinishRenderingMap(map, fully_rendered);
}

void SimulateUserLocationUpdate(MapView& map, std::optional<Coordinate> location,
                                std::optional<Heading> heading) {
  ui::CheckMainQueue("SimulateUserLocationUpdate");
  // The location and view placement update whether or not the user location is shown; only the
  // delegate call depends on it.
  map.user_location()->SetLocation(location, heading);
  map.PlaceAnnotationViews();
  if (!map.shows_user_location()) return;
  if (auto delegate = map.delegate()) delegate->DidUpdateUserLocation(map, *map.user_location());
}

void BeginUserRegionChange(MapView& map) { MapViewAccess::BeginUserRegionChange(map); }

void UpdateUserRegion(MapView& map, const CoordinateRegion& region) {
  MapViewAccess::UpdateUserRegion(map, region);
}

void EndUserRegionChange(MapView& map) { MapViewAccess::EndUserRegionChange(map); }

bool SimulateDragStart(MapView& map, AnnotationView& view) {
  ui::CheckMainQueue("SimulateDragStart");
  // Refused drags make no state change and send no delegate call.
  if (!view.draggable() || view.superview().get() != &map) return false;
  ChangeMapDragState(map, view, DragState::kStarting);
  return true;
}

void SimulateDragMove(MapView& map, AnnotationView& view, const Point& point) {
  ui::CheckMainQueue("SimulateDragMove");
  if (view.drag_state() == DragState::kNone && view.superview().get() != &map) return;
  // Only the view moves during a drag; the annotation keeps its coordinate until the end.
  view.SetCenter(point);
}

void SimulateDragEnd(MapView& map, AnnotationView& view, bool cancelled) {
  ui::CheckMainQueue("SimulateDragEnd");
  if (!cancelled) {
    Point center = view.center();
    Point offset = view.center_offset();
    if (auto annotation = view.annotation()) {
      // With centre (120, 80) and offset (0, -20), the coordinate is taken at (120, 100). The null
      // argument is passed through to ConvertPointToCoordinate.
      annotation->SetCoordinate(
          map.ConvertPointToCoordinate({center.x - offset.x, center.y - offset.y}, nullptr));
    }
  }
  // A cancel leaves the annotation's coordinate untouched. Views are placed again after the
  // delegate hears of the change.
  ChangeMapDragState(map, view, cancelled ? DragState::kCanceling : DragState::kEnding);
  map.PlaceAnnotationViews();
}

}  // namespace platform::mapkit::testing
