#include "navmaps/nav_map_manager.h"

#include <utility>

#include "navmaps/nav_map_coordinate.h"
#include "navmaps/nav_map_marker.h"
#include "navmaps/nav_map_shape.h"
#include "platform/bridge/ui_values.h"

using platform::bridge::EventBlock;
using platform::bridge::EventKind;
using platform::bridge::Json;
using platform::bridge::PropTable;

namespace {

// The insets record {"top", "left", "bottom", "right"} (points); what is missing is 0.
platform::ui::EdgeInsets EdgeInsetsFromScript(const Json& json) {
  platform::ui::EdgeInsets insets;
  if (!json.is_object()) return insets;
  auto side = [&json](const char* key) {
    return NAVMapValueConverter::CLLocationDegrees(json.value(key, Json()));
  };
  insets.top = side("top");
  insets.left = side("left");
  insets.bottom = side("bottom");
  insets.right = side("right");
  return insets;
}

}  // namespace

std::shared_ptr<platform::bridge::View> NAVMapManager::CreateView() {
  std::shared_ptr<NAVMap> map = NAVMap::Create();
  map->SetDelegate(std::static_pointer_cast<platform::mapkit::MapViewDelegate>(shared_from_this()));
  return map;
}

void NAVMapManager::ExportProps(PropTable& props) {
  using Setter = void (NAVMap::*)(bool);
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
    props.Prop(name, [setter = setter](NAVMap& map, bool value) { (map.*setter)(value); });
  }
  props.Prop("loadingBackgroundColor", [](NAVMap& map, Json value) {
    map.setLoadingBackgroundColor(
        platform::bridge::ColorFromScript(value).value_or(platform::graphics::Color::Clear()));
  });
  props.Prop("loadingIndicatorColor", [](NAVMap& map, Json value) {
    map.setLoadingIndicatorColor(
        platform::bridge::ColorFromScript(value).value_or(platform::graphics::Color::Clear()));
  });
  props.Prop("maxDelta", [](NAVMap& map, double delta) { map.setMaxDelta(delta); });
  props.Prop("minDelta", [](NAVMap& map, double delta) { map.setMinDelta(delta); });
  props.Prop("legalLabelInsets", [](NAVMap& map, Json value) {
    map.setLegalLabelInsets(EdgeInsetsFromScript(value));
  });
  // The view's layout margins, not the map's own padding.
  props.Prop("mapPadding",
             [](NAVMap& map, Json value) { map.SetLayoutMargins(EdgeInsetsFromScript(value)); });
  props.Prop("initialRegion", [](NAVMap& map, Json value) {
    map.setInitialRegion(NAVMapValueConverter::MKCoordinateRegion(value));
  });
  props.Prop("region", [this](NAVMap& map, Json value) { setRegion(value, map); });
  props.Prop("mapType", [this](NAVMap& map, Json value) { setMapType(value, map); });

  using Event = EventBlock NAVMap::*;
  const std::pair<const char*, Event> bubbling[] = {
      {"onChange", &NAVMap::onChange},       {"onPanDrag", &NAVMap::onPanDrag},
      {"onPress", &NAVMap::onPress},         {"onLongPress", &NAVMap::onLongPress},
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
  auto add_events = [&props](const auto& events, EventKind kind) {
    for (const auto& [name, member] : events) {
      props.Event(name, kind,
                  [member = member](NAVMap& map, EventBlock block) { map.*member = std::move(block); });
    }
  };
  add_events(bubbling, EventKind::kBubbling);
  add_events(direct, EventKind::kDirect);
}

void NAVMapManager::setRegion(const Json& json, NAVMap& view) {
  if (json.is_null()) return;
  const platform::mapkit::CoordinateRegion region = NAVMapValueConverter::MKCoordinateRegion(json);
  if (!platform::mapkit::IsValidCoordinate(region.center)) return;
  const bool ignore = view.ignoreRegionChanges();
  view.setIgnoreRegionChanges(true);
  view.SetRegion(region, false);
  view.setIgnoreRegionChanges(ignore);
}

void NAVMapManager::setMapType(const Json& json, NAVMap& view) {
  view.SetMapType(NAVMapValueConverter::MKMapType(json));
  view.LayoutSubviews();
}

void NAVMapManager::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("animateToRegion:withRegion:withDuration:", this,
                 &NAVMapManager::animateToRegion);
  methods.Export("animateToCoordinate:withRegion:withDuration:", this,
                 &NAVMapManager::animateToCoordinate);
  methods.Export("fitToElements:animated:", this, &NAVMapManager::fitToElements);
  methods.Export("fitToSuppliedMarkers:markers:animated:", this,
                 &NAVMapManager::fitToSuppliedMarkers);
  methods.Export("takeSnapshot:withWidth:withHeight:withRegion:withCallback:", this,
                 &NAVMapManager::takeSnapshot);
}

std::shared_ptr<platform::mapkit::AnnotationView> NAVMapManager::ViewForAnnotation(
    platform::mapkit::MapView& map, const std::shared_ptr<platform::mapkit::Annotation>& annotation) {
  auto marker = std::dynamic_pointer_cast<NAVMapMarker>(annotation);
  if (!marker) return nullptr;
  marker->setMap(std::static_pointer_cast<NAVMap>(map.shared_from_this()));
  return marker->getAnnotationView();
}

std::shared_ptr<platform::mapkit::OverlayRenderer> NAVMapManager::RendererForOverlay(
    platform::mapkit::MapView& /*map*/, const std::shared_ptr<platform::mapkit::Overlay>& overlay) {
  if (auto shape = std::dynamic_pointer_cast<NAVMapShape>(overlay)) return shape->renderer();
  return nullptr;
}

void NAVMapManager::WillStartRenderingMap(platform::mapkit::MapView& map) {
  auto* view = dynamic_cast<NAVMap*>(&map);
  if (view == nullptr) return;
  view->setHasStartedRendering(true);
  view->beginLoading();
}

void NAVMapManager::DidFinishRenderingMap(platform::mapkit::MapView& map, bool /*fully_rendered*/) {
  auto* view = dynamic_cast<NAVMap*>(&map);
  if (view == nullptr) return;
  view->finishLoading();
  view->cacheViewIfNeeded();
}
