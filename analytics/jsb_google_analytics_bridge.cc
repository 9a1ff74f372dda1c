/*
 * Implements the script module. Each exported method turns the script's optional texts, numbers
 * and dictionaries into one tracker field or one built hit, then hands it to the analytics SDK's
 * shared instance. Trackers are looked up per call by tracking id, and when the SDK returns none
 * the method does nothing. Dictionary arguments are read member by member through Member, so a
 * missing or mistyped member leaves that hit field out. The native tracking id is the only state
 * kept here: the constructor writes it under a mutex, nativeTrackingId and ConstantsToExport read
 * it under the same mutex, and each module made replaces the value the previous one read.
 */
#include "analytics/jsb_google_analytics_bridge.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "analytics/jsb_google_analytics_bridge_native.h"
#include "platform/analytics_sdk/analytics.h"
#include "platform/application/bundle.h"

namespace {

using platform::analytics_sdk::Analytics;
using platform::analytics_sdk::HitBuilder;
using platform::analytics_sdk::Product;
using platform::analytics_sdk::ProductAction;
using platform::analytics_sdk::Tracker;
using platform::bridge::FromScript;
using platform::bridge::Json;
using Text = JSBGoogleAnalyticsBridge::Text;
using Dictionary = JSBGoogleAnalyticsBridge::Dictionary;

// Applied by the constructor each time a module is made, replacing any interval set earlier
// through setDispatchInterval or directly on the SDK.
constexpr double kDispatchIntervalSeconds = 20.0;

// Allocated once and never freed, so the lock stays usable even from code running while static
// objects are destroyed; it guards every read and write of NativeTrackingIdSlot.
std::mutex& NativeTrackingIdMutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}

// The native tracking id shared by all modules in the process. Each constructor overwrites it, so
// it holds the value read by the most recently made module (nullopt when that bundle lacked the
// key). It is never freed.
Text& NativeTrackingIdSlot() {
  static auto* const id = new Text();
  return *id;
}

// An absent tracking id is passed as an empty string; callers treat a null tracker as "do
// nothing".
std::shared_ptr<Tracker> TrackerFor(const Text& tracker_id) {
  return Analytics::SharedInstance().TrackerWithTrackingId(tracker_id.value_or(std::string()));
}

// A member of a dictionary argument through the value converter; absent when missing or of
// another kind.
template <typename T>
std::optional<T> Member(const std::optional<Dictionary>& dictionary, const char* key) {
  if (!dictionary) return std::nullopt;
  auto entry = dictionary->find(key);
  if (entry == dictionary->end()) return std::nullopt;
  return FromScript<T>(entry->second);
}

// The index a custom-dimension key names: a whole number written in decimal ("3", "3.0") that
// names a dimension (JSBGoogleAnalyticsBridgeNative::CustomDimensionIndex); nullopt for anything
// else ("abc", "", "3.7", "0"), which names no dimension.
std::optional<int> DimensionIndex(const std::string& key) {
  double number = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
  // from_chars must consume the whole key, so leading spaces or a '+' fail, and the trunc
  // comparison keeps only whole values: "3.0" passes as 3 while "2.5" and "abc" fail here. "-1"
  // and "0" parse but are then refused by CustomDimensionIndex because they are below 1.
  if (error != std::errc() || end != key.data() + key.size() || number != std::trunc(number)) {
    return std::nullopt;
  }
  return JSBGoogleAnalyticsBridgeNative::CustomDimensionIndex(number);
}

// Adds each entry whose key names a dimension to this one hit only, with its value converted to
// text; the tracker keeps nothing, and other keys are skipped silently. Example: {"1": "owner",
// "0": "zero"} adds only &cd1=owner.
void SetCustomDimensions(HitBuilder& hit, const std::optional<Dictionary>& dimensions) {
  if (!dimensions) return;
  for (const auto& [key, value] : *dimensions) {
    if (std::optional<int> index = DimensionIndex(key)) {
      hit.SetCustomDimension(*index, FromScript<std::string>(value));
    }
  }
}

// Builds an event hit for category and action. The "label" and "value" members are added only when
// present with the right kind, so a numeric label or a text value is dropped.
HitBuilder EventHit(const Text& category, const Text& action,
                    const std::optional<Dictionary>& optional_values) {
  return HitBuilder::Event(category, action, Member<std::string>(optional_values, "label"),
                           Member<double>(optional_values, "value"));
}

