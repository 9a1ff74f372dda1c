/*
 * Runs the map component. Script children go to the platform map as overlays or annotations, and
 * touches go first to the shared callout bubble; touches that miss it are reported to the script.
 * Region requests are filtered before they reach the platform map. Two cover views sit over the
 * map: a loading view with a spinner, and an image view that holds a snapshot of the map; both are
 * made on first use, resized in layout, and shown or hidden by beginLoading, finishLoading,
 * setCacheEnabled and cacheViewIfNeeded. While the cache is on, scrolling and zooming stay off,
 * and the script's own wishes wait in optionals until it is turned off.
 */
#include "navmaps/nav_map.h"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "navmaps/nav_map_marker.h"
#include "navmaps/nav_map_shape.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"
#include "platform/mapkit/gesture.h"
#include "platform/ui/render.h"

using platform::bridge::Json;
using platform::mapkit::CoordinateSpan;

namespace {

// How long after it was asked for the snapshot of the map is taken.
constexpr std::chrono::milliseconds kCacheDelay{10};
// The callout bubble appears this long after the map was asked to move for it.
constexpr double kRepositionDelaySeconds = 1.0 / 3.0;
// The widest span the earth has.
constexpr double kMaxLatitudeDelta = 180;
constexpr double kMaxLongitudeDelta = 360;

// `delta` when it is a usable span, else `current`.
double UsableDelta(double delta, double current, double max) {
  // Example: a requested latitude delta of 0, NaN or 200 keeps the map's current delta, while 0.5
  // passes through. Exactly the maximum (180 or 360) is still accepted, since only a delta above
  // it is rejected.
  if (!std::isfinite(delta) || delta <= 0 || delta > max) return current;
  return delta;
}

// Whether `view` is `ancestor` or lies inside it.
bool IsInside(const std::shared_ptr<platform::ui::View>& view, const platform::ui::View* ancestor) {
  // Walks up the superview chain from the touched view; a null view, such as an expired weak
  // pointer, gives false at once.
  for (std::shared_ptr<platform::ui::View> up = view; up; up = up->superview()) {
    if (up.get() == ancestor) return true;
  }
  return false;
}

}  // namespace

// Creation takes two steps because shared_from_this cannot work inside the constructor, so Init
// runs only once a shared_ptr owns the map.
std::shared_ptr<NAVMap> NAVMap::Create() {
  auto map = std::make_shared<NAVMap>();
  map->Init();
  return map;
}

// Searches only the subviews the platform map already has at construction; if none matches,
// legal_label_ stays null and correctLegalLabel does nothing.
NAVMap::NAVMap() {
  // The platform's attribution label, when it has one.
  for (const auto& subview : subviews()) {
    if (subview->ClassName() == "MKAttributionLabel") {
      legal_label_ = subview;
      break;
    }
  }
}

void NAVMap::Init() {
  callout_view_ = platform::mapkit::CalloutView::PlatformCalloutView();
  // The bubble gets this map as its delegate, which is how DelayForRepositionWithSize gets called.
  callout_view_->SetDelegate(std::static_pointer_cast<NAVMap>(shared_from_this()));
  // Tracking holds a reference to this map; as a unique_ptr member it is destroyed with the map.
  tracking_ = std::make_unique<NAVMapTracking>(*this);
}

NAVMap::~NAVMap() = default;

// ---- Children ----

void NAVMap::InsertScriptSubview(const std::shared_ptr<View>& child, size_t index) {
  // A null child is ignored entirely: it is neither put on the map nor listed.
  if (!child) return;
  // Example: with 3 children, index 3 appends without a log line, while index 5 logs and is
  // clamped to 3.
  if (index > children_.size()) {
    platform::foundation::SystemLogf(
        "[navmaps] %s: child index %zu is past the end of its %zu children; placed at the end",
        Describe().c_str(), index, children_.size());
    index = children_.size();
  }
  // A shape is given its map before AddOverlay, while a marker only goes onto the map as an
  // annotation; whatever its kind, the child is listed in children_ after the map is updated.
  if (auto shape = std::dynamic_pointer_cast<NAVMapShape>(child)) {
    shape->setMap(std::static_pointer_cast<NAVMap>(shared_from_this()));
    AddOverlay(shape);
  } else if (auto marker = std::dynamic_pointer_cast<NAVMapMarker>(child)) {
    AddAnnotation(marker);
  }
  // children_ keeps the script's order, which ScriptSubviews returns.
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index), child);
}

