#pragma once

#include <optional>

#include "platform/mapkit/annotation.h"
#include "platform/mapkit/annotation_view.h"
#include "platform/mapkit/geometry.h"
#include "platform/mapkit/map_view.h"

// What a test does to a map view that the device would: render, fix the device's position, move
// the map under the user's fingers, drag an annotation view. Main queue only.

namespace platform::mapkit::testing {

// Rendering passes start on their own (true at first). Off, only SimulateRendering renders.
void SetAutomaticRendering(MapView& map, bool automatic);
// Sends will-start and did-finish rendering now.
void SimulateRendering(MapView& map, bool fully_rendered = true);

// A new fix of the device: the user location takes it and, while the map shows the user
// location, the delegate hears of it.
void SimulateUserLocationUpdate(MapView& map, std::optional<Coordinate> location,
                                std::optional<Heading> heading = std::nullopt);

// A region change by the user's fingers, as the map's own scrolling makes it: will at the start,
// the region moves with each update, did at the end.
void BeginUserRegionChange(MapView& map);
void UpdateUserRegion(MapView& map, const CoordinateRegion& region);
void EndUserRegionChange(MapView& map);

// A drag of a draggable annotation view on `map`: start (false when it cannot be dragged), moves
// (to points of the map), end or cancel. The delegate hears of each drag state change. The
// view's centre follows; at the end its annotation takes the coordinate under the view's centre
// less its centre offset.
bool SimulateDragStart(MapView& map, AnnotationView& view);
void SimulateDragMove(MapView& map, AnnotationView& view, const Point& point);
void SimulateDragEnd(MapView& map, AnnotationView& view, bool cancelled = false);

}  // namespace platform::mapkit::testing
