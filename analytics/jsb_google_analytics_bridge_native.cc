#include "analytics/jsb_google_analytics_bridge_native.h"

#include <cmath>
#include <limits>
#include <memory>

#include "platform/analytics_sdk/analytics.h"

namespace {

using platform::analytics_sdk::Analytics;
using platform::analytics_sdk::HitBuilder;
using platform::analytics_sdk::Tracker;

std::shared_ptr<Tracker> TrackerFor(const JSBGoogleAnalyticsBridgeNative::Text& tracking_id) {
  return Analytics::SharedInstance().TrackerWithTrackingId(tracking_id.value_or(std::string()));
}

// The integer value of a number: its integer part; absent, not finite or out of range gives 0.
int IntegerValue(JSBGoogleAnalyticsBridgeNative::Number number) {
  if (!number || !std::isfinite(*number)) return 0;
  double whole = std::trunc(*number);
  if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(whole);
}

}  // namespace

void JSBGoogleAnalyticsBridgeNative::setAppVersion(const Text& tracking_id,
                                                   const Text& version_string) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(tracking_id)) {
    tracker->Set(platform::analytics_sdk::kAppVersionField, version_string);
  }
}

void JSBGoogleAnalyticsBridgeNative::trackScreenView(const Text& tracking_id,
                                                     const Text& screen_name) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(tracking_id)) {
    tracker->Set(platform::analytics_sdk::kScreenNameField, screen_name);
    tracker->Send(HitBuilder::ScreenView().Build());
  }
}

void JSBGoogleAnalyticsBridgeNative::trackEvent(const Text& tracking_id, const Text& category,
                                                const Text& action, const Text& label,
                                                Number value) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(tracking_id)) {
    tracker->Send(HitBuilder::Event(category, action, label, value).Build());
  }
}

void JSBGoogleAnalyticsBridgeNative::setCustomDimensionValue(const Text& tracking_id, Number index,
                                                             const Text& value) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(tracking_id)) {
    tracker->Set(platform::analytics_sdk::CustomDimensionField(IntegerValue(index)), value);
  }
}

void JSBGoogleAnalyticsBridgeNative::trackTimingMilliseconds(const Text& tracking_id,
                                                             const Text& category, Number value,
                                                             const Text& name, const Text& label) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(tracking_id)) {
    tracker->Send(HitBuilder::Timing(category, value, name, label).Build());
  }
}