// Built only from the transaction's members; a null or missing transaction yields a bare
// "purchase" action with every other field absent.
ProductAction PurchaseAction(const std::optional<Dictionary>& transaction) {
  ProductAction action;
  action.action = "purchase";
  action.transaction_id = Member<std::string>(transaction, "id");
  action.affiliation = Member<std::string>(transaction, "affiliation");
  action.coupon_code = Member<std::string>(transaction, "couponCode");
  action.revenue = Member<double>(transaction, "revenue");
  action.tax = Member<double>(transaction, "tax");
  action.shipping = Member<double>(transaction, "shipping");
  return action;
}

// Absent members leave those product fields unset, so a null product adds no product fields to the
// hit, as the purchase test shows.
Product PurchasedProduct(const std::optional<Dictionary>& product) {
  Product item;
  item.id = Member<std::string>(product, "id");
  item.name = Member<std::string>(product, "name");
  item.category = Member<std::string>(product, "category");
  item.brand = Member<std::string>(product, "brand");
  item.variant = Member<std::string>(product, "variant");
  item.price = Member<double>(product, "price");
  item.quantity = Member<double>(product, "quantity");
  item.coupon_code = Member<std::string>(product, "couponCode");
  return item;
}

// An information value as a whole number: a number (its integer part) or decimal text.
std::optional<int> IntegerInfoValue(const Json& value) {
  // Numbers are truncated toward zero (3.9 becomes 3) and refused outside int range. Text must be
  // an integer from start to end, so "3" gives 3 while "3.5" or " 3" give nullopt. Any other kind,
  // including a missing value, gives nullopt.
  if (value.is_number()) {
    const double number = std::trunc(value.get<double>());
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(number);
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    int number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) return number;
  }
  return std::nullopt;
}

}  // namespace

// Every construction resets these SDK-wide settings and the shared native tracking id, overriding
// anything earlier script calls set on the shared SDK instance.
JSBGoogleAnalyticsBridge::JSBGoogleAnalyticsBridge() {
  Analytics& sdk = Analytics::SharedInstance();
  sdk.SetTrackUncaughtExceptions(false);
  sdk.SetDispatchInterval(kDispatchIntervalSeconds);
  std::shared_ptr<const platform::application::Bundle> bundle =
      platform::application::Bundle::Main();
  {
    // Only the slot write is locked; the bundle is read outside the lock.
    std::lock_guard<std::mutex> lock(NativeTrackingIdMutex());
    NativeTrackingIdSlot() = bundle->InfoString(kTrackingIdInfoKey);
  }
  // The log level is set only when the bundle value converts to an int, e.g. 3 or "3"; otherwise
  // the SDK keeps its current level.
  if (std::optional<int> level = IntegerInfoValue(bundle->InfoValue(kLogLevelInfoKey))) {
    sdk.SetLogLevel(*level);
  }
}

// Returns a copy taken under the lock, so a constructor running at the same time cannot tear the
// value.
Text JSBGoogleAnalyticsBridge::nativeTrackingId() {
  std::lock_guard<std::mutex> lock(NativeTrackingIdMutex());
  return NativeTrackingIdSlot();
}

// Each selector's text before the first colon is the name the script calls, and each colon stands
// for one argument of the member, in order. For example,
// "trackTiming:category:value:optionalValues:" takes four arguments.
void JSBGoogleAnalyticsBridge::ExportMethods(platform::bridge::MethodTable& methods) {
  using M = JSBGoogleAnalyticsBridge;
  methods.Export("trackScreenView:screenName:", this, &M::trackScreenView);
  methods.Export("trackEvent:category:action:optionalValues:", this, &M::trackEvent);
  methods.Export("trackScreenViewWithCustomDimensionValues:screenName:dimensionIndexValues:", this,
                 &M::trackScreenViewWithCustomDimensionValues);
  methods.Export(
      "trackEventWithCustomDimensionValues:category:action:optionalValues:dimensionIndexValues:",
      this, &M::trackEventWithCustomDimensionValues);
  methods.Export("trackTiming:category:value:optionalValues:", this, &M::trackTiming);
  methods.Export("setCustomDimensionValue:index:value:", this, &M::setCustomDimensionValue);
  methods.Export("trackPurchaseEvent:product:transaction:eventCategory:eventAction:", this,
                 &M::trackPurchaseEvent);
  methods.Export("trackMultiProductsPurchaseEvent:products:transaction:eventCategory:eventAction:",
                 this, &M::trackMultiProductsPurchaseEvent);
  methods.Export("trackException:error:fatal:", this, &M::trackException);
  methods.Export("setUser:userId:", this, &M::setUser);
  methods.Export("allowIDFA:enabled:", this, &M::allowIDFA);
  methods.Export("trackSocialInteraction:network:action:targetUrl:", this,
                 &M::trackSocialInteraction);
  methods.Export("setDryRun:", this, &M::setDryRun);
  methods.Export("setDispatchInterval:", this, &M::setDispatchInterval);
  methods.Export("setTrackUncaughtExceptions:", this, &M::setTrackUncaughtExceptions);
  methods.Export("setAnonymizeIp:enabled:", this, &M::setAnonymizeIp);
  methods.Export("setOptOut:", this, &M::setOptOut);
  methods.Export("setAppName:appName:", this, &M::setAppName);
  methods.Export("setAppVersion:appVersion:", this, &M::setAppVersion);
}

