/*
 * Builds each NAVMap view, binds the script's props and events to it, runs its vehicle-location
 * command, and answers the map delegate calls that turn user input into script events. CreateView
 * makes the map with this manager as its delegate and as the target of three gesture recognizers.
 * Each later callback finds the NAVMap again by downcasting the MapView it is given, or, for
 * markers, through the marker's own `map` link. Region reports go through _regionChanged, which
 * clamps the span, and _emitRegionChangeEvent, which reports it; a map's `ignoreRegionChanges`
 * flag silences the report while setRegion applies a script region. Drag tracking keeps one
 * observation per dragged view in `drag_observations_`, from the start state to the end or cancel
 * state.
 */
#include "navmaps/nav_map_manager.h"

#include <cmath>
#include <string>
#include <utility>

#include "navmaps/nav_map_coordinate.h"
#include "navmaps/nav_map_marker.h"
#include "navmaps/nav_map_shape.h"
#include "platform/bridge/ui_values.h"

using platform::bridge::EventBlock;
using platform::bridge::EventKind;
using platform::bridge::Json;
using platform::bridge::PropTable;
using platform::mapkit::Annotation;
using platform::mapkit::AnnotationView;
using platform::mapkit::Coordinate;
using platform::mapkit::CoordinateRegion;
using platform::mapkit::CoordinateSpan;
using platform::mapkit::DragState;
using platform::mapkit::GestureRecognizer;
using platform::mapkit::GestureState;
using platform::mapkit::IsValidCoordinate;
using platform::mapkit::MapView;
using platform::mapkit::PointAnnotation;
using platform::ui::Point;

namespace {

// The insets record {"top", "left", "bottom", "right"} (points); what is missing is 0.
platform::ui::EdgeInsets EdgeInsetsFromScript(const Json& json) {
  // Default insets are returned for anything that is not an object, so a null or numeric prop
  // leaves all four sides at their defaults.
  platform::ui::EdgeInsets insets;
  if (!json.is_object()) return insets;
  // Each side goes through the degrees converter; a missing key passes a null Json to it.
  auto side = [&json](const char* key) {
    return NAVMapValueConverter::CLLocationDegrees(json.value(key, Json()));
  };
  insets.top = side("top");
  insets.left = side("left");
  insets.bottom = side("bottom");
  insets.right = side("right");
  return insets;
}

// Below this a delta limit counts as none (the single-precision epsilon).
constexpr double kDeltaEpsilon = 1.1920928955078125e-7;

// A number for the script: 0 in place of one that is not a number.
double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

// The {"latitude", "longitude"} record shared by press, drag and marker payloads.
Json CoordinateRecord(const Coordinate& c) {
  return Json{{"latitude", c.latitude}, {"longitude", c.longitude}};
}

Json PointRecord(const Point& p) { return Json{{"x", p.x}, {"y", p.y}}; }

// Null when the delegate is called for a map view that is not a NAVMap; every delegate method
// checks for that before going on.
NAVMap* AsNAVMap(MapView& map) { return dynamic_cast<NAVMap*>(&map); }

// Drag payloads always carry an "id", falling back to "unknown" for a marker without an
// identifier.
std::string MarkerId(const NAVMapMarker& marker) {
  return marker.identifier() ? *marker.identifier() : std::string("unknown");
}

// The press payload of the recognizer's touch on its map, to the map's `event` when it is set.
void SendPress(GestureRecognizer& recognizer, EventBlock NAVMap::*event) {
  // The recognizer's view is the map it was added to in CreateView; any other view, or a map
  // without the chosen handler, sends nothing.
  auto map = std::dynamic_pointer_cast<NAVMap>(recognizer.view());
  if (!map || !((*map).*event)) return;
  // The touch point in the map's own coordinates, converted to a map coordinate, so one press
  // gives both "position" and "coordinate".
  const Point point = recognizer.LocationInView(map.get());
  const Coordinate coordinate = map->ConvertPointToCoordinate(point, map.get());
  ((*map).*
   event)(Json{{"coordinate", CoordinateRecord(coordinate)}, {"position", PointRecord(point)}});
}

}  // namespace

