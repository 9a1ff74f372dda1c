/*
 * Tests the facade against the SDK's hit capture. It checks what each hit-sending call puts in its
 * hit and that field setters send nothing yet reach later hits. It also checks how a number
 * becomes a custom-dimension index and that calls without a tracking id send nothing. Each test
 * reads back only the hits of its own tracker id.
 */
#include "analytics/jsb_google_analytics_bridge_native.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/analytics_sdk/analytics.h"
#include "platform/foundation/json.h"

namespace {

using platform::analytics_sdk::Analytics;
using platform::analytics_sdk::HitCapture;
using platform::analytics_sdk::SentHit;
using platform::foundation::Json;
using Native = JSBGoogleAnalyticsBridgeNative;

// Each test names its own tracker: trackers live for the process.
class AnalyticsFacadeTest : public ::testing::Test {
 protected:
  // Built from the running test's name, so no other test sends to this tracker.
  std::string Id() const {
    return std::string("UA-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::vector<SentHit> Hits() const { return capture_.HitsFor(Id()); }

  // HitsFor returns one tracker's hits in send order; Hits returns the hits of every tracker.
  HitCapture capture_;
};

TEST_F(AnalyticsFacadeTest, HitOperationsSendOneHitBuiltFromTheirArguments) {
  // Hits come back in send order, so index 0 is this event, with the value 3 sent as "&ev".
  Native::trackEvent(Id(), "phone_key", "passive_unlock_sent", "lbl", 3);
  Native::trackEvent(Id(), "app_launch", "app_launched_standard", std::nullopt, std::nullopt);
  Native::trackTimingMilliseconds(Id(), "ios_native", 2500.0, "background_fetch", std::nullopt);
  Native::trackScreenView(Id(), "Home");

  std::vector<SentHit> hits = Hits();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].fields, (Json{{"&t", "event"},
                                  {"&ec", "phone_key"},
                                  {"&ea", "passive_unlock_sent"},
                                  {"&el", "lbl"},
                                  {"&ev", 3}}));
  EXPECT_EQ(hits[1].fields,
            (Json{{"&t", "event"}, {"&ec", "app_launch"}, {"&ea", "app_launched_standard"}}))
      << "an absent label or value adds nothing in its place";
  EXPECT_EQ(hits[2].fields, (Json{{"&t", "timing"},
                                  {"&utc", "ios_native"},
                                  {"&utt", 2500.0},
                                  {"&utv", "background_fetch"}}));
  EXPECT_EQ(hits[3].fields, (Json{{"&t", "screenview"}, {"&cd", "Home"}}));
}

TEST_F(AnalyticsFacadeTest, FieldSettersSendNothingButStayOnTheTracker) {
  // Both setters run before the screen view to show they only change the tracker; the later event
  // then carries the version, the dimension and the screen name.
  Native::setAppVersion(Id(), "3.2.1-417");
  Native::setCustomDimensionValue(Id(), 2, "beta");
  Native::trackScreenView(Id(), "Home");
  EXPECT_EQ(Hits().size(), 1u) << "only the screen view sent a hit";

  Native::trackEvent(Id(), "c", "a", std::nullopt, std::nullopt);
  ASSERT_EQ(Hits().size(), 2u);
  const Json event = Hits()[1].fields;
  EXPECT_EQ(event["&cd"], "Home") << "the screen name stays set after the screen view";
  EXPECT_EQ(event["&av"], "3.2.1-417");
  EXPECT_EQ(event["&cd2"], "beta");
}

TEST_F(AnalyticsFacadeTest, CustomDimensionIndexIsTheIntegerPartOfANumberFromOneUp) {
  struct Case {
    std::optional<double> index;
    const char* field;  // nullptr: no dimension is set
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each row pairs an index with the field expected on the next hit. Accepted indexes map to their
  // integer part, from 1 up to the largest int. Fractions below 1, zero, negatives, absent, NaN,
  // infinity and anything past the largest int set no dimension.
  const Case cases[] = {
      {3.7, "&cd3"},
      {3.0, "&cd3"},
      {1, "&cd1"},
      {2147483647.5, "&cd2147483647"},
      {0.5, nullptr},
      {0, nullptr},
      {-2.5, nullptr},
      {std::nullopt, nullptr},
      {std::nan(""), nullptr},
      {inf, nullptr},
      {2147483648.0, nullptr},
      {1e20, nullptr},
  };
  // Numbers the cases so SCOPED_TRACE names a failing case by its tracker id.
  int serial = 0;
  for (const Case& c : cases) {
    // A tracker per case: a dimension stays on its tracker.
    const std::string tracker = Id() + "-" + std::to_string(++serial);
    SCOPED_TRACE(tracker);
    Native::setCustomDimensionValue(tracker, c.index, "v");
    EXPECT_TRUE(capture_.HitsFor(tracker).empty()) << "setting a dimension sends nothing";
    Native::trackEvent(tracker, "c", "a", std::nullopt, std::nullopt);
    const std::vector<SentHit> hits = capture_.HitsFor(tracker);
    ASSERT_EQ(hits.size(), 1u);
    std::vector<std::string> dimensions;
    // Collects every field starting with "&cd" (rfind at 0 is a prefix test) as field=value. The
    // bare screen-name field "&cd" cannot appear, since these trackers never get a screen view.
    for (const auto& [field, value] : hits[0].fields.items()) {
      if (field.rfind("&cd", 0) == 0) dimensions.push_back(field + "=" + value.get<std::string>());
    }
    EXPECT_EQ(dimensions, c.field ? std::vector<std::string>{std::string(c.field) + "=v"}
                                  : std::vector<std::string>{});
  }
}

// Checks the hits of all trackers, because an absent id names no tracker to filter by.
TEST_F(AnalyticsFacadeTest, WithoutTrackingIdNothingHappens) {
  Native::trackEvent(std::nullopt, "c", "a", std::nullopt, std::nullopt);
  Native::trackScreenView(std::nullopt, "Home");
  Native::trackTimingMilliseconds(std::nullopt, "c", 1.0, "n", std::nullopt);
  Native::setAppVersion(std::nullopt, "1");
  Native::setCustomDimensionValue(std::nullopt, 1, "v");
  EXPECT_TRUE(capture_.Hits().empty());
}

}  // namespace
