/*
 * Keeps a map following the vehicle, the device, both or neither, and moves the vehicle's marker
 * by animating one location sample at a time. Samples come through updateData; while a step plays,
 * or while a region change is watched in vehicle mode, they wait in a short buffer, and each
 * step's completion starts the next through removeVitalsData on the main queue. RegionWillChange
 * and RegionDidChange bracket a change of the map's region with a repeating timer, and the end of
 * that change may recentre the map and swap the moving marker for a centred copy. The centred copy
 * is built from the moving marker's image once it loads, follows that image, and is shifted by
 * status-bar notifications. Timers, observers and animation completions hold the map weakly and
 * reach the tracking through it.
 */
#include "navmaps/nav_map_tracking.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "navmaps/nav_map.h"
#include "navmaps/nav_map_marker.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/clock.h"
#include "platform/ui/animation.h"
#include "platform/ui/image_view.h"

namespace {

using platform::mapkit::Annotation;
using platform::mapkit::CoordinateRegion;
using platform::mapkit::CoordinateSpan;
using platform::mapkit::IsValidCoordinate;
using platform::mapkit::PointAnnotation;

// At most this many vehicle samples wait for their animation.
constexpr size_t kMaxBufferedSamples = 7;
// A step longer than this (seconds) is played in kLongGapSeconds instead.
constexpr double kMaxStepSeconds = 1.0;
// Example: samples 3000 ms apart give 3 s, more than kMaxStepSeconds, so the step plays in 0.25 s.
constexpr double kLongGapSeconds = 0.25;
// The largest delta a followed span may have, degrees.
constexpr double kMaxFollowDelta = 50.0;
// The centred vehicle marker sits this far below the centre of the map; the status bar moves it
// by the same amount.
constexpr double kCenteredMarkerOffset = 10.0;
// A status bar of exactly this height moves the centred marker up by kCenteredMarkerOffset; any
// other height moves it down by the same amount.
constexpr double kTallStatusBarHeight = 40.0;

}  // namespace

const char* const NAVMapTracking::kStatusBarFrameWillChangeNotification =
    "UIApplicationWillChangeStatusBarFrameNotification";
const char* const NAVMapTracking::kStatusBarFrameUserInfoKey =
    "UIApplicationStatusBarFrameUserInfoKey";

// The map must already be held by a shared_ptr, because the weak handle that later blocks use to
// find the map is taken from it here.
NAVMapTracking::NAVMapTracking(NAVMap& map)
    : map_(map), weak_map_(std::static_pointer_cast<NAVMap>(map.shared_from_this())) {
  // Notifications of the status bar come on the main queue; the observer is removed before the
  // tracking goes away, so it may hold the tracking by address.
  status_bar_observer_ = platform::dispatch::NotificationCenter::Default().AddObserver(
      kStatusBarFrameWillChangeNotification, nullptr,
      [this](const platform::dispatch::Notification& notification) {
        appWillChangeStatusBarFrame(notification);
      });
}

// The notification observer goes first so no status-bar change reaches a tracking that is being
// torn down; then both image observations and the region timer are ended.
NAVMapTracking::~NAVMapTracking() {
  platform::dispatch::NotificationCenter::Default().RemoveObserver(status_bar_observer_);
  StopObservingTrackingImage();
  StopWaitingForTrackingImage();
  StopRegionObservation();
}

// Ends an observation of `view`, which is touched on the main queue only: at once there, else
// (a map let go on another thread) in a block on the main queue. The observers hold the map
// weakly, so one that still runs meanwhile finds no map.
void NAVMapTracking::StopObservingOnMainQueue(const std::weak_ptr<platform::ui::View>& view,
                                              platform::ui::ObservationToken token) {
  // A token of 0 means nothing is being observed.
  if (token == 0) return;
  // The block keeps only a weak view and the token, so it can run on the main queue after the
  // tracking itself is gone.
  auto stop = [view, token] {
    auto observed = view.lock();
    if (observed && observed->HasObservers()) observed->StopObserving(token);
  };
  if (platform::dispatch::DispatchQueue::Main()->IsCurrent()) {
    stop();
  } else {
    platform::dispatch::DispatchQueue::Main()->Async(stop);
  }
}

// ---- Modes ----