std::shared_ptr<platform::bridge::View> NAVMapManager::CreateView() {
  std::shared_ptr<NAVMap> map = NAVMap::Create();
  // The manager is every map's delegate, so this requires the manager to be owned by a shared_ptr
  // when CreateView runs.
  map->SetDelegate(std::static_pointer_cast<platform::mapkit::MapViewDelegate>(shared_from_this()));
  // The recognizers live as long as the map, so they hold the manager only weakly; once the
  // manager is gone a gesture calls nothing.
  std::weak_ptr<NAVMapManager> weak = weak_from_this();
  // Turns a handler member into a recognizer callback; for example
  // target(&NAVMapManager::handleMapTap) calls handleMapTap on the locked manager.
  auto target = [weak](void (NAVMapManager::*action)(GestureRecognizer&)) {
    return [weak, action](GestureRecognizer& recognizer) {
      if (auto manager = weak.lock()) ((*manager).*action)(recognizer);
    };
  };
  auto tap = std::make_shared<platform::mapkit::TapGestureRecognizer>(
      target(&NAVMapManager::handleMapTap));
  // Taps and long presses leave the touches to the map's own handling, so scrolling and annotation
  // selection still get them.
  tap->set_cancels_touches_in_view(false);
  auto long_press = std::make_shared<platform::mapkit::LongPressGestureRecognizer>(
      target(&NAVMapManager::handleMapLongPress));
  long_press->set_cancels_touches_in_view(false);
  auto pan = std::make_shared<platform::mapkit::PanGestureRecognizer>(
      target(&NAVMapManager::handleMapDrag));
  // Minimum and maximum of one: a pan counts only as a one-finger drag.
  pan->set_minimum_number_of_touches(1);
  pan->set_maximum_number_of_touches(1);
  pan->SetEnabled(false);  // until "handlePanDrag"
  map->AddGestureRecognizer(tap);
  map->AddGestureRecognizer(long_press);
  map->AddGestureRecognizer(pan);
  return map;
}

void NAVMapManager::ExportProps(PropTable& props) {
  using Setter = void (NAVMap::*)(bool);
  // Each boolean prop maps to one NAVMap setter; the loop below registers them all the same way.
  const std::pair<const char*, Setter> flags[] = {
      {"showsUserLocation", &NAVMap::SetShowsUserLocation},
      {"followsUserLocation", &NAVMap::setFollowsUserLocation},
      {"showsPointsOfInterest", &NAVMap::SetShowsPointsOfInterest},
      {"showsBuildings", &NAVMap::SetShowsBuildings},
      {"showsCompass", &NAVMap::setShowsCompass},
      {"showsScale", &NAVMap::setShowsScale},
      {"showsTraffic", &NAVMap::setShowsTraffic},
      {"zoomEnabled", &NAVMap::setZoomEnabled},
      {"rotateEnabled", &NAVMap::SetRotateEnabled},
      {"scrollEnabled", &NAVMap::setScrollEnabled},
      {"pitchEnabled", &NAVMap::SetPitchEnabled},
      {"cacheEnabled", &NAVMap::setCacheEnabled},
      {"loadingEnabled", &NAVMap::setLoadingEnabled},
      {"handlePanDrag", &NAVMap::setHandlePanDrag},
  };
  for (const auto& [name, setter] : flags) {
    // `setter` is copied in by name because a structured binding cannot be captured directly
    // before C++20.
    props.Prop(name, [setter = setter](NAVMap& map, bool value) { (map.*setter)(value); });
  }
  props.Prop("loadingBackgroundColor", [](NAVMap& map, Json value) {
    // A value the color parser rejects becomes clear rather than leaving the old color.
    map.setLoadingBackgroundColor(
        platform::bridge::ColorFromScript(value).value_or(platform::graphics::Color::Clear()));
  });
  props.Prop("loadingIndicatorColor", [](NAVMap& map, Json value) {
    map.setLoadingIndicatorColor(
        platform::bridge::ColorFromScript(value).value_or(platform::graphics::Color::Clear()));
  });
  props.Prop("maxDelta", [](NAVMap& map, double delta) { map.setMaxDelta(delta); });
  props.Prop("minDelta", [](NAVMap& map, double delta) { map.setMinDelta(delta); });
  props.Prop("legalLabelInsets",
             [](NAVMap& map, Json value) { map.setLegalLabelInsets(EdgeInsetsFromScript(value)); });
  // The view's layout margins, not the map's own padding.
  props.Prop("mapPadding",
             [](NAVMap& map, Json value) { map.SetLayoutMargins(EdgeInsetsFromScript(value)); });
  props.Prop("initialRegion", [](NAVMap& map, Json value) {
    map.setInitialRegion(NAVMapValueConverter::MKCoordinateRegion(value));
  });
  // region, mapType and trackingType go through the manager's own setters, which validate or
  // convert more than a plain setter does.
  props.Prop("region", [this](NAVMap& map, Json value) { setRegion(value, map); });
  props.Prop("mapType", [this](NAVMap& map, Json value) { setMapType(value, map); });
  props.Prop("phoneLocation", [](NAVMap& map, Json value) {
    map.tracking().setPhoneLocation(NAVMapValueConverter::CLLocationCoordinate2D(value));
  });
  props.Prop("trackingType", [this](NAVMap& map, Json value) { setTrackingType(value, map); });

  using Event = EventBlock NAVMap::*;
  // Bubbling events travel up the script view tree; the direct ones below are delivered only to
  // this map's handler.
  const std::pair<const char*, Event> bubbling[] = {
      {"onChange", &NAVMap::onChange},         {"onPanDrag", &NAVMap::onPanDrag},
      {"onPress", &NAVMap::onPress},           {"onLongPress", &NAVMap::onLongPress},
      {"onMapTouched", &NAVMap::onMapTouched},
  };
  const std::pair<const char*, Event> direct[] = {
      {"onMarkerPress", &NAVMap::onMarkerPress},
      {"onMarkerSelect", &NAVMap::onMarkerSelect},
      {"onMarkerDeselect", &NAVMap::onMarkerDeselect},
      {"onMarkerDragStart", &NAVMap::onMarkerDragStart},
      {"onMarkerDrag", &NAVMap::onMarkerDrag},
      {"onMarkerDragEnd", &NAVMap::onMarkerDragEnd},
      {"onCalloutPress", &NAVMap::onCalloutPress},
  };
  // Generic so it takes both arrays, whose different lengths make them different types; each event
  // stores the script's block in the named EventBlock member.
  auto add_events = [&props](const auto& events, EventKind kind) {
    for (const auto& [name, member] : events) {
      props.Event(name, kind, [member = member](NAVMap& map, EventBlock block) {
        map.*member = std::move(block);
      });
    }
  };
  add_events(bubbling, EventKind::kBubbling);
  add_events(direct, EventKind::kDirect);
}

