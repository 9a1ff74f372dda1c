/*
 * Builds analytics hits as JSON objects keyed by field codes and sends them through per-id
 * trackers to one process-wide recorder. HitBuilder factories seed the hit type field, then Put
 * each value, leaving out or erasing fields whose value is absent. Tracker::Send lays the hit's
 * own fields over the tracker's stored fields and passes the result to Analytics::Record. Record
 * either drops the hit while opted out, or writes a record line (skipped in dry run) and delivers
 * the hit to captures. Tracker and Analytics each guard their settings with their own mutex.
 */
#include "platform/analytics_sdk/analytics.h"

#include <utility>

namespace platform::analytics_sdk {

std::string CustomDimensionField(int index) { return "&cd" + std::to_string(index); }

HitBuilder::HitBuilder(std::string_view type) : hit_({{std::string(kHitTypeField), type}}) {}

HitBuilder HitBuilder::ScreenView() { return HitBuilder("screenview"); }

HitBuilder HitBuilder::Event(const Text& category, const Text& action, const Text& label,
                             Number value) {
  HitBuilder builder("event");
  builder.Put("&ec", category);
  builder.Put("&ea", action);
  builder.Put("&el", label);
  builder.Put("&ev", value);
  return builder;
}

HitBuilder HitBuilder::Timing(const Text& category, Number interval_ms, const Text& name,
                              const Text& label) {
  HitBuilder builder("timing");
  builder.Put("&utc", category);
  builder.Put("&utt", interval_ms);
  builder.Put("&utv", name);
  builder.Put("&utl", label);
  return builder;
}

HitBuilder HitBuilder::Exception(const Text& description, bool fatal) {
  HitBuilder builder("exception");
  builder.Put("&exd", description);
  // Unlike the other fields, the fatal flag is always present, as the text "1" or "0".
  builder.Put("&exf", Text(fatal ? "1" : "0"));
  return builder;
}

HitBuilder HitBuilder::Social(const Text& network, const Text& action, const Text& target) {
  HitBuilder builder("social");
  builder.Put("&sn", network);
  builder.Put("&sa", action);
  builder.Put("&st", target);
  return builder;
}

HitBuilder& HitBuilder::Set(std::string_view field, const Text& value) {
  Put(std::string(field), value);
  return *this;
}

HitBuilder& HitBuilder::SetCustomDimension(int index, const Text& value) {
  return Set(CustomDimensionField(index), value);
}

HitBuilder& HitBuilder::SetProductAction(const ProductAction& action) {
  // "&pa" is always set, even to an empty string. Absent optionals erase any earlier value of
  // their field, so a second call replaces the whole action rather than merging with the first.
  Put("&pa", Text(action.action));
  Put("&ti", action.transaction_id);
  Put("&ta", action.affiliation);
  Put("&tr", action.revenue);
  Put("&tt", action.tax);
  Put("&ts", action.shipping);
  Put("&tcc", action.coupon_code);
  return *this;
}

HitBuilder& HitBuilder::AddProduct(const Product& product) {
  // The pre-increment numbers the first product 1, so its fields are "&pr1id", "&pr1nm" and so on,
  // and the next call uses "&pr2".
  std::string prefix = "&pr" + std::to_string(++products_);
  Put(prefix + "id", product.id);
  Put(prefix + "nm", product.name);
  Put(prefix + "ca", product.category);
  Put(prefix + "br", product.brand);
  Put(prefix + "va", product.variant);
  Put(prefix + "pr", product.price);
  Put(prefix + "qt", product.quantity);
  Put(prefix + "cc", product.coupon_code);
  return *this;
}

// Erasing on nullopt removes a value set earlier for the same field. For example, Set("&cd", "a")
// followed by Set("&cd", nullopt) leaves no "&cd" in the hit.
void HitBuilder::Put(const std::string& field, const Text& value) {
  if (value) {
    hit_[field] = *value;
  } else {
    hit_.erase(field);
  }
}

void HitBuilder::Put(const std::string& field, Number value) {
  if (value) {
    hit_[field] = *value;
  } else {
    hit_.erase(field);
  }
}

Tracker::Tracker(std::string tracking_id) : tracking_id_(std::move(tracking_id)) {}

// Removing a field that is not set does nothing. The transparent comparator lets the string_view
// be looked up without first building a string.
void Tracker::Set(std::string_view field, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value) {
    fields_.insert_or_assign(std::string(field), std::move(*value));
  } else if (auto it = fields_.find(field); it != fields_.end()) {
    fields_.erase(it);
  }
}

