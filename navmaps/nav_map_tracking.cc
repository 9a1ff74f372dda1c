// The vehicle-tracking members of NAVMap: tracking modes, the phone's position, the vehicle's
// samples played as linear animations, and the vehicle marker fixed at the centre of the view.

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
using platform::ui::Point;

// At most this many vehicle samples wait for their animation.
constexpr size_t kMaxBufferedSamples = 7;
// A step longer than this (seconds) is played in kLongGapSeconds instead.
constexpr double kMaxStepSeconds = 1.0;
constexpr double kLongGapSeconds = 0.25;
// The largest delta a followed span may have, degrees.
constexpr double kMaxFollowDelta = 50.0;
// The centred vehicle marker sits this far below the centre of the map; the status bar moves it
// by the same amount.
constexpr double kCenteredMarkerOffset = 10.0;
constexpr double kTallStatusBarHeight = 40.0;

}  // namespace

const char* const NAVMap::kStatusBarFrameWillChangeNotification =
    "UIApplicationWillChangeStatusBarFrameNotification";
const char* const NAVMap::kStatusBarFrameUserInfoKey = "UIApplicationStatusBarFrameUserInfoKey";

void NAVMap::initTracking() {
  trackingType_ = 0;
  singleTrackingTypeZoomLevel_ = CoordinateSpan{0.01, 0.007};
  phoneLocation_ = platform::mapkit::kInvalidCoordinate;
  vehicleLocationLastAnimation_ = platform::mapkit::kInvalidCoordinate;
  hasChangedStatusBarHeight_ = false;
  vehicleLocationBuffer_.clear();
  // Notifications of the status bar come on the main queue; the observer is removed before the
  // map goes away, so it may hold the map by address.
  statusBarObserver_ = platform::dispatch::NotificationCenter::Default().AddObserver(
      kStatusBarFrameWillChangeNotification, nullptr,
      [this](const platform::dispatch::Notification& notification) {
        appWillChangeStatusBarFrame(notification);
      });
}

void NAVMap::teardownTracking() {
  if (statusBarObserver_ != 0) {
    platform::dispatch::NotificationCenter::Default().RemoveObserver(statusBarObserver_);
    statusBarObserver_ = 0;
  }
  stopObservingTrackingImage();
  stopWaitingForTrackingImage();
}

std::weak_ptr<NAVMap> NAVMap::weakMap() {
  return std::static_pointer_cast<NAVMap>(shared_from_this());
}