void NAVMapManager::setRegion(const Json& json, NAVMap& view) {
  // A null region changes nothing, and neither does one whose centre is not a valid coordinate.
  if (json.is_null()) return;
  const platform::mapkit::CoordinateRegion region = NAVMapValueConverter::MKCoordinateRegion(json);
  if (!platform::mapkit::IsValidCoordinate(region.center)) return;
  // The previous flag is restored rather than cleared, so a map already ignoring changes keeps
  // doing so; while it is set, _emitRegionChangeEvent sends no onChange.
  const bool ignore = view.ignoreRegionChanges();
  view.setIgnoreRegionChanges(true);
  view.SetRegion(region, false);
  view.setIgnoreRegionChanges(ignore);
}

void NAVMapManager::setMapType(const Json& json, NAVMap& view) {
  view.SetMapType(NAVMapValueConverter::MKMapType(json));
  // Lays the map out again right after the type change.
  view.LayoutSubviews();
}

void NAVMapManager::setTrackingType(const Json& json, NAVMap& view) {
  if (json.is_null()) return;
  // A non-string value is compared by its JSON text, so the number 1 becomes "1" and falls through
  // to kNone.
  const std::string name = json.is_string() ? json.get<std::string>() : json.dump();
  TrackingType type = TrackingType::kNone;
  if (name == "vehicle") {
    type = TrackingType::kVehicle;
  } else if (name == "device") {
    type = TrackingType::kDevice;
  } else if (name == "both") {
    type = TrackingType::kBoth;
  }
  view.tracking().changeTrackingType(type, false);
}

// ---- View commands ----