void NAVMapTracking::changeTrackingType(TrackingType type, bool force) {
  // `force` re-applies the current type, which setPhoneLocation uses to move the region to a newly
  // known phone location.
  if (type == tracking_type_ && !force) return;
  // A move is animated only when leaving kNone: kNone to kVehicle animates, while kDevice to
  // kVehicle jumps.
  const bool animated = tracking_type_ == TrackingType::kNone;
  tracking_type_ = type;
  // Choosing a single-follow mode while a region change is being watched defers the recentring to
  // RegionDidChange, which runs once that change ends.
  should_recenter_map_ = (type == TrackingType::kVehicle || type == TrackingType::kDevice) &&
                         region_change_observe_timer_ != nullptr;

  // In vehicle mode the alphas are left as they are; the swap to the centred marker happens in
  // RegionDidChange or when that marker is made.
  if (type == TrackingType::kVehicle) {
    if (centered_vehicle_marker_) {
      centered_vehicle_marker_->rotateMarkerImage(AppliedHeading(), false);
    }
    if (vehicle_annotation_) {
      map_.SetRegion(CoordinateRegion{vehicle_annotation_->coordinate(), spanForTrackingType(type)},
                     animated);
    }
  } else {
    // Every other mode shows the moving marker and hides the centred copy.
    if (tracking_vehicle_marker_) tracking_vehicle_marker_->SetAlpha(1.0);
    if (centered_vehicle_marker_) centered_vehicle_marker_->SetAlpha(0.0);
  }

  map_.setFollowUserLocation(type == TrackingType::kDevice);

  if (type == TrackingType::kDevice) {
    // The map's own user location wins; the stored phone location is the fallback.
    if (userLocationIsValid()) {
      map_.SetRegion(
          CoordinateRegion{map_.user_location()->coordinate(), spanForTrackingType(type)},
          animated);
    } else if (IsValidCoordinate(phone_location_)) {
      map_.SetRegion(CoordinateRegion{phone_location_, spanForTrackingType(type)}, animated);
    }
  } else if (type == TrackingType::kBoth && tracking_vehicle_marker_) {
    fitAnnotationsWithUserLocation({tracking_vehicle_marker_}, animated);
  }

  if (tracking_vehicle_marker_) tracking_vehicle_marker_->SetNeedsDisplay();
  if (centered_vehicle_marker_) centered_vehicle_marker_->SetNeedsDisplay();
}

// ---- The phone ----

void NAVMapTracking::setPhoneLocation(const Coordinate& coordinate) {
  // A phone location is taken only once: it must be valid, none may be stored yet, and the map
  // must have no valid user location. Any later call changes nothing.
  if (!IsValidCoordinate(coordinate) || IsValidCoordinate(phone_location_) ||
      userLocationIsValid()) {
    return;
  }
  phone_location_ = coordinate;
  map_.user_location()->SetCoordinate(coordinate);
  if (tracking_type_ == TrackingType::kDevice || tracking_type_ == TrackingType::kBoth) {
    // Forcing the same type moves the region to the phone for kDevice, or refits phone and vehicle
    // for kBoth.
    changeTrackingType(tracking_type_, true);
  }
}

bool NAVMapTracking::userLocationIsValid() const {
  const auto& user = map_.user_location();
  if (!user || !user->location()) return false;
  // Both parts must be non-zero, so a location such as (0, 12.5) counts as invalid.
  return user->location()->latitude != 0 && user->location()->longitude != 0;
}

// ---- The vehicle marker ----

std::shared_ptr<platform::mapkit::AnnotationView> NAVMapTracking::ViewForVehicleMarker(
    const std::shared_ptr<NAVMapMarker>& marker) {
  // The vehicle annotation is made from the first marker's coordinate; later markers reuse it.
  if (!vehicle_annotation_) {
    vehicle_annotation_ = std::make_shared<PointAnnotation>(
        Coordinate{marker->coordinate().latitude, marker->coordinate().longitude});
  }
  // Only the first request builds a view. If that view is not an NAVMapMarker it is returned as is
  // and is not tracked.
  if (!tracking_vehicle_marker_ && !centered_vehicle_marker_) {
    auto view = marker->getAnnotationView();
    view->SetAnnotation(vehicle_annotation_);
    auto tracking = std::dynamic_pointer_cast<NAVMapMarker>(view);
    if (!tracking) return view;
    setTrackingVehicleMarker(tracking);
  }
  return tracking_vehicle_marker_;
}