// Ends an observation of `view`, which is touched on the main queue only: at once there, else
// (a map let go on another thread) in a block on the main queue. The observers hold the map
// weakly, so one that still runs meanwhile finds no map.
void NAVMap::StopObservingOnMainQueue(const std::weak_ptr<platform::ui::View>& view,
                                      platform::ui::ObservationToken token) {
  if (token == 0) return;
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

void NAVMap::changeTrackingType(TrackingType type, bool force) {
  if (type == trackingType_ && !force) return;
  const TrackingType previous = trackingType_;
  const bool animated = previous == 0;
  trackingType_ = type;
  shouldRecenterMap_ = (type == 1 || type == 2) && regionChangeObserveTimer() != nullptr;

  if (type == 1) {
    if (centeredVehicleMarker_) centeredVehicleMarker_->rotateMarkerImage(appliedHeading(), false);
    if (vehicleAnnotation_) {
      SetRegion(CoordinateRegion{vehicleAnnotation_->coordinate(), spanForTrackingType(1)},
                animated);
    }
  } else {
    if (trackingVehicleMarker_) trackingVehicleMarker_->SetAlpha(1.0);
    if (centeredVehicleMarker_) centeredVehicleMarker_->SetAlpha(0.0);
  }

  setFollowUserLocation(type == 2);

  if (type == 2) {
    if (userLocationIsValid()) {
      SetRegion(CoordinateRegion{user_location()->coordinate(), spanForTrackingType(2)}, animated);
    } else if (IsValidCoordinate(phoneLocation_)) {
      SetRegion(CoordinateRegion{phoneLocation_, spanForTrackingType(2)}, animated);
    }
  } else if (type == 3 && trackingVehicleMarker_) {
    fitAnnotationsWithUserLocation({trackingVehicleMarker_}, animated);
  }

  if (trackingVehicleMarker_) trackingVehicleMarker_->SetNeedsDisplay();
  if (centeredVehicleMarker_) centeredVehicleMarker_->SetNeedsDisplay();
}

// ---- The phone ----

void NAVMap::setPhoneLocation(const Coordinate& coordinate) {
  if (!IsValidCoordinate(coordinate) || IsValidCoordinate(phoneLocation_) ||
      userLocationIsValid()) {
    return;
  }
  phoneLocation_ = coordinate;
  user_location()->SetCoordinate(coordinate);
  if (trackingType_ == 2 || trackingType_ == 3) changeTrackingType(trackingType_, true);
}

bool NAVMap::userLocationIsValid() const {
  const auto& user = user_location();
  if (!user || !user->location()) return false;
  return user->location()->latitude != 0 && user->location()->longitude != 0;
}

// ---- The vehicle marker ----

void NAVMap::setTrackingVehicleMarker(const std::shared_ptr<NAVMapMarker>& marker) {
  if (!marker) {
    stopObservingTrackingImage();
    stopWaitingForTrackingImage();
    trackingVehicleMarker_ = nullptr;
    return;
  }
  if (!trackingVehicleMarker_) {
    LocationInfo data;
    data.coordinate = marker->coordinate();
    data.heading = static_cast<float>(marker->rotation());
    data.timestamp = static_cast<double>(platform::foundation::WallMillisNow());
    data.isUserLocation = false;
    currentData_ = data;
  }
  trackingVehicleMarker_ = marker;
}

// ---- Samples ----

void NAVMap::updateData(std::optional<LocationInfo> sample) {
  if (!sample) sample = currentData_;
  if (!sample) return;
  const LocationInfo& s = *sample;

  if (s.isUserLocation) {
    if (trackingType_ == 3 && trackingVehicleMarker_) {
      fitAnnotationsWithUserLocation({trackingVehicleMarker_}, true);
    } else if (trackingType_ == 2) {
      SetCenterCoordinate(s.coordinate, true);
    }
    return;
  }
  if (!IsValidCoordinate(s.coordinate)) return;

  if (!vehicleAnnotation_) vehicleAnnotation_ = std::make_shared<PointAnnotation>(s.coordinate);
  if (!IsValidCoordinate(vehicleLocationLastAnimation_))
    vehicleLocationLastAnimation_ = s.coordinate;

  if (isAnimatingMarkers_ || (regionChangeObserveTimer() != nullptr && trackingType_ == 1)) {
    vehicleLocationBuffer_.push_back(s);
    while (vehicleLocationBuffer_.size() > kMaxBufferedSamples) vehicleLocationBuffer_.pop_front();
    return;
  }
  if (vehicleLocationBuffer_.empty()) {
    currentData_ = s;
    doAnimationWithData(s);
    return;
  }
  vehicleLocationBuffer_.push_back(s);
  LocationInfo oldest = vehicleLocationBuffer_.front();
  vehicleLocationBuffer_.pop_front();
  currentData_ = oldest;
  doAnimationWithData(oldest);
}

void NAVMap::doAnimationWithData(const LocationInfo& sample) {
  if (timeLastAnimation_ > sample.timestamp) return;
  double seconds = (sample.timestamp - timeLastAnimation_) / 1000.0;
  if (seconds > kMaxStepSeconds) seconds = kLongGapSeconds;
  isAnimatingMarkers_ = true;

  platform::ui::AnimationOptions options;
  options.curve_linear = true;
  options.allow_user_interaction = true;
  std::weak_ptr<NAVMap> weak = weakMap();
  platform::ui::Animate(
      seconds, [this, &sample] { applyAnimationStep(sample); },
      [weak](bool /*finished*/) {
        auto map = weak.lock();
        if (!map) return;
        map->removeVitalsData();
        if (map->regionChangeObserveTimer() == nullptr) map->isAnimatingMarkers_ = false;
      },
      options);
}

// The block of one animation step: the vehicle moves to the position of the sample before
// `sample`, and takes `sample`'s heading at once.
void NAVMap::applyAnimationStep(const LocationInfo& sample) {
  const Coordinate target = vehicleLocationLastAnimation_;
  if (vehicleAnnotation_) vehicleAnnotation_->SetCoordinate(target);
  if (trackingType_ == 1 || !trackingVehicleMarker_) SetCenterCoordinate(target, false);
  if (trackingVehicleMarker_) {
    trackingVehicleMarker_->SetCoordinate(target);
    trackingVehicleMarker_->rotateMarkerImage(sample.heading, false);
    lastAppliedHeading_ = sample.heading;
  }
  if (centeredVehicleMarker_) centeredVehicleMarker_->rotateMarkerImage(sample.heading, false);
  if (trackingType_ == 3 && trackingVehicleMarker_) {
    fitAnnotationsWithUserLocation({trackingVehicleMarker_}, true);
  }
  timeLastAnimation_ = sample.timestamp;
  vehicleLocationLastAnimation_ = sample.coordinate;
  PlaceAnnotationViews();
}

void NAVMap::removeVitalsData() {
  if (vehicleLocationBuffer_.empty()) return;
  LocationInfo next = vehicleLocationBuffer_.front();
  vehicleLocationBuffer_.pop_front();
  currentData_ = next;
  std::weak_ptr<NAVMap> weak = weakMap();
  platform::dispatch::DispatchQueue::Main()->AsyncAfter(platform::dispatch::Duration::zero(),
                                                        [weak, next] {
                                                          if (auto map = weak.lock())
                                                            map->doAnimationWithData(next);
                                                        });
}

// ---- The centred vehicle marker ----

double NAVMap::appliedHeading() const {
  if (lastAppliedHeading_) return *lastAppliedHeading_;
  if (trackingVehicleMarker_ && trackingVehicleMarker_->rotation() != -1.0) {
    return trackingVehicleMarker_->rotation();
  }
  return 0.0;
}

Point NAVMap::centeredVehicleMarkerPlace() const {
  const auto& b = bounds();
  return Point{b.origin.x + b.size.width * 0.5,
               b.origin.y + b.size.height * 0.5 + kCenteredMarkerOffset};
}

void NAVMap::makeCenteredVehicleMarkerIfNeeded() {
  if (!trackingVehicleMarker_ || centeredVehicleMarker_) return;
  auto image_view = trackingVehicleMarker_->markerImageView();
  if (!image_view || !image_view->image()) {
    // The image has not loaded yet: the marker is made when it comes.
    waitForTrackingImage();
    return;
  }
  stopWaitingForTrackingImage();

  auto marker = std::make_shared<NAVMapMarker>(vehicleAnnotation_, std::nullopt);
  const auto& image = image_view->image();
  auto copy = std::make_shared<platform::ui::ImageView>(image);
  copy->SetBounds(platform::ui::Rect{{0, 0}, image->size()});
  const auto size = trackingVehicleMarker_->size();
  copy->SetCenter(Point{size.width * 0.5, size.height * 0.5});
  copy->SetClipsToBounds(true);
  marker->setMarkerImageView(copy);
  marker->AddSubview(copy);
  marker->rotateMarkerImage(appliedHeading(), false);

  marker->SetAlpha(trackingType_ == 1 ? 1.0 : 0.0);
  marker->SetBounds(trackingVehicleMarker_->bounds());
  marker->SetCenter(centeredVehicleMarkerPlace());
  if (trackingType_ == 1) trackingVehicleMarker_->SetAlpha(0.0);

  originalCenteredVehicleMarkerCenterPoint_ = marker->center();
  centeredVehicleMarker_ = marker;
  AddSubview(marker);
  SetNeedsDisplay();
  marker->SetNeedsDisplay();

  observeTrackingImage(image_view);
}

void NAVMap::layoutCenteredVehicleMarker() {
  if (!centeredVehicleMarker_) return;
  originalCenteredVehicleMarkerCenterPoint_ = centeredVehicleMarkerPlace();
  Point place = originalCenteredVehicleMarkerCenterPoint_;
  if (hasChangedStatusBarHeight_) place.y += statusBarShift_;
  centeredVehicleMarker_->SetCenter(place);
}

void NAVMap::waitForTrackingImage() {
  auto marker = trackingVehicleMarker_;
  auto image_view = marker->markerImageView();
  std::shared_ptr<platform::ui::View> target =
      image_view ? std::static_pointer_cast<platform::ui::View>(image_view)
                 : std::static_pointer_cast<platform::ui::View>(marker);
  const char* key = image_view ? "image" : NAVMapMarker::kMarkerImageViewKey;
  if (imageWait_.view.lock() == target && imageWait_.key == key) return;
  stopWaitingForTrackingImage();
  imageWait_.view = target;
  imageWait_.key = key;
  imageWait_.token =
      target->Observe(key, [weak = weakMap()](platform::ui::View&, std::string_view) {
        if (auto map = weak.lock()) map->makeCenteredVehicleMarkerIfNeeded();
      });
}

void NAVMap::stopWaitingForTrackingImage() {
  StopObservingOnMainQueue(imageWait_.view, imageWait_.token);
  imageWait_ = {};
}

void NAVMap::observeTrackingImage(const std::shared_ptr<platform::ui::ImageView>& image_view) {
  stopObservingTrackingImage();
  observedImageView_ = image_view;
  imageObservation_ = image_view->Observe(
      "image", [weak = weakMap()](platform::ui::View& view, std::string_view /*key*/) {
        auto map = weak.lock();
        auto* observed = dynamic_cast<platform::ui::ImageView*>(&view);
        if (!map || observed == nullptr || !map->centeredVehicleMarker_) return;
        if (auto mirror = map->centeredVehicleMarker_->markerImageView()) {
          mirror->SetImage(observed->image());
        }
      });
}

void NAVMap::stopObservingTrackingImage() {
  if (imageObservation_ != 0) StopObservingOnMainQueue(observedImageView_, imageObservation_);
  observedImageView_.reset();
  imageObservation_ = 0;
}

// ---- The status bar ----

void NAVMap::appWillChangeStatusBarFrame(const platform::dispatch::Notification& notification) {
  double height = 0;
  const auto& info = notification.user_info;
  if (info.is_object()) {
    auto frame = info.find(kStatusBarFrameUserInfoKey);
    if (frame != info.end() && frame->is_object()) {
      auto h = frame->find("height");
      if (h != frame->end() && h->is_number()) height = h->get<double>();
    }
  }
  if (!centeredVehicleMarker_) return;
  // The same height again is no change of the status bar.
  if (lastStatusBarHeight_ && *lastStatusBarHeight_ == height) return;
  lastStatusBarHeight_ = height;
  Point target = originalCenteredVehicleMarkerCenterPoint_;
  if (!hasChangedStatusBarHeight_) {
    statusBarShift_ =
        height == kTallStatusBarHeight ? -kCenteredMarkerOffset : kCenteredMarkerOffset;
    target.y += statusBarShift_;
  }
  hasChangedStatusBarHeight_ = !hasChangedStatusBarHeight_;
  centeredVehicleMarker_->SetCenter(target);
}

// ---- Spans and fits ----

CoordinateSpan NAVMap::spanForTrackingType(TrackingType type) const {
  CoordinateSpan span = region().span;
  if ((type == 1 || type == 2) && singleTrackingTypeZoomLevel_.latitude_delta > 0 &&
      singleTrackingTypeZoomLevel_.longitude_delta > 0) {
    span = singleTrackingTypeZoomLevel_;
  }
  span.latitude_delta = std::min(span.latitude_delta, kMaxFollowDelta);
  span.longitude_delta = std::min(span.longitude_delta, kMaxFollowDelta);
  return span;
}

void NAVMap::fitAnnotationsWithUserLocation(
    const std::vector<std::shared_ptr<Annotation>>& annotations, bool animated) {
  std::shared_ptr<Annotation> phone;
  if (userLocationIsValid()) {
    phone = user_location();
  } else if (IsValidCoordinate(phoneLocation_)) {
    phone = std::make_shared<PointAnnotation>(phoneLocation_);
  }
  if (!phone) return;
  std::vector<std::shared_ptr<Annotation>> all;
  all.reserve(annotations.size() + 1);
  all.push_back(phone);
  all.insert(all.end(), annotations.begin(), annotations.end());
  fitAnnotations(all, animated);
}

void NAVMap::fitAnnotations(const std::vector<std::shared_ptr<Annotation>>& annotations,
                            bool animated) {
  ShowAnnotations(annotations, animated);
}