void NAVMapManager::ExportMethods(platform::bridge::MethodTable& methods) {
  // Each exported name maps to the member with that command's arguments after the view tag.
  methods.Export("updateVehicleLocation:withVehicleLocation:", this,
                 &NAVMapManager::updateVehicleLocation);
  methods.Export("animateToRegion:withRegion:withDuration:", this, &NAVMapManager::animateToRegion);
  methods.Export("animateToCoordinate:withRegion:withDuration:", this,
                 &NAVMapManager::animateToCoordinate);
  methods.Export("fitToElements:animated:", this, &NAVMapManager::fitToElements);
  methods.Export("fitToSuppliedMarkers:markers:animated:", this,
                 &NAVMapManager::fitToSuppliedMarkers);
  methods.Export("takeSnapshot:withWidth:withHeight:withRegion:withCallback:", this,
                 &NAVMapManager::takeSnapshot);
}

void NAVMapManager::RunOnMap(int64_t tag, std::function<void(NAVMap&)> block,
                             std::function<void()> otherwise) {
  RunOnView<NAVMap>(tag, std::move(block), std::move(otherwise));
}

void NAVMapManager::updateVehicleLocation(int64_t tag, const Json& location) {
  // The location is converted where the command arrives; only the resulting shared LocationInfo is
  // captured for the map's queue.
  std::shared_ptr<LocationInfo> info = NAVMapValueConverter::LocationInfo(location);
  RunOnMap(tag, [info](NAVMap& map) { map.tracking().updateData(*info); });
}

// ---- Gestures ----

void NAVMapManager::handleMapTap(GestureRecognizer& recognizer) {
  SendPress(recognizer, &NAVMap::onPress);
}

void NAVMapManager::handleMapDrag(GestureRecognizer& recognizer) {
  SendPress(recognizer, &NAVMap::onPanDrag);
}

void NAVMapManager::handleMapLongPress(GestureRecognizer& recognizer) {
  // Long-press recognizers keep reporting while held; only the began state sends onLongPress, so
  // one press gives one event.
  if (recognizer.state() != GestureState::kBegan) return;
  SendPress(recognizer, &NAVMap::onLongPress);
}

// ---- MapViewDelegate ----

std::shared_ptr<platform::mapkit::OverlayRenderer> NAVMapManager::RendererForOverlay(
    platform::mapkit::MapView& /*map*/, const std::shared_ptr<platform::mapkit::Overlay>& overlay) {
  // A shape overlay supplies its own renderer; other overlays get none.
  if (auto shape = std::dynamic_pointer_cast<NAVMapShape>(overlay)) return shape->renderer();
  return nullptr;
}

std::shared_ptr<AnnotationView> NAVMapManager::ViewForAnnotation(
    MapView& map_view, const std::shared_ptr<Annotation>& annotation) {
  if (std::dynamic_pointer_cast<PointAnnotation>(annotation)) {
    // Plain point annotations, such as the user location, get a pin that is hidden, so they take
    // up no visible marker.
    auto pin = std::make_shared<platform::mapkit::PinAnnotationView>(annotation, std::nullopt);
    pin->SetHidden(true);
    return pin;
  }
  auto marker = std::dynamic_pointer_cast<NAVMapMarker>(annotation);
  if (!marker) return nullptr;
  auto* map = AsNAVMap(map_view);
  if (map == nullptr) return marker->getAnnotationView();
  // The marker keeps a shared link to its map; drag handlers use it later to reach the map's
  // events and coordinate conversion.
  auto shared_map = std::static_pointer_cast<NAVMap>(map->shared_from_this());
  marker->setMap(shared_map);
  // A marker with no identifier or any other identifier shows its own view; only "vehicle" is
  // routed to the tracking's view.
  if (marker->identifier() != "vehicle") return marker->getAnnotationView();
  return map->tracking().ViewForVehicleMarker(marker);
}

// ---- Marker drags ----

namespace {

Json MarkerDragPayload(const NAVMapMarker& marker) {
  return Json{{"id", MarkerId(marker)}, {"coordinate", CoordinateRecord(marker.coordinate())}};
}

}  // namespace

