#pragma once

#include <optional>
#include <string>

// The one road from native code to the analytics SDK. Stateless: each operation asks the SDK for
// the tracker of the tracking id and either sets one field on it or builds one hit and sends it.
// Every argument may be absent and is passed to the SDK as it is; without a tracking id the SDK
// has no tracker and the call does nothing. Runs on the caller's thread.
class JSBGoogleAnalyticsBridgeNative {
 public:
  using Text = std::optional<std::string>;
  using Number = std::optional<double>;

  JSBGoogleAnalyticsBridgeNative() = delete;

  // Sets the tracker's "&av" field; sends nothing.
  static void setAppVersion(const Text& tracking_id, const Text& version_string);
  // Sets the tracker's screen-name field (it stays set), then sends a screen-view hit.
  static void trackScreenView(const Text& tracking_id, const Text& screen_name);
  static void trackEvent(const Text& tracking_id, const Text& category, const Text& action,
                         const Text& label, Number value);
  // Sets the tracker's field of custom dimension CustomDimensionIndex(index); sends nothing. An
  // index that names no dimension sets nothing.
  static void setCustomDimensionValue(const Text& tracking_id, Number index, const Text& value);
  static void trackTimingMilliseconds(const Text& tracking_id, const Text& category, Number value,
                                      const Text& name, const Text& label);

  // The custom dimension a number names: its integer part (3.7 names dimension 3) when that is
  // from 1 up to the largest int; nullopt for anything else (absent, not finite, below 1, larger).
  static std::optional<int> CustomDimensionIndex(Number index);
};
