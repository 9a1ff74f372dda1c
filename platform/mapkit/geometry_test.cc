/*
 * Checks the Mercator conversions, rectangle helpers, padding and validity rules. It also checks
 * shape bounds from shapes.h against map points computed here. Each test uses plain values, with
 * tolerances chosen for the doubles involved.
 */
#include "platform/mapkit/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/mapkit/shapes.h"

namespace platform::mapkit {
namespace {

TEST(MapGeometryTest, CoordinateRoundTripsThroughMapPoints) {
  // The cases cover the origin, both hemispheres, both sides of the antimeridian and tiny values
  // near zero. Every latitude is within the square's ±85.05°, so no clamping spoils the round
  // trip.
  const Coordinate kCases[] = {
      {0, 0},        {37.3861, -122.0839}, {-33.8688, 151.2093}, {60, 10.75},
      {85, 179.999}, {-85, -180},          {51.5007, -0.1246},   {1e-7, -1e-7},
  };
  for (const Coordinate& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.latitude << ", " << c.longitude);
    Coordinate back = CoordinateForMapPoint(MapPointForCoordinate(c));
    EXPECT_NEAR(back.latitude, c.latitude, 1e-9);
    EXPECT_NEAR(back.longitude, c.longitude, 1e-9);
  }
}

TEST(MapGeometryTest, WorldCornersAndMiddle) {
  MapPoint middle = MapPointForCoordinate({0, 0});
  EXPECT_DOUBLE_EQ(middle.x, kMapWorldSize / 2);
  // The y value goes through sin and log, so a small tolerance is allowed where x is exact.
  EXPECT_NEAR(middle.y, kMapWorldSize / 2, 1e-6);
  EXPECT_NEAR(MapPointForCoordinate({85.051128779806592, -180}).y, 0, 1e-3);
  // Beyond the square's edge a latitude maps onto the edge.
  EXPECT_NEAR(MapPointForCoordinate({90, 0}).y, 0, 1e-3);
  EXPECT_NEAR(MapPointForCoordinate({-90, 0}).y, kMapWorldSize, 1e-3);
}

TEST(MapGeometryTest, CircleRectangleGrowsWithLatitude) {
  // 1000 m at the equator: 2πR / 2^28 = 0.149291... m a map point.
  double per_point = 2 * M_PI * 6378137.0 / kMapWorldSize;
  MapRect equator = Circle::WithCenterCoordinate({0, 0}, 1000)->BoundingMapRect();
  // A 1000 m radius gives a 2000 m wide rectangle, divided by the metres per point.
  EXPECT_NEAR(equator.size.width, 2000 / per_point, 1e-6);
  EXPECT_NEAR(equator.size.height, equator.size.width, 1e-9);
  EXPECT_NEAR(equator.MidX(), kMapWorldSize / 2, 1e-6);
  EXPECT_NEAR(equator.MidY(), kMapWorldSize / 2, 1e-6);
  // At 60° a metre spans twice as many map points.
  MapRect north = Circle::WithCenterCoordinate({60, 0}, 1000)->BoundingMapRect();
  // cos 60° = 0.5 halves the metres per point, which doubles the points for the same metres.
  EXPECT_NEAR(north.size.width, 2 * equator.size.width, 1e-6);
  MapPoint centre = MapPointForCoordinate({60, 0});
  EXPECT_NEAR(north.MidX(), centre.x, 1e-6);
  EXPECT_NEAR(north.MidY(), centre.y, 1e-6);
  EXPECT_NEAR(MetersPerMapPointAtLatitude(60), per_point / 2, 1e-12);
}

TEST(MapGeometryTest, ShapesAnswerFromTheirPoints) {
  auto empty = Polygon::WithCoordinates({});
  // An empty polygon reports a default, all-zero rectangle and coordinate, not the null rectangle.
  EXPECT_EQ(empty->BoundingMapRect(), MapRect{});
  EXPECT_EQ(empty->coordinate().latitude, 0);
  EXPECT_EQ(empty->coordinate().longitude, 0);
  EXPECT_FALSE(empty->CanReplaceMapContent());

  auto line = Polyline::WithCoordinates({{10, 20}, {11, 22}, {10.5, 21}});
  MapRect rect = line->BoundingMapRect();
  // The bounds run from the maximum latitude and minimum longitude, (11, 20), to the minimum
  // latitude and maximum longitude, (10, 22). Any of the three points may supply each extreme.
  MapPoint a = MapPointForCoordinate({11, 20});
  MapPoint b = MapPointForCoordinate({10, 22});
  EXPECT_EQ(rect, (MapRect{a, {b.x - a.x, b.y - a.y}}));
  // The centre longitude is 21, halfway between 20 and 22.
  EXPECT_NEAR(line->coordinate().longitude, 21, 1e-9);
  EXPECT_EQ(line->Coordinates().size(), 3u);
  EXPECT_NEAR(line->Coordinates()[1].latitude, 11, 1e-9);
  // A rectangle touching the bounds' south-east corner counts as intersecting. One moved a point
  // further east does not.
  EXPECT_TRUE(line->IntersectsMapRect({{b.x, b.y}, {10, 10}}));
  EXPECT_FALSE(line->IntersectsMapRect({{b.x + 1, b.y}, {10, 10}}));
}

TEST(MapGeometryTest, NullRectangleAndUnion) {
  MapRect null = MapRectNull();
  EXPECT_TRUE(MapRectIsNull(null));
  MapRect point{{10, 20}, {0, 0}};
  EXPECT_EQ(MapRectUnion(null, point), point);
  EXPECT_EQ(MapRectUnion(point, null), point);
  MapRect other{{30, 5}, {0, 0}};
  // The union of two zero-size rectangles spans from (10, 5) to (30, 20).
  EXPECT_EQ(MapRectUnion(point, other), (MapRect{{10, 5}, {20, 15}}));
  EXPECT_FALSE(MapRectIntersectsRect(null, MapRectWorld()));
  // The rectangles share only the corner (10, 10), which counts under the inclusive comparisons.
  EXPECT_TRUE(MapRectIntersectsRect(MapRect{{0, 0}, {10, 10}}, MapRect{{10, 10}, {5, 5}}));
  EXPECT_FALSE(MapRectIntersectsRect(MapRect{{0, 0}, {10, 10}}, MapRect{{11, 0}, {5, 5}}));
}

TEST(MapGeometryTest, RegionAndRectangle) {
  CoordinateRegion region{{48.2, 16.37}, {0.2, 0.3}};
  MapRect rect = MapRectForCoordinateRegion(region);
  Coordinate top_left = CoordinateForMapPoint(rect.origin);
  // The north-west corner is 48.2 + 0.1 and 16.37 − 0.15.
  EXPECT_NEAR(top_left.latitude, 48.3, 1e-9);
  EXPECT_NEAR(top_left.longitude, 16.22, 1e-9);
  CoordinateRegion back = CoordinateRegionForMapRect(rect);
  EXPECT_NEAR(back.span.latitude_delta, 0.2, 1e-9);
  EXPECT_NEAR(back.span.longitude_delta, 0.3, 1e-9);
  EXPECT_NEAR(back.center.longitude, 16.37, 1e-9);
  // The centre latitude comes back exactly because it is the mean of the corner latitudes, not the
  // rectangle's middle.
  EXPECT_NEAR(back.center.latitude, 48.2, 1e-9);
  MapRect again = MapRectForCoordinateRegion(back);
  EXPECT_NEAR(again.origin.x, rect.origin.x, 1e-6);
  EXPECT_NEAR(again.origin.y, rect.origin.y, 1e-6);
  EXPECT_NEAR(again.size.height, rect.size.height, 1e-6);
  // The rectangle's middle lies north of the region's centre (Mercator stretches the north).
  EXPECT_GT(CoordinateForMapPoint({rect.MidX(), rect.MidY()}).latitude, 48.2);
}

TEST(MapGeometryTest, EdgePaddingWidensEachAxisOnItsOwn) {
  MapRect rect{{1000, 2000}, {100, 400}};
  // A 300 × 500 view with 50 points on each side leaves 200 × 400 for the rectangle.
  MapRect padded = MapRectWithEdgePadding(rect, {50, 50, 50, 50}, {300, 500});
  // The x scale is 100 / 200 = 0.5, giving 1000 − 25 = 975 and a width of 150. The y scale is 400
  // / 400 = 1, giving 2000 − 50 = 1950 and a height of 500.
  EXPECT_EQ(padded, (MapRect{{975, 1950}, {150, 500}}));
  // Padding that leaves no room keeps that axis.
  MapRect unchanged = MapRectWithEdgePadding(rect, {300, 200, 300, 200}, {300, 500});
  EXPECT_EQ(unchanged, rect);
}

TEST(MapGeometryTest, PointsInsideTheView) {
  MapRect visible{{1000, 1000}, {200, 100}};
  Rect bounds{{0, 0}, {100, 50}};
  Point p = PointForMapPoint({1100, 1050}, visible, bounds);
  // (1100, 1050) is the middle of the visible rectangle, so it lands at the middle of the bounds.
  EXPECT_EQ(p, (Point{50, 25}));
  // (25, 10) is a quarter of the way across and a fifth of the way down, giving 1000 + 50 and 1000
  // + 20.
  EXPECT_EQ(MapPointForPoint({25, 10}, visible, bounds), (MapPoint{1050, 1020}));
}

TEST(MapGeometryTest, Validity) {
  EXPECT_FALSE(IsValidCoordinate(kInvalidCoordinate));
  EXPECT_TRUE(IsValidCoordinate({90, -180}));
  EXPECT_FALSE(IsValidCoordinate({NAN, 0}));
  // The largest allowed spans are valid.
  EXPECT_TRUE(IsValidRegion({{0, 0}, {180, 360}}));
  EXPECT_FALSE(IsValidRegion({{0, 0}, {181, 1}}));
  EXPECT_FALSE(IsValidRegion({{0, 0}, {-1, 1}}));
  // An infinite span fails the isfinite check.
  EXPECT_FALSE(IsValidRegion({{0, 0}, {1, INFINITY}}));
  EXPECT_FALSE(IsValidRegion({kInvalidCoordinate, {1, 1}}));
}

}  // namespace
}  // namespace platform::mapkit
