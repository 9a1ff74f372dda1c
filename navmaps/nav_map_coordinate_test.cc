/*
 * Tests the converters: coordinate records with missing, mistyped or absent fields, a region and
 * span read from one record, coordinate arrays with a bad element or non-array input, enum names
 * and the log lines they cause, and vehicle position samples.
 */
#include "navmaps/nav_map_coordinate.h"

#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "platform/mapkit/geometry.h"

namespace {

using platform::bridge::Json;
using platform::mapkit::IsValidCoordinate;

// A record without a number for latitude or longitude is no coordinate, never 0 N 0 E.
TEST(NAVMapValueConverterTest, CoordinateRecords) {
  // Each case gives the JSON and whether it must convert to a valid coordinate; the expected
  // degrees are checked only for valid cases.
  struct Case {
    Json json;
    bool valid;
    double latitude, longitude;
  };
  const Case cases[] = {
      {{{"latitude", 59.3}, {"longitude", 18.1}}, true, 59.3, 18.1},
      {{{"latitude", 0}, {"longitude", 0}}, true, 0, 0},
      {{{"latitude", 59.3}}, false, 0, 0},
      {{{"longitude", 18.1}}, false, 0, 0},
      {{{"latitude", "59.3"}, {"longitude", 18.1}}, false, 0, 0},
      {{{"latitude", nullptr}, {"longitude", 18.1}}, false, 0, 0},
      {Json::object(), false, 0, 0},
      {Json::array({59.3, 18.1}), false, 0, 0},
      {nullptr, false, 0, 0},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the failing case's JSON to any failure message.
    SCOPED_TRACE(c.json.dump());
    const NAVMapCoordinate coordinate = NAVMapValueConverter::NAVMapCoordinate(c.json);
    ASSERT_EQ(IsValidCoordinate(coordinate.coordinate), c.valid);
    if (c.valid) {
      EXPECT_EQ(coordinate.coordinate.latitude, c.latitude);
      EXPECT_EQ(coordinate.coordinate.longitude, c.longitude);
    }
  }
}

TEST(NAVMapValueConverterTest, RegionsSpansAndCoordinateArrays) {
  const auto region = NAVMapValueConverter::MKCoordinateRegion(
      {{"latitude", 1}, {"longitude", 2}, {"latitudeDelta", 0.5}, {"longitudeDelta", "wide"}});
  EXPECT_EQ(region.center.latitude, 1);
  EXPECT_EQ(region.center.longitude, 2);
  EXPECT_EQ(region.span.latitude_delta, 0.5);
  EXPECT_EQ(region.span.longitude_delta, 0) << "not a number: 0, which keeps the map's delta";
  EXPECT_FALSE(IsValidCoordinate(
      NAVMapValueConverter::MKCoordinateRegion({{"latitudeDelta", 1}, {"longitudeDelta", 1}})
          .center));

  // The capture collects log lines from here on, so the null call can be shown to log nothing
  // before the text call logs its kind.
  platform::foundation::LogCapture log;
  const auto coordinates = NAVMapValueConverter::NAVMapCoordinateArray(
      Json::array({{{"latitude", 1}, {"longitude", 2}}, {{"latitude", 3}}}));
  ASSERT_EQ(coordinates.size(), 2u);
  EXPECT_EQ(coordinates[0].coordinate.longitude, 2);
  // The second element lacks a longitude, so it is kept in place as invalid rather than dropped.
  EXPECT_FALSE(IsValidCoordinate(coordinates[1].coordinate));
  EXPECT_TRUE(NAVMapValueConverter::NAVMapCoordinateArray(nullptr).empty());
  EXPECT_FALSE(log.Contains("NAVMapCoordinateArray"));
  EXPECT_TRUE(NAVMapValueConverter::NAVMapCoordinateArray("north").empty());
  EXPECT_TRUE(log.Contains("JSON value of type text cannot be converted to NAVMapCoordinateArray"));
}

TEST(NAVMapValueConverterTest, AnUnknownMapTypeIsTheStandardMapAndAnErrorLine) {
  platform::foundation::LogCapture log;
  EXPECT_EQ(NAVMapValueConverter::MKMapType("satellite"), platform::mapkit::MapType::kSatellite);
  EXPECT_EQ(NAVMapValueConverter::MKMapType("hybrid"), platform::mapkit::MapType::kHybrid);
  EXPECT_EQ(NAVMapValueConverter::MKMapType("standard"), platform::mapkit::MapType::kStandard);
  // Valid names log nothing; this is checked before the unknown name adds its error.
  EXPECT_FALSE(log.Contains("Invalid"));
  EXPECT_EQ(NAVMapValueConverter::MKMapType("terrain"), platform::mapkit::MapType::kStandard);
  // The message lists the allowed names sorted alphabetically, not in table order.
  EXPECT_TRUE(
      log.Contains("Invalid MKMapType 'terrain'. should be one of: (hybrid, satellite, standard)"));
  EXPECT_EQ(NAVMapValueConverter::CGLineCap("square"), platform::mapkit::kLineCapSquare);
  EXPECT_EQ(NAVMapValueConverter::CGLineJoin("round"), platform::mapkit::kLineJoinRound);
}

TEST(NAVMapValueConverterTest, LocationInfoOfTheVehicle) {
  const auto info = NAVMapValueConverter::LocationInfo(
      {{"latitude", 59.3}, {"longitude", 18.1}, {"heading", 90.5}, {"timestamp", 1.7e12}});
  EXPECT_EQ(info->coordinate.latitude, 59.3);
  // 90.5 is exact in float, so equality with the narrowed heading holds.
  EXPECT_EQ(info->heading, 90.5f);
  EXPECT_EQ(info->timestamp, 1.7e12);
  EXPECT_FALSE(info->isUserLocation);
  // A record with only a heading still gives a sample, but its coordinate is invalid.
  EXPECT_FALSE(IsValidCoordinate(NAVMapValueConverter::LocationInfo({{"heading", 1}})->coordinate));
}

}  // namespace