// A null marker ends both image observations and drops the marker.
void NAVMapTracking::setTrackingVehicleMarker(const std::shared_ptr<NAVMapMarker>& marker) {
  if (!marker) {
    StopObservingTrackingImage();
    StopWaitingForTrackingImage();
    tracking_vehicle_marker_ = nullptr;
    return;
  }
  // Only the first marker seeds current_data_, from its position, rotation and the wall clock in
  // milliseconds, so updateData without a sample has something to replay. A replacement marker
  // keeps the existing data.
  if (!tracking_vehicle_marker_) {
    LocationInfo data;
    data.coordinate = marker->coordinate();
    data.heading = static_cast<float>(marker->rotation());
    data.timestamp = static_cast<double>(platform::foundation::WallMillisNow());
    data.isUserLocation = false;
    current_data_ = data;
  }
  tracking_vehicle_marker_ = marker;
}

// ---- Samples ----

void NAVMapTracking::updateData(std::optional<LocationInfo> sample) {
  // Without a sample, the last current sample is replayed.
  if (!sample) sample = current_data_;
  if (!sample) return;
  const LocationInfo& s = *sample;

  // User-location samples only move or refit the view; they are never buffered or animated.
  if (s.isUserLocation) {
    if (tracking_type_ == TrackingType::kBoth && tracking_vehicle_marker_) {
      fitAnnotationsWithUserLocation({tracking_vehicle_marker_}, true);
    } else if (tracking_type_ == TrackingType::kDevice) {
      map_.SetCenterCoordinate(s.coordinate, true);
    }
    return;
  }
  if (!IsValidCoordinate(s.coordinate)) return;

  // The first valid sample also seeds the last animated position, so its own step moves the marker
  // to where it already is.
  if (!vehicle_annotation_) vehicle_annotation_ = std::make_shared<PointAnnotation>(s.coordinate);
  if (!IsValidCoordinate(vehicle_location_last_animation_)) {
    vehicle_location_last_animation_ = s.coordinate;
  }

  // Samples wait while a step plays or while a region change is watched in vehicle mode. Example:
  // an eighth waiting sample pushes out the oldest.
  if (is_animating_markers_ ||
      (region_change_observe_timer_ != nullptr && tracking_type_ == TrackingType::kVehicle)) {
    vehicle_location_buffer_.push_back(s);
    while (vehicle_location_buffer_.size() > kMaxBufferedSamples) {
      vehicle_location_buffer_.pop_front();
    }
    return;
  }
  if (vehicle_location_buffer_.empty()) {
    current_data_ = s;
    doAnimationWithData(s);
    return;
  }
  // Samples still waiting are played first: the new one goes to the back and the oldest is
  // animated, which keeps arrival order.
  vehicle_location_buffer_.push_back(s);
  LocationInfo oldest = vehicle_location_buffer_.front();
  vehicle_location_buffer_.pop_front();
  current_data_ = oldest;
  doAnimationWithData(oldest);
}

void NAVMapTracking::doAnimationWithData(const LocationInfo& sample) {
  // A sample older than the last animated one is dropped.
  if (time_last_animation_ > sample.timestamp) return;
  // Timestamps are in milliseconds. Example: 800 ms apart gives a 0.8 s step, while 1500 ms gives
  // 1.5 s, which becomes 0.25 s.
  double seconds = (sample.timestamp - time_last_animation_) / 1000.0;
  if (seconds > kMaxStepSeconds) seconds = kLongGapSeconds;
  is_animating_markers_ = true;

  // The platform plays the step along a linear curve and lets touches through meanwhile; this
  // one shows the end state at once, so neither needs saying.
  platform::ui::Animate(
      seconds, [this, &sample] { ApplyAnimationStep(sample); },
      [weak = weak_map_](bool /*finished*/) {
        // The completion reaches the tracking through the map, so it does nothing once the map is
        // gone.
        auto map = weak.lock();
        if (!map) return;
        NAVMapTracking& tracking = map->tracking();
        // Starts the next waiting sample, if any.
        tracking.removeVitalsData();
        // While a region change is watched, the flag stays set so new samples keep waiting until
        // RegionDidChange clears it.
        if (tracking.region_change_observe_timer_ == nullptr) {
          tracking.is_animating_markers_ = false;
        }
      });
}

