/*
 * Implements the stateless facade: each function looks up the tracker for the tracking id on the
 * SDK's shared instance and, when there is one, acts on it. A setter writes a single field, which
 * stays on the tracker for later hits. A hit sender builds and sends exactly one hit per call.
 */
#include "analytics/jsb_google_analytics_bridge_native.h"

#include <cmath>
#include <limits>
#include <memory>

#include "platform/analytics_sdk/analytics.h"

namespace {

using platform::analytics_sdk::Analytics;
using platform::analytics_sdk::HitBuilder;
using platform::analytics_sdk::Tracker;

// The null check in each caller below is what turns an absent or unknown id into a no-op.
std::shared_ptr<Tracker> TrackerFor(const JSBGoogleAnalyticsBridgeNative::Text& tracking_id) {
  return Analytics::SharedInstance().TrackerWithTrackingId(tracking_id.value_or(std::string()));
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
  // The index is checked before the tracker lookup, so an index naming no dimension does nothing
  // even for a valid tracker.
  std::optional<int> dimension = CustomDimensionIndex(index);
  if (!dimension) return;
  if (std::shared_ptr<Tracker> tracker = TrackerFor(tracking_id)) {
    tracker->Set(platform::analytics_sdk::CustomDimensionField(*dimension), value);
  }
}

void JSBGoogleAnalyticsBridgeNative::trackTimingMilliseconds(const Text& tracking_id,
                                                             const Text& category, Number value,
                                                             const Text& name, const Text& label) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(tracking_id)) {
    tracker->Send(HitBuilder::Timing(category, value, name, label).Build());
  }
}

std::optional<int> JSBGoogleAnalyticsBridgeNative::CustomDimensionIndex(Number index) {
  // Non-finite values are refused first, because trunc keeps infinity and NaN as they are.
  // Example: 2147483647.5 truncates to 2147483647, the largest int, and is accepted; 2147483648.0
  // exceeds it and gives nullopt; 0.5 truncates to 0, which is below 1.
  if (!index || !std::isfinite(*index)) return std::nullopt;
  const double whole = std::trunc(*index);
  if (whole < 1 || whole > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(whole);
}