void NAVMapManager::AnnotationViewDidChangeDragState(MapView& /*map*/, AnnotationView& view,
                                                     DragState new_state, DragState /*old_state*/) {
  auto marker = std::dynamic_pointer_cast<NAVMapMarker>(view.annotation());
  if (!marker) return;
  // The payload is built once, so both the map's handler and the marker's own handler get the same
  // id and coordinate.
  const Json payload = MarkerDragPayload(*marker);
  auto map = marker->map();
  if (new_state == DragState::kEnding || new_state == DragState::kCanceling) {
    // Custom marker views are put back to the no-drag state by hand; pin views are left as they
    // are.
    if (!dynamic_cast<platform::mapkit::PinAnnotationView*>(&view)) {
      view.SetDragState(DragState::kNone, false);
    }
    // The map's event fires before the marker's own, and the centre observation ends only after
    // both have run.
    if (map && map->onMarkerDragEnd) map->onMarkerDragEnd(payload);
    if (marker->onDragEnd()) marker->onDragEnd()(payload);
    StopObservingDraggedView(view);
  } else if (new_state == DragState::kStarting) {
    // Observation starts before the start events, so moves after the start are reported; the
    // dragging and none states send nothing here.
    ObserveDraggedView(view);
    if (map && map->onMarkerDragStart) map->onMarkerDragStart(payload);
    if (marker->onDragStart()) marker->onDragStart()(payload);
  }
}

void NAVMapManager::ObserveDraggedView(AnnotationView& view) {
  // A second start without an end keeps the one observation.
  StopObservingDraggedView(view);
  // The map entry holds the view weakly and is keyed by its address, so a view freed mid-drag is
  // never used through the entry.
  std::weak_ptr<platform::ui::View> weak = view.shared_from_this();
  auto token = view.Observe(
      "center", [manager = weak_from_this()](platform::ui::View& observed, std::string_view) {
        auto self = manager.lock();
        auto* annotation_view = dynamic_cast<AnnotationView*>(&observed);
        // Each change of the view's "center" becomes one drag report while both the manager and
        // the observed annotation view still exist.
        if (self && annotation_view != nullptr) self->DraggedViewMoved(*annotation_view);
      });
  drag_observations_[&view] = DragObservation{weak, token};
}

void NAVMapManager::StopObservingDraggedView(AnnotationView& view) {
  auto it = drag_observations_.find(&view);
  if (it == drag_observations_.end()) return;
  // If the view is already gone there is nothing to stop observing, but the entry is still erased.
  if (auto observed = it->second.view.lock()) observed->StopObserving(it->second.token);
  drag_observations_.erase(it);
}

void NAVMapManager::DraggedViewMoved(AnnotationView& view) {
  auto marker = std::dynamic_pointer_cast<NAVMapMarker>(view.annotation());
  if (!marker) return;
  auto map = marker->map();
  const bool map_listens = map && map->onMarkerDrag;
  // Nothing is computed when neither the map nor the marker listens for drags.
  if (!map_listens && !marker->onDrag()) return;
  // The annotation's point is the view centre less its offset; a centre of (110, 60) with offset
  // (10, -20) gives (100, 80).
  Point point{view.center().x - view.center_offset().x, view.center().y - view.center_offset().y};
  Json payload{{"id", MarkerId(*marker)}, {"position", PointRecord(point)}};
  // Without a map the payload has no "coordinate", only "id" and "position".
  if (map) {
    payload["coordinate"] = CoordinateRecord(map->ConvertPointToCoordinate(point, map.get()));
  }
  if (map_listens) map->onMarkerDrag(payload);
  if (marker->onDrag()) marker->onDrag()(payload);
}

// ---- The user location ----

void NAVMapManager::DidUpdateUserLocation(MapView& map_view,
                                          platform::mapkit::UserLocation& user_location) {
  auto* map = AsNAVMap(map_view);
  if (map == nullptr) return;
  NAVMapTracking& tracking = map->tracking();
  if (tracking.trackingType() == TrackingType::kDevice ||
      tracking.trackingType() == TrackingType::kBoth) {
    LocationInfo info;
    info.coordinate = user_location.coordinate();
    // No heading from the device counts as heading 0.
    info.heading = user_location.heading()
                       ? static_cast<float>(user_location.heading()->magnetic_heading)
                       : 0.0f;
    info.isUserLocation = true;
    tracking.updateData(info);
  }
  // Following is one-shot: the map recentres on the fix, animated and keeping its span, then the
  // flag is cleared until it is set again.
  if (map->followUserLocation()) {
    map->SetRegion(CoordinateRegion{user_location.coordinate(), map->region().span}, true);
    map->setFollowUserLocation(false);
  }
}