// The block of one animation step: the vehicle moves to the position of the sample before
// `sample`, and takes `sample`'s heading at once.
void NAVMapTracking::ApplyAnimationStep(const LocationInfo& sample) {
  // The marker runs one sample behind. With samples A, B and C, A's step moves it to A (the seeded
  // position), B's step moves it to A, and C's step moves it to B. Each step takes the heading of
  // its own sample.
  const Coordinate target = vehicle_location_last_animation_;
  if (vehicle_annotation_) vehicle_annotation_->SetCoordinate(target);
  // The map centre follows in vehicle mode, or when there is no moving marker to show.
  if (tracking_type_ == TrackingType::kVehicle || !tracking_vehicle_marker_) {
    map_.SetCenterCoordinate(target, false);
  }
  if (tracking_vehicle_marker_) {
    tracking_vehicle_marker_->SetCoordinate(target);
    tracking_vehicle_marker_->rotateMarkerImage(sample.heading, false);
    last_applied_heading_ = sample.heading;
  }
  if (centered_vehicle_marker_) centered_vehicle_marker_->rotateMarkerImage(sample.heading, false);
  if (tracking_type_ == TrackingType::kBoth && tracking_vehicle_marker_) {
    fitAnnotationsWithUserLocation({tracking_vehicle_marker_}, true);
  }
  time_last_animation_ = sample.timestamp;
  vehicle_location_last_animation_ = sample.coordinate;
  map_.PlaceAnnotationViews();
}

// The next waiting sample becomes current and is animated on a later turn of the main queue, not
// from inside the completion that called this.
void NAVMapTracking::removeVitalsData() {
  if (vehicle_location_buffer_.empty()) return;
  LocationInfo next = vehicle_location_buffer_.front();
  vehicle_location_buffer_.pop_front();
  current_data_ = next;
  platform::dispatch::DispatchQueue::Main()->AsyncAfter(
      platform::dispatch::Duration::zero(), [weak = weak_map_, next] {
        if (auto map = weak.lock()) map->tracking().doAnimationWithData(next);
      });
}

// ---- Region changes ----

void NAVMapTracking::RegionWillChange(std::function<void()> tick) {
  // Starting again replaces any earlier timer, so at most one runs.
  StopRegionObservation();
  // The timer holds the map weakly: the map's teardown ends it.
  region_change_observe_timer_ = platform::dispatch::Timer::Schedule(
      platform::dispatch::DurationFromSeconds(kRegionObservationSeconds),
      /*repeats=*/true,
      [weak = weak_map_, tick = std::move(tick)](platform::dispatch::Timer& timer) {
        // Once the map is gone, the timer invalidates itself instead of ticking.
        if (!weak.lock()) {
          timer.Invalidate();
          return;
        }
        tick();
      });
}

void NAVMapTracking::StopRegionObservation() {
  if (region_change_observe_timer_) region_change_observe_timer_->Invalidate();
  region_change_observe_timer_ = nullptr;
}

void NAVMapTracking::RegionDidChange(const std::function<void()>& report) {
  StopRegionObservation();
  if (report) report();

  // The end of a region change clears the animation flag that the timer kept set. In vehicle mode
  // it also swaps the moving marker for the centred copy.
  if (is_animating_markers_) {
    is_animating_markers_ = false;
    if (tracking_type_ == TrackingType::kVehicle) {
      if (tracking_vehicle_marker_) tracking_vehicle_marker_->SetAlpha(0.0);
      if (centered_vehicle_marker_) centered_vehicle_marker_->SetAlpha(1.0);
    }
  }
  // The recentring requested by changeTrackingType happens once and keeps the span the user left.
  if (should_recenter_map_) {
    should_recenter_map_ = false;
    std::optional<Coordinate> center;
    if (tracking_type_ == TrackingType::kVehicle && vehicle_annotation_) {
      center = vehicle_annotation_->coordinate();
    } else if (tracking_type_ == TrackingType::kDevice && map_.user_location()) {
      center = map_.user_location()->coordinate();
    }
    if (center) map_.SetRegion(CoordinateRegion{*center, map_.region().span}, false);
  }
  if (tracking_type_ == TrackingType::kNone) {
    // The span chosen with no tracking becomes the zoom for the single modes. Example: zooming to
    // 0.02 in kNone makes a later kVehicle use 0.02.
    single_tracking_type_zoom_level_ = map_.region().span;
  }
}

// ---- The centred vehicle marker ----

