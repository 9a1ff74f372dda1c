/*
 * Makes markers for the script, turns script values into marker setters, and passes callout
 * commands and taps on to the marker itself. Point and size records go through the local helpers
 * below; colours, rotations and coordinates go through the framework converters. CreateView sets
 * rotation to -1, the marker's mark for "no rotation given". The tap recognizer does not cancel
 * touches, so the marker still gets TouchesBegan. Commands find their marker by tag, and taps by
 * the recognizer's view; both then call the marker's own methods.
 */
#include "navmaps/nav_map_marker_manager.h"

#include <optional>
#include <string>
#include <utility>

#include "navmaps/nav_map_coordinate.h"
#include "navmaps/nav_map_marker.h"
#include "platform/bridge/module.h"
#include "platform/bridge/ui_values.h"

namespace {

using platform::bridge::Dictionary;
using platform::bridge::EventBlock;
using platform::bridge::EventKind;
using platform::bridge::FromScript;
using platform::bridge::Json;

// The framework's point and size conversions: {"x", "y"} and {"width", "height"}, a missing
// member being 0.
double Member(const Dictionary& record, const char* key) {
  // A missing member or a value that is not a number reads as 0, so {"x": 3} gives the point (3,
  // 0).
  auto it = record.find(key);
  if (it == record.end()) return 0;
  return FromScript<double>(it->second).value_or(0);
}

platform::graphics::Point PointFromScript(const std::optional<Dictionary>& value) {
  // A null record, as when the script clears the prop, gives the zero point, so clearing
  // "centerOffset" puts the marker back at offset (0, 0).
  if (!value) return {};
  return {Member(*value, "x"), Member(*value, "y")};
}

platform::graphics::Size SizeFromScript(const std::optional<Dictionary>& value) {
  // A null record gives size 0 × 0, and SetLayoutFrame then keeps the frame's size because neither
  // side is above 0.
  if (!value) return {};
  return {Member(*value, "width"), Member(*value, "height")};
}

}  // namespace

std::shared_ptr<platform::ui::View> NAVMapMarkerManager::CreateView() {
  auto marker = std::make_shared<NAVMapMarker>();
  marker->setRotation(-1.0);
  auto tap = std::make_shared<platform::mapkit::TapGestureRecognizer>(&_handleTap);
  tap->set_cancels_touches_in_view(false);
  marker->AddGestureRecognizer(std::move(tap));
  marker->setBridge(bridge());
  return marker;
}

void NAVMapMarkerManager::_handleTap(platform::mapkit::GestureRecognizer& recognizer) {
  // A recognizer whose view is not a marker does nothing.
  auto marker = std::dynamic_pointer_cast<NAVMapMarker>(recognizer.view());
  if (!marker) return;
  marker->HandleTap(recognizer);
}

void NAVMapMarkerManager::ExportProps(platform::bridge::PropTable& props) {
  using Text = std::optional<std::string>;
  using Record = std::optional<Dictionary>;
  props.Prop("identifier", [](NAVMapMarker& m, Text v) { m.setIdentifier(std::move(v)); });
  props.Prop("title", [](NAVMapMarker& m, Text v) { m.setTitle(std::move(v)); });
  // The script's "description" is stored as the subtitle that the bubble shows under the title.
  props.Prop("description", [](NAVMapMarker& m, Text v) { m.setSubtitle(std::move(v)); });
  props.Prop("centerOffset",
             [](NAVMapMarker& m, Record v) { m.SetCenterOffset(PointFromScript(v)); });
  props.Prop("calloutOffset",
             [](NAVMapMarker& m, Record v) { m.SetCalloutOffset(PointFromScript(v)); });
  props.Prop("image", [](NAVMapMarker& m, Text v) { m.setImageSrc(std::move(v)); });
  props.Prop("pinColor",
             [](NAVMapMarker& m, Json v) { m.setPinColor(platform::bridge::ColorFromScript(v)); });
  props.Prop("draggable", [](NAVMapMarker& m, bool v) { m.SetDraggable(v); });
  props.Event("onPress", EventKind::kBubbling,
              [](NAVMapMarker& m, EventBlock b) { m.setOnPress(std::move(b)); });
  props.Event("onSelect", EventKind::kDirect,
              [](NAVMapMarker& m, EventBlock b) { m.setOnSelect(std::move(b)); });
  props.Event("onDeselect", EventKind::kDirect,
              [](NAVMapMarker& m, EventBlock b) { m.setOnDeselect(std::move(b)); });
  props.Event("onCalloutPress", EventKind::kDirect,
              [](NAVMapMarker& m, EventBlock b) { m.setOnCalloutPress(std::move(b)); });
  props.Event("onDragStart", EventKind::kDirect,
              [](NAVMapMarker& m, EventBlock b) { m.setOnDragStart(std::move(b)); });
  props.Event("onDrag", EventKind::kDirect,
              [](NAVMapMarker& m, EventBlock b) { m.setOnDrag(std::move(b)); });
  props.Event("onDragEnd", EventKind::kDirect,
              [](NAVMapMarker& m, EventBlock b) { m.setOnDragEnd(std::move(b)); });
  props.Prop("size", [](NAVMapMarker& m, Record v) { m.setSize(SizeFromScript(v)); });
  props.Prop("rotation", [](NAVMapMarker& m, Json v) {
    // The value is read as degrees and only stored; a change after the image has loaded turns
    // nothing until the next load.
    m.setRotation(NAVMapValueConverter::CLLocationDegrees(v));
  });
  // The vehicle marker takes its first valid coordinate from the script and later ones only
  // from the vehicle's positions.
  props.Prop("coordinate", [](NAVMapMarker& m, Json v) {
    // For "vehicle", updates to (1, 2) and then (3, 4) leave latitude 1.
    if (m.identifier() == "vehicle" && platform::mapkit::IsValidCoordinate(m.coordinate())) return;
    m.SetCoordinate(NAVMapValueConverter::CLLocationCoordinate2D(v));
  });
}

void NAVMapMarkerManager::ExportMethods(platform::bridge::MethodTable& methods) {
  // The trailing colon marks a selector that takes one argument, the view tag.
  methods.Export("showCallout:", this, &NAVMapMarkerManager::showCallout);
  methods.Export("hideCallout:", this, &NAVMapMarkerManager::hideCallout);
}

void NAVMapMarkerManager::showCallout(int64_t tag) {
  // A tag that does not resolve to a marker is logged as "expecting NAVMapMarker", and nothing
  // else happens.
  RunOnView<NAVMapMarker>(tag, [](NAVMapMarker& marker) { marker.showCalloutView(); });
}

void NAVMapMarkerManager::hideCallout(int64_t tag) {
  RunOnView<NAVMapMarker>(tag, [](NAVMapMarker& marker) { marker.hideCalloutView(); });
}