// Reads the shared id when constants are requested, giving null rather than leaving the key out
// when none was read.
Json JSBGoogleAnalyticsBridge::ConstantsToExport() {
  const Text id = nativeTrackingId();
  return {{"nativeTrackerId", id ? Json(*id) : Json(nullptr)}};
}

void JSBGoogleAnalyticsBridge::trackScreenView(Text trackerId, Text screenName) {
  JSBGoogleAnalyticsBridgeNative::trackScreenView(trackerId, screenName);
}

// The facade sends the event without custom dimensions; only the label and value members are
// picked out here.
void JSBGoogleAnalyticsBridge::trackEvent(Text trackerId, Text category, Text action,
                                          std::optional<Dictionary> optionalValues) {
  JSBGoogleAnalyticsBridgeNative::trackEvent(trackerId, category, action,
                                             Member<std::string>(optionalValues, "label"),
                                             Member<double>(optionalValues, "value"));
}

void JSBGoogleAnalyticsBridge::trackScreenViewWithCustomDimensionValues(
    Text trackerId, Text screenName, std::optional<Dictionary> dimensionIndexValues) {
  // The tracker is fetched before anything is built, so an unknown id costs no work. The screen
  // name is set on the tracker itself, so later hits from that tracker carry it too.
  std::shared_ptr<Tracker> tracker = TrackerFor(trackerId);
  if (!tracker) return;
  tracker->Set(platform::analytics_sdk::kScreenNameField, screenName);
  HitBuilder hit = HitBuilder::ScreenView();
  // Dimensions go on the hit, not the tracker, so only this screen view carries them.
  SetCustomDimensions(hit, dimensionIndexValues);
  tracker->Send(hit.Build());
}

void JSBGoogleAnalyticsBridge::trackEventWithCustomDimensionValues(
    Text trackerId, Text category, Text action, std::optional<Dictionary> optionalValues,
    std::optional<Dictionary> dimensionIndexValues) {
  std::shared_ptr<Tracker> tracker = TrackerFor(trackerId);
  if (!tracker) return;
  // Same event fields as trackEvent; because the dimensions are set on the hit, the next event
  // from this tracker does not carry them.
  HitBuilder hit = EventHit(category, action, optionalValues);
  SetCustomDimensions(hit, dimensionIndexValues);
  tracker->Send(hit.Build());
}

void JSBGoogleAnalyticsBridge::trackTiming(Text trackerId, std::string category, double value,
                                           Dictionary optionalValues) {
  // The script always passes a dictionary here; wrapping it in an optional lets Member read "name"
  // and "label". The value is passed on as milliseconds.
  const std::optional<Dictionary> values(std::move(optionalValues));
  JSBGoogleAnalyticsBridgeNative::trackTimingMilliseconds(trackerId, category, value,
                                                          Member<std::string>(values, "name"),
                                                          Member<std::string>(values, "label"));
}

// The index may be fractional; the facade truncates it and ignores values naming no dimension,
// e.g. 2.9 sets dimension 2 and 0.5 sets nothing.
void JSBGoogleAnalyticsBridge::setCustomDimensionValue(Text trackerId, std::optional<double> index,
                                                       Text value) {
  JSBGoogleAnalyticsBridgeNative::setCustomDimensionValue(trackerId, index, value);
}