double NAVMapTracking::AppliedHeading() const {
  // The heading of the last applied sample comes first. Then comes the marker's rotation, where -1
  // counts as unset, and 0 is the last fallback.
  if (last_applied_heading_) return *last_applied_heading_;
  if (tracking_vehicle_marker_ && tracking_vehicle_marker_->rotation() != -1.0) {
    return tracking_vehicle_marker_->rotation();
  }
  return 0.0;
}

NAVMapTracking::Point NAVMapTracking::CenteredVehicleMarkerPlace() const {
  const auto& b = map_.bounds();
  // Example: bounds at (0, 0) sized 320 × 480 give the point (160, 250).
  return Point{b.origin.x + b.size.width * 0.5,
               b.origin.y + b.size.height * 0.5 + kCenteredMarkerOffset};
}

void NAVMapTracking::MakeCenteredVehicleMarkerIfNeeded() {
  // Needs a moving marker and no centred copy yet.
  if (!tracking_vehicle_marker_ || centered_vehicle_marker_) return;
  auto image_view = tracking_vehicle_marker_->markerImageView();
  if (!image_view || !image_view->image()) {
    // The image has not loaded yet: the marker is made when it comes.
    WaitForTrackingImage();
    return;
  }
  StopWaitingForTrackingImage();

  // The copy shares the vehicle annotation; its image view is sized to the image and centred
  // within the moving marker's size.
  auto marker = std::make_shared<NAVMapMarker>(vehicle_annotation_, std::nullopt);
  const auto& image = image_view->image();
  auto copy = std::make_shared<platform::ui::ImageView>(image);
  copy->SetBounds(platform::ui::Rect{{0, 0}, image->size()});
  const auto size = tracking_vehicle_marker_->size();
  copy->SetCenter(Point{size.width * 0.5, size.height * 0.5});
  copy->SetClipsToBounds(true);
  marker->setMarkerImageView(copy);
  marker->AddSubview(copy);
  marker->rotateMarkerImage(AppliedHeading(), false);

  // The copy is visible only in vehicle mode, and there it hides the moving marker.
  const bool vehicle_mode = tracking_type_ == TrackingType::kVehicle;
  marker->SetAlpha(vehicle_mode ? 1.0 : 0.0);
  marker->SetBounds(tracking_vehicle_marker_->bounds());
  marker->SetCenter(CenteredVehicleMarkerPlace());
  if (vehicle_mode) tracking_vehicle_marker_->SetAlpha(0.0);

  // The unshifted centre is the base from which status-bar changes are measured.
  original_centered_vehicle_marker_center_point_ = marker->center();
  centered_vehicle_marker_ = marker;
  // As a subview of the map, not an annotation view, the copy keeps its screen place while the map
  // moves under it.
  map_.AddSubview(marker);
  map_.SetNeedsDisplay();
  marker->SetNeedsDisplay();

  ObserveTrackingImage(image_view);
}

// Recomputes the base centre from the current bounds and re-applies the status-bar shift if it is
// in effect.
void NAVMapTracking::LayoutCenteredVehicleMarker() {
  if (!centered_vehicle_marker_) return;
  original_centered_vehicle_marker_center_point_ = CenteredVehicleMarkerPlace();
  Point place = original_centered_vehicle_marker_center_point_;
  if (has_changed_status_bar_height_) place.y += status_bar_shift_;
  centered_vehicle_marker_->SetCenter(place);
}

// Called only after a moving marker was found. It watches the image view's image if that view
// exists, and otherwise the marker's image-view key.
void NAVMapTracking::WaitForTrackingImage() {
  auto marker = tracking_vehicle_marker_;
  auto image_view = marker->markerImageView();
  std::shared_ptr<platform::ui::View> target =
      image_view ? std::static_pointer_cast<platform::ui::View>(image_view)
                 : std::static_pointer_cast<platform::ui::View>(marker);
  const char* key = image_view ? "image" : NAVMapMarker::kMarkerImageViewKey;
  // The same target and key mean the existing observation already covers this wait.
  if (image_wait_.view.lock() == target && image_wait_.key == key) return;
  StopWaitingForTrackingImage();
  image_wait_.view = target;
  image_wait_.key = key;
  image_wait_.token =
      target->Observe(key, [weak = weak_map_](platform::ui::View&, std::string_view) {
        // Each change retries; once the image view exists but still has no image, the retry moves
        // the wait onto its "image" key.
        if (auto map = weak.lock()) map->tracking().MakeCenteredVehicleMarkerIfNeeded();
      });
}