// ---- Region changes ----

void NAVMapManager::RegionWillChange(MapView& map_view, bool /*animated*/) {
  auto* map = AsNAVMap(map_view);
  if (map == nullptr) return;
  // The first report goes out at once; later ones come from the tracking's timer through _onTick.
  _regionChanged(*map);
  // The tick closure holds map and manager weakly and stops reporting once either is freed.
  std::weak_ptr<NAVMap> weak_map = std::static_pointer_cast<NAVMap>(map_view.shared_from_this());
  map->tracking().RegionWillChange([weak_map, weak_self = weak_from_this()] {
    auto observed = weak_map.lock();
    auto self = weak_self.lock();
    if (observed && self) self->_onTick(*observed);
  });
}

void NAVMapManager::_onTick(NAVMap& map) { _regionChanged(map); }

void NAVMapManager::_regionChanged(NAVMap& map) {
  const CoordinateRegion region = map.region();
  if (!IsValidCoordinate(region.center)) return;
  const double longitude_delta = region.span.longitude_delta;
  // A delta of zero or one that is not a number cannot be scaled.
  if (longitude_delta != 0 && std::isfinite(longitude_delta)) {
    double new_longitude_delta = 0;
    // A limit at or below the epsilon is treated as unset; exceeding the maximum aims just inside
    // it, e.g. maxDelta 10 and a delta of 20 give 9.9.
    if (map.maxDelta() > kDeltaEpsilon && longitude_delta > map.maxDelta()) {
      new_longitude_delta = map.maxDelta() * 0.99;
    } else if (map.minDelta() > kDeltaEpsilon && longitude_delta < map.minDelta()) {
      new_longitude_delta = map.minDelta() * 1.01;
    }
    if (new_longitude_delta != 0) {
      // Latitude scales by the same ratio to keep the span's shape: a latitude delta of 8 with 20
      // to 9.9 gives 3.96.
      CoordinateSpan span{region.span.latitude_delta / longitude_delta * new_longitude_delta,
                          new_longitude_delta};
      map.SetRegion(CoordinateRegion{region.center, span}, false);
    }
  }
  // Always sent as continuous; the final, non-continuous report is sent by RegionDidChange.
  _emitRegionChangeEvent(map, true);
}

void NAVMapManager::RegionDidChange(MapView& map_view, bool /*animated*/) {
  auto* map = AsNAVMap(map_view);
  if (map == nullptr) return;
  // When the tracking calls this block, _regionChanged first sends a continuous report, then a
  // non-continuous one follows if the map has begun rendering.
  map->tracking().RegionDidChange([this, map] {
    _regionChanged(*map);
    if (map->hasStartedRendering()) _emitRegionChangeEvent(*map, false);
  });
}

void NAVMapManager::_emitRegionChangeEvent(NAVMap& map, bool continuous) {
  // Nothing is sent while setRegion applies a script region or when no onChange handler is set.
  if (map.ignoreRegionChanges() || !map.onChange) return;
  const CoordinateRegion region = map.region();
  if (!IsValidCoordinate(region.center)) return;
  // Finite turns any NaN or infinite component into 0, so the script always receives numbers.
  map.onChange(Json{{"continuous", continuous},
                    {"region",
                     {{"latitude", Finite(region.center.latitude)},
                      {"longitude", Finite(region.center.longitude)},
                      {"latitudeDelta", Finite(region.span.latitude_delta)},
                      {"longitudeDelta", Finite(region.span.longitude_delta)}}}});
}

// ---- Rendering ----

void NAVMapManager::WillStartRenderingMap(platform::mapkit::MapView& map) {
  auto* view = dynamic_cast<NAVMap*>(&map);
  if (view == nullptr) return;
  // Set before the first report, so later non-continuous reports from RegionDidChange are no
  // longer held back.
  view->setHasStartedRendering(true);
  view->beginLoading();
  _emitRegionChangeEvent(*view, false);
}

void NAVMapManager::DidFinishRenderingMap(platform::mapkit::MapView& map, bool /*fully_rendered*/) {
  auto* view = dynamic_cast<NAVMap*>(&map);
  if (view == nullptr) return;
  // Loading ends first, then the map may cache its rendered view.
  view->finishLoading();
  view->cacheViewIfNeeded();
}