void JSBGoogleAnalyticsBridge::trackPurchaseEvent(Text trackerId, std::optional<Dictionary> product,
                                                  std::optional<Dictionary> transaction,
                                                  Text eventCategory, Text eventAction) {
  std::shared_ptr<Tracker> tracker = TrackerFor(trackerId);
  if (!tracker) return;
  // A purchase is sent as an event hit with no label or value, carrying the product action. The
  // action is set before the product is added, and that product becomes product 1 of the hit.
  HitBuilder hit = HitBuilder::Event(eventCategory, eventAction, std::nullopt, std::nullopt);
  hit.SetProductAction(PurchaseAction(transaction));
  hit.AddProduct(PurchasedProduct(product));
  tracker->Send(hit.Build());
}

void JSBGoogleAnalyticsBridge::trackMultiProductsPurchaseEvent(
    Text trackerId, std::optional<Array> products, std::optional<Dictionary> transaction,
    Text eventCategory, Text eventAction) {
  std::shared_ptr<Tracker> tracker = TrackerFor(trackerId);
  if (!tracker) return;
  HitBuilder hit = HitBuilder::Event(eventCategory, eventAction, std::nullopt, std::nullopt);
  hit.SetProductAction(PurchaseAction(transaction));
  // Products are added in array order and numbered from 1 by position among accepted products, and
  // a missing or empty array sends the action alone. Example: [dict, "text", dict] yields &pr1 and
  // &pr2 fields, and the text takes no number.
  for (const Json& element : products.value_or(Array())) {
    // An element that is no dictionary describes no product.
    if (std::optional<Dictionary> product = FromScript<Dictionary>(element)) {
      hit.AddProduct(PurchasedProduct(product));
    }
  }
  tracker->Send(hit.Build());
}

void JSBGoogleAnalyticsBridge::trackException(Text trackerId, Text error, bool fatal) {
  // One exception hit with the description and fatal flag; the tests show fatal true sent as the
  // text "1".
  if (std::shared_ptr<Tracker> tracker = TrackerFor(trackerId)) {
    tracker->Send(HitBuilder::Exception(error, fatal).Build());
  }
}

// The user id stays on the tracker, so every later hit from it carries &uid.
void JSBGoogleAnalyticsBridge::setUser(Text trackerId, Text userId) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(trackerId)) {
    tracker->Set(platform::analytics_sdk::kUserIdField, userId);
  }
}

// Stored on the tracker through its own setter, not as a hit field.
void JSBGoogleAnalyticsBridge::allowIDFA(Text trackerId, bool enabled) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(trackerId)) {
    tracker->SetAllowIdfaCollection(enabled);
  }
}

void JSBGoogleAnalyticsBridge::trackSocialInteraction(Text trackerId, Text network, Text action,
                                                      Text targetUrl) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(trackerId)) {
    tracker->Send(HitBuilder::Social(network, action, targetUrl).Build());
  }
}

// setDryRun, setDispatchInterval, setTrackUncaughtExceptions and setOptOut take no tracker id;
// they change the shared SDK instance and so affect every tracker.
void JSBGoogleAnalyticsBridge::setDryRun(bool enabled) {
  Analytics::SharedInstance().SetDryRun(enabled);
}

void JSBGoogleAnalyticsBridge::setDispatchInterval(int64_t intervalInSeconds) {
  // Integer seconds become the SDK's double interval, e.g. 45 becomes 45.0; the next module
  // construction resets it to 20.
  Analytics::SharedInstance().SetDispatchInterval(static_cast<double>(intervalInSeconds));
}

void JSBGoogleAnalyticsBridge::setTrackUncaughtExceptions(bool enabled) {
  Analytics::SharedInstance().SetTrackUncaughtExceptions(enabled);
}

void JSBGoogleAnalyticsBridge::setAnonymizeIp(Text trackerId, bool enabled) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(trackerId)) {
    // The field holds text, so true and false are written as "1" and "0"; the value stays on the
    // tracker for later hits until changed.
    tracker->Set(platform::analytics_sdk::kAnonymizeIpField, enabled ? "1" : "0");
  }
}

void JSBGoogleAnalyticsBridge::setOptOut(bool enabled) {
  Analytics::SharedInstance().SetOptOut(enabled);
}

void JSBGoogleAnalyticsBridge::setAppName(Text trackerId, Text appName) {
  if (std::shared_ptr<Tracker> tracker = TrackerFor(trackerId)) {
    tracker->Set(platform::analytics_sdk::kAppNameField, appName);
  }
}

void JSBGoogleAnalyticsBridge::setAppVersion(Text trackerId, Text appVersion) {
  // Delegated to the facade, which sets the tracker's app-version field without sending a hit.
  JSBGoogleAnalyticsBridgeNative::setAppVersion(trackerId, appVersion);
}