void NAVMapTracking::StopWaitingForTrackingImage() {
  StopObservingOnMainQueue(image_wait_.view, image_wait_.token);
  image_wait_ = {};
}

void NAVMapTracking::ObserveTrackingImage(
    const std::shared_ptr<platform::ui::ImageView>& image_view) {
  StopObservingTrackingImage();
  observed_image_view_ = image_view;
  // Each new image on the moving marker is copied into the centred marker's image view, so both
  // show the same picture.
  image_observation_ = image_view->Observe(
      "image", [weak = weak_map_](platform::ui::View& view, std::string_view /*key*/) {
        auto map = weak.lock();
        auto* observed = dynamic_cast<platform::ui::ImageView*>(&view);
        if (!map || observed == nullptr) return;
        const auto& centered = map->tracking().centered_vehicle_marker_;
        if (!centered) return;
        if (auto mirror = centered->markerImageView()) mirror->SetImage(observed->image());
      });
}

void NAVMapTracking::StopObservingTrackingImage() {
  if (image_observation_ != 0) StopObservingOnMainQueue(observed_image_view_, image_observation_);
  observed_image_view_.reset();
  image_observation_ = 0;
}

// ---- The status bar ----

void NAVMapTracking::appWillChangeStatusBarFrame(
    const platform::dispatch::Notification& notification) {
  // The height comes from the "height" of the frame in the user info. If it is absent or not a
  // number, it stays 0.
  double height = 0;
  const auto& info = notification.user_info;
  if (info.is_object()) {
    auto frame = info.find(kStatusBarFrameUserInfoKey);
    if (frame != info.end() && frame->is_object()) {
      auto h = frame->find("height");
      if (h != frame->end() && h->is_number()) height = h->get<double>();
    }
  }
  if (!centered_vehicle_marker_) return;
  // The same height again is no change of the status bar.
  if (last_status_bar_height_ && *last_status_bar_height_ == height) return;
  last_status_bar_height_ = height;
  Point target = original_centered_vehicle_marker_center_point_;
  // The shift toggles. Example: a height of 40 moves the copy to base y − 10; the next different
  // height puts it back at base y; a further change shifts it again.
  if (!has_changed_status_bar_height_) {
    status_bar_shift_ =
        height == kTallStatusBarHeight ? -kCenteredMarkerOffset : kCenteredMarkerOffset;
    target.y += status_bar_shift_;
  }
  has_changed_status_bar_height_ = !has_changed_status_bar_height_;
  centered_vehicle_marker_->SetCenter(target);
}

// ---- Spans and fits ----

CoordinateSpan NAVMapTracking::spanForTrackingType(TrackingType type) const {
  // Vehicle and device modes use the stored single-mode zoom when both its deltas are positive,
  // otherwise the current span. Each delta is capped: a span of 80 × 120 becomes 50 × 50.
  CoordinateSpan span = map_.region().span;
  if ((type == TrackingType::kVehicle || type == TrackingType::kDevice) &&
      single_tracking_type_zoom_level_.latitude_delta > 0 &&
      single_tracking_type_zoom_level_.longitude_delta > 0) {
    span = single_tracking_type_zoom_level_;
  }
  span.latitude_delta = std::min(span.latitude_delta, kMaxFollowDelta);
  span.longitude_delta = std::min(span.longitude_delta, kMaxFollowDelta);
  return span;
}

void NAVMapTracking::fitAnnotationsWithUserLocation(const Annotations& annotations, bool animated) {
  // The phone comes first: the map's user location if valid, otherwise a temporary point at the
  // stored phone location. With neither, nothing is fitted.
  std::shared_ptr<Annotation> phone;
  if (userLocationIsValid()) {
    phone = map_.user_location();
  } else if (IsValidCoordinate(phone_location_)) {
    phone = std::make_shared<PointAnnotation>(phone_location_);
  }
  if (!phone) return;
  Annotations all;
  all.reserve(annotations.size() + 1);
  all.push_back(phone);
  all.insert(all.end(), annotations.begin(), annotations.end());
  fitAnnotations(all, animated);
}

void NAVMapTracking::fitAnnotations(const Annotations& annotations, bool animated) {
  map_.ShowAnnotations(annotations, animated);
}