void NAVMap::RemoveScriptSubview(const std::shared_ptr<View>& child) {
  // The map side is removed even when child is not in children_, and the erase below removes only
  // the first matching entry.
  if (auto shape = std::dynamic_pointer_cast<NAVMapShape>(child)) {
    RemoveOverlay(shape);
  } else if (auto marker = std::dynamic_pointer_cast<NAVMapMarker>(child)) {
    RemoveAnnotation(marker);
  }
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it != children_.end()) children_.erase(it);
}

// ---- Touches and the callout ----

std::shared_ptr<platform::ui::View> NAVMap::HitTest(const Point& point) {
  // The point is converted into the bubble's own coordinates for its hit test; a hit there ends
  // the test and no onMapTouched is sent.
  const Point in_callout = ConvertPoint(point, callout_view_.get());
  if (std::shared_ptr<View> hit = callout_view_->HitTest(in_callout)) return hit;
  // Sent on each hit test that misses the bubble, with the touch both as a coordinate and as a
  // point in the map's space, and before the platform map's own hit test decides where the touch
  // goes.
  if (onMapTouched) {
    const Coordinate coordinate = ConvertPointToCoordinate(point, this);
    onMapTouched(Json{
        {"coordinate", {{"latitude", coordinate.latitude}, {"longitude", coordinate.longitude}}},
        {"position", {{"x", point.x}, {"y", point.y}}}});
  }
  return MapView::HitTest(point);
}

bool NAVMap::ShouldReceiveTouch(platform::mapkit::GestureRecognizer& recognizer,
                                const platform::mapkit::Touch& touch) {
  // The touch's view is held weakly; IsInside treats an expired one as outside, so such a touch
  // still reaches the map's recognizers.
  if (IsInside(touch.view.lock(), callout_view_.get())) return false;
  return MapView::ShouldReceiveTouch(recognizer, touch);
}

double NAVMap::DelayForRepositionWithSize(platform::mapkit::CalloutView& /*callout*/,
                                          const Size& offset) {
  // Example: with the centre at point (200, 300) and an offset of (0, 50), the new centre is (200,
  // 250), so the map's content moves down by 50 points; the bubble then waits
  // kRepositionDelaySeconds.
  const Point center = ConvertCoordinateToPoint(region().center, this);
  const Point moved{center.x - offset.width, center.y - offset.height};
  SetCenterCoordinate(ConvertPointToCoordinate(moved, this), true);
  return kRepositionDelaySeconds;
}

// ---- Display options ----

void NAVMap::SetShowsUserLocation(bool shows) {
  // An unchanged value does nothing, and once made, the manager is kept and not made again, so
  // permission is requested only when the first manager is created.
  if (shows == shows_user_location()) return;
  if (shows && !location_manager_) {
    location_manager_ = platform::location::LocationServices::Shared()->CreateManager();
    location_manager_->RequestWhenInUseAuthorization();
  }
  MapView::SetShowsUserLocation(shows);
}

void NAVMap::setHandlePanDrag(bool handle) {
  // Matches by class name and stops at the first match; with no pan recognizer present, nothing
  // changes.
  for (const auto& recognizer : gesture_recognizers()) {
    if (recognizer->ClassName() == "UIPanGestureRecognizer") {
      recognizer->SetEnabled(handle);
      return;
    }
  }
}

void NAVMap::setShowsCompass(bool shows) {
  // Where the platform lacks the feature, the call is dropped without a log line.
  if (Capabilities().compass) SetShowsCompass(shows);
}

void NAVMap::setShowsScale(bool shows) {
  if (Capabilities().scale) SetShowsScale(shows);
}

void NAVMap::setShowsTraffic(bool shows) {
  if (Capabilities().traffic) SetShowsTraffic(shows);
}

void NAVMap::setScrollEnabled(bool enabled) {
  // The wish is stored even while the cache is on, so updateScrollEnabled can apply it once the
  // cache is off.
  should_scroll_enabled_ = enabled;
  updateScrollEnabled();
}

void NAVMap::setZoomEnabled(bool enabled) {
  should_zoom_enabled_ = enabled;
  updateZoomEnabled();
}

void NAVMap::updateScrollEnabled() {
  // The cache wins and forces scrolling off; with the cache off and no wish ever given (nullopt),
  // the platform's current setting is left alone.
  if (cache_enabled_) {
    SetScrollEnabled(false);
  } else if (should_scroll_enabled_) {
    SetScrollEnabled(*should_scroll_enabled_);
  }
}

