#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/analytics_sdk/records.h"
#include "platform/foundation/json.h"

namespace platform::analytics_sdk {

// A hit: a JSON object from field name ("&t", "&ec", ...) to a text or number value. A field that
// was given no value is absent.
using Hit = foundation::Json;

// Field names of trackers and hits.
inline constexpr std::string_view kHitTypeField = "&t";
inline constexpr std::string_view kAppVersionField = "&av";
inline constexpr std::string_view kAppNameField = "&an";
inline constexpr std::string_view kScreenNameField = "&cd";
inline constexpr std::string_view kUserIdField = "&uid";
inline constexpr std::string_view kAnonymizeIpField = "&aip";
// The field of custom dimension `index`: "&cd<index>".
std::string CustomDimensionField(int index);

// One product of a commerce hit; absent values are left out of the hit.
struct Product {
  std::optional<std::string> id, name, category, brand, variant;
  std::optional<double> price, quantity;
  std::optional<std::string> coupon_code;
};

// The product action of a commerce hit ("purchase", ...).
struct ProductAction {
  std::string action;
  std::optional<std::string> transaction_id, affiliation, coupon_code;
  std::optional<double> revenue, tax, shipping;
};

// Builds one hit. Values given as nullopt leave their field out.
class HitBuilder {
 public:
  using Text = std::optional<std::string>;
  using Number = std::optional<double>;

  static HitBuilder ScreenView();
  static HitBuilder Event(const Text& category, const Text& action, const Text& label,
                          Number value);
  static HitBuilder Timing(const Text& category, Number interval_ms, const Text& name,
                           const Text& label);
  static HitBuilder Exception(const Text& description, bool fatal);
  static HitBuilder Social(const Text& network, const Text& action, const Text& target);

  HitBuilder& Set(std::string_view field, const Text& value);
  HitBuilder& SetCustomDimension(int index, const Text& value);
  HitBuilder& SetProductAction(const ProductAction& action);
  // Products are numbered in the order they are added, from 1.
  HitBuilder& AddProduct(const Product& product);

  Hit Build() const { return hit_; }

 private:
  explicit HitBuilder(std::string_view type);
  void Put(const std::string& field, const Text& value);
  void Put(const std::string& field, Number value);

  Hit hit_;
  int products_ = 0;
};

// A tracker of one tracking id. Fields set on it stay set and go out with each later hit (a
// hit's own value for a field wins). Thread-safe.
class Tracker {
 public:
  explicit Tracker(std::string tracking_id);

  const std::string& tracking_id() const { return tracking_id_; }
  // Sets `field`; nullopt removes it.
  void Set(std::string_view field, std::optional<std::string> value);
  std::optional<std::string> Get(std::string_view field) const;
  void SetAllowIdfaCollection(bool allow);
  bool allow_idfa_collection() const;
  // Sends `hit` with the tracker's fields. Nothing is sent while the SDK is opted out.
  void Send(const Hit& hit);

 private:
  const std::string tracking_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> fields_;
  bool allow_idfa_collection_ = false;
};

// A hit as it was sent: its tracker's id and every field.
struct SentHit {
  std::string tracking_id;
  Hit fields;
};

// The SDK's shared instance: one tracker per tracking id, made on the first request, and the
// SDK-wide settings. Sent hits are written as JSON lines, {"time": <ms since 1970>,
// "tracking_id": ..., "fields": {...}}, to Library/Logs/analytics.jsonl under the home directory
// (not in dry-run mode) and handed to every live HitCapture. Thread-safe.
class Analytics {
 public:
  static Analytics& SharedInstance();

  // The tracker of `tracking_id`, the same object for the same id; nullptr for an empty id.
  std::shared_ptr<Tracker> TrackerWithTrackingId(std::string_view tracking_id);

  void SetDryRun(bool dry_run);
  bool dry_run() const;
  void SetDispatchInterval(double seconds);
  double dispatch_interval() const;
  void SetTrackUncaughtExceptions(bool track);
  bool track_uncaught_exceptions() const;
  void SetOptOut(bool opt_out);
  bool opt_out() const;
  void SetLogLevel(int level);
  int log_level() const;

 private:
  friend class Tracker;
  Analytics() = default;
  void Record(SentHit hit);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Tracker>, std::less<>> trackers_;
  bool dry_run_ = false;
  double dispatch_interval_ = 120.0;
  bool track_uncaught_exceptions_ = false;
  bool opt_out_ = false;
  int log_level_ = 0;
};

// While alive, keeps every hit sent in the process (for tests). Captures nest.
class HitCapture : public Capture<SentHit> {
 public:
  std::vector<SentHit> Hits() const { return Records(); }
  // The hits sent on the tracker of `tracking_id`.
  std::vector<SentHit> HitsFor(std::string_view tracking_id) const;
};

}  // namespace platform::analytics_sdk
