#pragma once

#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/location/location.h"
#include "platform/ui/view.h"

namespace platform::mapkit {

using graphics::Point;
using graphics::Rect;
using graphics::Size;
using location::Coordinate;
using ui::EdgeInsets;

// The coordinate that stands for "no coordinate": (-180, -180), which is not valid.
inline constexpr Coordinate kInvalidCoordinate{-180, -180};

// Whether a coordinate is a place on the earth.
using location::IsValidCoordinate;

// Degrees of latitude and longitude that a region spans.
struct CoordinateSpan {
  double latitude_delta = 0;
  double longitude_delta = 0;
  friend bool operator==(const CoordinateSpan&, const CoordinateSpan&) = default;
};

struct CoordinateRegion {
  Coordinate center;
  CoordinateSpan span;
};

// A region a map can show: a valid centre and finite deltas, at least 0, at most 180° of
// latitude and 360° of longitude.
bool IsValidRegion(const CoordinateRegion& region);

// The flat map: a spherical Web Mercator projection of the world onto a square of 2^28 by 2^28
// map points, x growing east from longitude -180, y growing south from the top of the square
// (latitude about 85.05°).
inline constexpr double kMapWorldSize = 268435456.0;  // 2^28

struct MapPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const MapPoint&, const MapPoint&) = default;
};

struct MapSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const MapSize&, const MapSize&) = default;
};

struct MapRect {
  MapPoint origin;
  MapSize size;
  friend bool operator==(const MapRect&, const MapRect&) = default;
  double MinX() const { return origin.x; }
  double MinY() const { return origin.y; }
  double MaxX() const { return origin.x + size.width; }
  double MaxY() const { return origin.y + size.height; }
  double MidX() const { return origin.x + size.width / 2; }
  double MidY() const { return origin.y + size.height / 2; }
};

// The null rectangle: origin at +infinity, size 0. The union with it is the other rectangle.
MapRect MapRectNull();
bool MapRectIsNull(const MapRect& rect);
// The whole world.
MapRect MapRectWorld();
// The smallest rectangle holding both (a null one is ignored).
MapRect MapRectUnion(const MapRect& a, const MapRect& b);
// Whether the rectangles share an area or an edge (never with a null one).
bool MapRectIntersectsRect(const MapRect& a, const MapRect& b);
bool MapRectContainsPoint(const MapRect& rect, const MapPoint& point);

// Latitudes beyond the square's edges (about ±85.05°) map onto the edges.
MapPoint MapPointForCoordinate(const Coordinate& coordinate);
Coordinate CoordinateForMapPoint(const MapPoint& point);
// Metres that one map point covers at `latitude` (degrees) on the earth's sphere.
double MetersPerMapPointAtLatitude(double latitude);
// Map points that one metre covers at `latitude`.
double MapPointsPerMeterAtLatitude(double latitude);

// The rectangle from the region's north-west corner to its south-east corner.
MapRect MapRectForCoordinateRegion(const CoordinateRegion& region);
// The region of a rectangle, from its corners: the centre is halfway between their latitudes
// and longitudes, the span their difference; MapRectForCoordinateRegion gives the rectangle
// back. (The centre lies a little south of the rectangle's middle in the north: Mercator.)
CoordinateRegion CoordinateRegionForMapRect(const MapRect& rect);

// The rectangle whose inset by `padding` (in points of a view of `view_size`) is `rect`, as a map
// of that size shows it: each axis scaled on its own. When the padding leaves no room on an axis,
// that axis is `rect`'s.
MapRect MapRectWithEdgePadding(const MapRect& rect, const EdgeInsets& padding,
                               const Size& view_size);

// Between a view that shows `visible` over its `bounds` and the world.
Point PointForMapPoint(const MapPoint& point, const MapRect& visible, const Rect& bounds);
MapPoint MapPointForPoint(const Point& point, const MapRect& visible, const Rect& bounds);

}  // namespace platform::mapkit
