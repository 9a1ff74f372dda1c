/*
 * Registers the props and the one event that each overlay component accepts, and makes a new view
 * of the matching kind for each component. Each ExportProps adds lambdas to the PropTable, each
 * taking the view and the script's value in the lambda's parameter type, and forwards that value
 * to the view's setter. The polygon, polyline and circle share their outline props through
 * ExportStyleProps. Only the polyline leaves out fillColor, so an update that names it on a
 * polyline is rejected. The callout takes a tooltip flag and keeps the onPress block for later
 * calls.
 */
#include "navmaps/nav_map_overlay_managers.h"

#include <optional>
#include <utility>
#include <vector>

#include "navmaps/nav_map_callout.h"
#include "navmaps/nav_map_circle.h"
#include "navmaps/nav_map_coordinate.h"
#include "navmaps/nav_map_polygon.h"
#include "navmaps/nav_map_polyline.h"
#include "platform/bridge/module.h"
#include "platform/bridge/ui_values.h"

using platform::bridge::Array;
using platform::bridge::EventBlock;
using platform::bridge::EventKind;
using platform::bridge::Json;
using platform::bridge::PropTable;
using platform::bridge::View;

namespace {

// The dash pattern's numbers; an element that is no number is left out (and logged).
std::optional<std::vector<double>> DashPattern(const std::optional<Array>& value) {
  // An absent array gives no pattern at all, which is not the same as an empty one.
  if (!value) return std::nullopt;
  std::vector<double> pattern;
  // For example, [5, "x", 1] keeps 5 and 1 in order and logs the string once.
  for (const Json& element : *value) {
    if (element.is_number()) {
      pattern.push_back(element.get<double>());
    } else {
      platform::bridge::LogError("lineDashPattern: " + platform::bridge::KindOf(element) +
                                 " left out, the pattern takes numbers");
    }
  }
  // Even when every element was left out, the result is an empty pattern, not an absent one.
  return pattern;
}

// The props of the outline, which every shape has; `fill`: the fill colour too.
void ExportStyleProps(PropTable& props, bool fill) {
  // Polygon and circle pass true; the polyline passes false, so "fillColor" is no prop of it.
  if (fill) {
    props.Prop("fillColor", [](NAVMapShape& shape, Json value) {
      shape.setFillColor(platform::bridge::ColorFromScript(value));
    });
  }
  props.Prop("strokeColor", [](NAVMapShape& shape, Json value) {
    shape.setStrokeColor(platform::bridge::ColorFromScript(value));
  });
  props.Prop("strokeWidth", [](NAVMapShape& shape, double width) { shape.setStrokeWidth(width); });
  props.Prop("lineCap", [](NAVMapShape& shape, Json value) {
    shape.setLineCap(NAVMapValueConverter::CGLineCap(value));
  });
  props.Prop("lineJoin", [](NAVMapShape& shape, Json value) {
    shape.setLineJoin(NAVMapValueConverter::CGLineJoin(value));
  });
  props.Prop("miterLimit", [](NAVMapShape& shape, double limit) { shape.setMiterLimit(limit); });
  props.Prop("lineDashPhase",
             [](NAVMapShape& shape, double phase) { shape.setLineDashPhase(phase); });
  // The optional lets a value that is not an array reach DashPattern as no pattern.
  props.Prop("lineDashPattern", [](NAVMapShape& shape, std::optional<Array> pattern) {
    shape.setLineDashPattern(DashPattern(pattern));
  });
}

}  // namespace

std::shared_ptr<View> NAVMapPolygonManager::CreateView() {
  return std::make_shared<NAVMapPolygon>();
}

void NAVMapPolygonManager::ExportProps(PropTable& props) {
  props.Prop("coordinates", [](NAVMapPolygon& polygon, Json value) {
    polygon.setCoordinates(NAVMapValueConverter::NAVMapCoordinateArray(value));
  });
  ExportStyleProps(props, /*fill=*/true);
}

std::shared_ptr<View> NAVMapPolylineManager::CreateView() {
  return std::make_shared<NAVMapPolyline>();
}

void NAVMapPolylineManager::ExportProps(PropTable& props) {
  props.Prop("coordinates", [](NAVMapPolyline& polyline, Json value) {
    polyline.setCoordinates(NAVMapValueConverter::NAVMapCoordinateArray(value));
  });
  // No fill here, which is why the bridge answers a polyline's fillColor with E_INVALID_PROPS.
  ExportStyleProps(props, /*fill=*/false);
}

std::shared_ptr<View> NAVMapCircleManager::CreateView() { return std::make_shared<NAVMapCircle>(); }

void NAVMapCircleManager::ExportProps(PropTable& props) {
  props.Prop("center", [](NAVMapCircle& circle, Json value) {
    // The centre alone makes no circle; NAVMapCircle waits for a usable radius as well.
    circle.setCenterCoordinate(NAVMapValueConverter::CLLocationCoordinate2D(value));
  });
  props.Prop("radius", [](NAVMapCircle& circle, double radius) { circle.setRadius(radius); });
  ExportStyleProps(props, /*fill=*/true);
}

std::shared_ptr<View> NAVMapCalloutManager::CreateView() {
  return std::make_shared<NAVMapCallout>();
}

void NAVMapCalloutManager::ExportProps(PropTable& props) {
  props.Prop("tooltip", [](NAVMapCallout& callout, bool tooltip) { callout.setTooltip(tooltip); });
  // The block is moved into the callout; calling it sends a view event carrying the callout's tag
  // and the given body.
  props.Event("onPress", EventKind::kBubbling, [](NAVMapCallout& callout, EventBlock block) {
    callout.setOnPress(std::move(block));
  });
}