void NAVMap::updateZoomEnabled() {
  if (cache_enabled_) {
    SetZoomEnabled(false);
  } else if (should_zoom_enabled_) {
    SetZoomEnabled(*should_zoom_enabled_);
  }
}

// Before the first finishLoading, the flag directly shows or hides the loading view, making it if
// needed; afterwards it only hides an existing one, so turning loading on later never brings it
// back.
void NAVMap::setLoadingEnabled(bool enabled) {
  loading_enabled_ = enabled;
  if (has_shown_initial_loading_) {
    HideLoadingViewIfExists();
  } else {
    loadingView()->SetHidden(!enabled);
  }
}

// Turning the cache on with no snapshot yet shows the loading view until one is taken; scroll and
// zoom are not updated here but at the next cacheViewIfNeeded.
void NAVMap::setCacheEnabled(bool enabled) {
  cache_enabled_ = enabled;
  if (enabled && !cacheImageView()->image()) {
    ShowLoadingView();
  } else {
    HideLoadingViewIfExists();
  }
}

platform::graphics::Color NAVMap::loadingBackgroundColor() {
  return loadingView()->background_color();
}

void NAVMap::setLoadingBackgroundColor(const Color& color) {
  loadingView()->SetBackgroundColor(color);
}

platform::graphics::Color NAVMap::loadingIndicatorColor() {
  return activityIndicatorView()->color();
}

void NAVMap::setLoadingIndicatorColor(const Color& color) {
  activityIndicatorView()->SetColor(color);
}

// ---- Region ----

void NAVMap::SetRegion(const CoordinateRegion& region, bool animated) {
  // An invalid centre drops the whole request, even when its span is usable.
  if (!platform::mapkit::IsValidCoordinate(region.center)) return;
  // Each delta is checked on its own against the current span; for example, a span of {0.5, 0}
  // becomes {0.5, the current longitude delta}.
  const CoordinateSpan& current = this->region().span;
  const CoordinateSpan span{
      UsableDelta(region.span.latitude_delta, current.latitude_delta, kMaxLatitudeDelta),
      UsableDelta(region.span.longitude_delta, current.longitude_delta, kMaxLongitudeDelta)};
  MapView::SetRegion({region.center, span}, animated);
}

void NAVMap::setInitialRegion(const CoordinateRegion& region) {
  // Only the first call counts, even when SetRegion then drops its region for an invalid centre.
  if (initial_region_set_) return;
  initial_region_set_ = true;
  SetRegion(region, false);
}

// ---- Loading view and snapshot cache ----

const std::shared_ptr<platform::ui::View>& NAVMap::loadingView() {
  // Made with the map's bounds at that moment and visible from the start; LayoutCoverViews keeps
  // its frame in step afterwards.
  if (!loading_view_) {
    loading_view_ = std::make_shared<View>(bounds());
    loading_view_->SetBackgroundColor(Color::White());
    AddSubview(loading_view_);
    loading_view_->SetHidden(false);
  }
  return loading_view_;
}

const std::shared_ptr<platform::ui::ActivityIndicatorView>& NAVMap::activityIndicatorView() {
  // Asking for the spinner also makes the loading view, so the spinner always has a parent to be
  // centred in.
  const std::shared_ptr<View>& loading = loadingView();
  if (!activity_indicator_view_) {
    activity_indicator_view_ = std::make_shared<platform::ui::ActivityIndicatorView>(
        platform::ui::ActivityIndicatorView::Style::kGray);
    activity_indicator_view_->SetCenter({loading->bounds().MidX(), loading->bounds().MidY()});
    activity_indicator_view_->SetColor(Color::FromRGBA(96 / 255.0, 96 / 255.0, 96 / 255.0, 1));
  }
  // On top of the loading view every time.
  loading->AddSubview(activity_indicator_view_);
  return activity_indicator_view_;
}

const std::shared_ptr<platform::ui::ImageView>& NAVMap::cacheImageView() {
  // Made hidden, so it covers nothing until a snapshot is set; centre content mode places the
  // image without scaling it.
  if (!cache_image_view_) {
    cache_image_view_ = std::make_shared<platform::ui::ImageView>();
    cache_image_view_->SetFrame(bounds());
    cache_image_view_->SetContentMode(platform::ui::ContentMode::kCenter);
    AddSubview(cache_image_view_);
    cache_image_view_->SetHidden(true);
  }
  return cache_image_view_;
}

void NAVMap::ShowLoadingView() {
  loadingView()->SetHidden(false);
  activityIndicatorView()->StartAnimating();
}

