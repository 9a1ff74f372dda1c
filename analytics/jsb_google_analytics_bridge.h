#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bridge/module.h"
#include "platform/bridge/values.h"

// The analytics script module "GoogleAnalyticsBridge": screen views, events, timings, purchases,
// exceptions, social interactions, custom dimensions and tracker and SDK settings, each on the
// analytics SDK's tracker of the tracking id the script names. Five methods go through the native
// facade (JSBGoogleAnalyticsBridgeNative); the others use the SDK directly. No method answers the
// script. Texts and numbers the script leaves out (or gives as null) reach the SDK as absent.
//
// Making the module sets the SDK's defaults (no uncaught-exception reports, a 20-second dispatch
// interval), reads the native tracking id from the bundle's information value
// kTrackingIdInfoKey (exported as the constant "nativeTrackerId", null without it) and, when the
// bundle has kLogLevelInfoKey, sets the SDK's log level to it.
//
// Threading: the methods run on the module's queue; the SDK is thread-safe.
class JSBGoogleAnalyticsBridge final : public platform::bridge::Module {
 public:
  using Text = std::optional<std::string>;
  using Dictionary = platform::bridge::Dictionary;
  using Array = platform::bridge::Array;

  static constexpr const char* kTrackingIdInfoKey = "GoogleAnalyticsTrackingID";
  static constexpr const char* kLogLevelInfoKey = "GoogleAnalyticsLogLevel";

  JSBGoogleAnalyticsBridge();

  // The native tracking id read when the module was last made; nullopt without one.
  static Text nativeTrackingId();

  // ---- Module ----
  void ExportMethods(platform::bridge::MethodTable& methods) override;
  platform::bridge::Json ConstantsToExport() override;

  // ---- Exported (no answer) ----
  void trackScreenView(Text trackerId, Text screenName);
  // optionalValues: "label" (text), "value" (number).
  void trackEvent(Text trackerId, Text category, Text action,
                  std::optional<Dictionary> optionalValues);
  // Sets the screen name on the tracker (it stays) and the dimensions on the one hit.
  void trackScreenViewWithCustomDimensionValues(Text trackerId, Text screenName,
                                                std::optional<Dictionary> dimensionIndexValues);
  void trackEventWithCustomDimensionValues(Text trackerId, Text category, Text action,
                                           std::optional<Dictionary> optionalValues,
                                           std::optional<Dictionary> dimensionIndexValues);
  // optionalValues: "name" (text), "label" (text); value: milliseconds.
  void trackTiming(Text trackerId, std::string category, double value, Dictionary optionalValues);
  void setCustomDimensionValue(Text trackerId, std::optional<double> index, Text value);
  void trackPurchaseEvent(Text trackerId, std::optional<Dictionary> product,
                          std::optional<Dictionary> transaction, Text eventCategory,
                          Text eventAction);
  void trackMultiProductsPurchaseEvent(Text trackerId, std::optional<Array> products,
                                       std::optional<Dictionary> transaction, Text eventCategory,
                                       Text eventAction);
  void trackException(Text trackerId, Text error, bool fatal);
  void setUser(Text trackerId, Text userId);
  void allowIDFA(Text trackerId, bool enabled);
  void trackSocialInteraction(Text trackerId, Text network, Text action, Text targetUrl);
  void setDryRun(bool enabled);
  void setDispatchInterval(int64_t intervalInSeconds);
  void setTrackUncaughtExceptions(bool enabled);
  void setAnonymizeIp(Text trackerId, bool enabled);
  void setOptOut(bool enabled);
  void setAppName(Text trackerId, Text appName);
  void setAppVersion(Text trackerId, Text appVersion);
};