std::optional<std::string> Tracker::Get(std::string_view field) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fields_.find(field);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

void Tracker::SetAllowIdfaCollection(bool allow) {
  std::lock_guard<std::mutex> lock(mutex_);
  allow_idfa_collection_ = allow;
}

bool Tracker::allow_idfa_collection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allow_idfa_collection_;
}

void Tracker::Send(const Hit& hit) {
  // The tracker's fields are copied under its lock, then the hit's items are written over them, so
  // the hit's value wins for a shared field. A hit that is not an object adds nothing, and only
  // the tracker's fields go out.
  SentHit sent{tracking_id_, foundation::Json::object()};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [field, value] : fields_) sent.fields[field] = value;
  }
  if (hit.is_object()) {
    for (const auto& [field, value] : hit.items()) sent.fields[field] = value;
  }
  // The tracker's lock is already released here, so Record takes only the Analytics mutex.
  Analytics::SharedInstance().Record(std::move(sent));
}

Analytics& Analytics::SharedInstance() {
  static Analytics* const instance = new Analytics();  // lives for the process
  return *instance;
}

std::shared_ptr<Tracker> Analytics::TrackerWithTrackingId(std::string_view tracking_id) {
  // An empty id returns null before locking, and nothing is stored for it.
  if (tracking_id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = trackers_.find(tracking_id);
  // Only the first request for an id makes its tracker; every later request gets the same shared
  // object.
  if (it == trackers_.end()) {
    it = trackers_
             .emplace(std::string(tracking_id), std::make_shared<Tracker>(std::string(tracking_id)))
             .first;
  }
  return it->second;
}

void Analytics::Record(SentHit hit) {
  // The settings are read under the lock, and the file write and delivery run after it is
  // released. Opted out, the hit is neither written nor delivered. In dry run it is not written
  // but still reaches captures.
  bool dry_run = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opt_out_) return;
    dry_run = dry_run_;
  }
  if (!dry_run) {
    AppendRecordLine("analytics.jsonl", {{"tracking_id", hit.tracking_id}, {"fields", hit.fields}});
  }
  HitCapture::Deliver(hit);
}

void Analytics::SetDryRun(bool dry_run) {
  std::lock_guard<std::mutex> lock(mutex_);
  dry_run_ = dry_run;
}

bool Analytics::dry_run() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dry_run_;
}

void Analytics::SetDispatchInterval(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  dispatch_interval_ = seconds;
}

double Analytics::dispatch_interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatch_interval_;
}

void Analytics::SetTrackUncaughtExceptions(bool track) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_uncaught_exceptions_ = track;
}

bool Analytics::track_uncaught_exceptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_uncaught_exceptions_;
}

void Analytics::SetOptOut(bool opt_out) {
  std::lock_guard<std::mutex> lock(mutex_);
  opt_out_ = opt_out;
}

bool Analytics::opt_out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opt_out_;
}

void Analytics::SetLogLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_level_ = level;
}

int Analytics::log_level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_level_;
}

std::vector<SentHit> HitCapture::HitsFor(std::string_view tracking_id) const {
  std::vector<SentHit> hits;
  // Hits() returns a copy, so moving its elements out leaves the capture's own records untouched.
  for (SentHit& hit : Hits()) {
    if (hit.tracking_id == tracking_id) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace platform::analytics_sdk