void NAVMap::HideLoadingViewIfExists() {
  // Only hides the view; the view and its spinner stay, and the spinner is not stopped.
  if (loading_view_) loading_view_->SetHidden(true);
}

void NAVMap::beginLoading() {
  // Shows the loading view in two cases: the first load with loading enabled, or the cache on with
  // no snapshot yet. Because of &&, cacheImageView is only made here when the cache is on.
  // Example: after the first load, with the cache off, a reload hides the view.
  if ((!has_shown_initial_loading_ && loading_enabled_) ||
      (cache_enabled_ && !cacheImageView()->image())) {
    ShowLoadingView();
  } else {
    HideLoadingViewIfExists();
  }
}

void NAVMap::finishLoading() {
  // The flag must be set before cacheViewIfNeeded, which returns early without it.
  has_shown_initial_loading_ = true;
  HideLoadingViewIfExists();
  cacheViewIfNeeded();
  tracking_->MakeCenteredVehicleMarkerIfNeeded();
}

void NAVMap::cacheViewIfNeeded() {
  // Before the first finishLoading this does nothing at all, not even the scroll and zoom updates.
  if (!has_shown_initial_loading_) return;
  if (cache_enabled_) {
    const std::shared_ptr<platform::ui::ImageView>& cache = cacheImageView();
    // The old snapshot is cleared and hidden first, so the live map shows until the new one is
    // drawn; LayoutSubviews calls this too, so each layout retakes the snapshot.
    cache->SetImage(nullptr);
    cache->SetHidden(true);
    // The block holds the map weakly, so a map destroyed during the delay is skipped rather than
    // kept alive.
    std::weak_ptr<NAVMap> weak = std::static_pointer_cast<NAVMap>(shared_from_this());
    platform::dispatch::DispatchQueue::Main()->AsyncAfter(kCacheDelay, [weak] {
      std::shared_ptr<NAVMap> map = weak.lock();
      // A cache turned off in the meantime takes no snapshot.
      if (!map || !map->cache_enabled_) return;
      const Size size = map->bounds().size;
      // The platform's views do not say whether they are opaque: the snapshot keeps its alpha.
      std::unique_ptr<platform::graphics::Context> context =
          platform::ui::BeginImageContext(size, /*opaque=*/false, /*scale=*/0);
      // Without a context, the cache view stays hidden and empty and the live map stays visible.
      if (!context) return;
      platform::ui::DrawViewHierarchy(*map, *context, {{0, 0}, size});
      // The image is set before the view is shown, so an empty image view never covers the map.
      map->cacheImageView()->SetImage(context->TakeImage());
      map->cacheImageView()->SetHidden(false);
    });
  } else if (cache_image_view_) {
    cache_image_view_->SetHidden(true);
    cache_image_view_->SetImage(nullptr);
  }
  // Runs after either branch, right away and not after the snapshot, so scrolling and zooming are
  // off while a snapshot is pending and the script's wishes return once the cache is off.
  updateScrollEnabled();
  updateZoomEnabled();
}

// ---- Layout ----

void NAVMap::LayoutSubviews() {
  // The cover views are resized before cacheViewIfNeeded, so the snapshot view matches the new
  // bounds; the legal label is moved after the platform has laid out its subviews.
  MapView::LayoutSubviews();
  LayoutCoverViews();
  correctLegalLabel();
  tracking_->LayoutCenteredVehicleMarker();
  cacheViewIfNeeded();
}

void NAVMap::LayoutCoverViews() {
  if (loading_view_) loading_view_->SetFrame(bounds());
  if (cache_image_view_) cache_image_view_->SetFrame(bounds());
  // The spinner is re-centred only when both views exist, keeping it at the loading view's centre
  // as the bounds change.
  if (activity_indicator_view_ && loading_view_) {
    activity_indicator_view_->SetCenter(
        {loading_view_->bounds().MidX(), loading_view_->bounds().MidY()});
  }
}

void NAVMap::correctLegalLabel() {
  if (!legal_label_) return;
  platform::graphics::Rect frame = legal_label_->frame();
  // An inset of 0 leaves that edge where the platform put it, so the label cannot be pinned at
  // exactly x = 0. Example: a bottom inset of 30 on a 600-point-high map puts the label's top at y
  // = 570, since its height is not subtracted.
  if (legal_label_insets_.left != 0) frame.origin.x = legal_label_insets_.left;
  if (legal_label_insets_.bottom != 0) {
    frame.origin.y = bounds().size.height - legal_label_insets_.bottom;
  }
  legal_label_->SetFrame(frame);
}
