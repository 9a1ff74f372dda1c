#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "navmaps/nav_map_coordinate.h"
#include "platform/bridge/view_manager.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/timer.h"
#include "platform/location/location.h"
#include "platform/mapkit/callout_view.h"
#include "platform/mapkit/map_view.h"
#include "platform/ui/activity_indicator_view.h"
#include "platform/ui/image_view.h"

class NAVMapMarker;

// What the map follows: 0 nothing, 1 the vehicle, 2 the phone ("device"), 3 both.
using TrackingType = int32_t;

// The map component: the platform map made usable as a script component. It shows the script's
// child components (markers as annotations, polygons, polylines and circles as overlays),
// covers the map with a loading view or a snapshot of itself, places the legal label, forwards
// display options where the platform offers them, ignores unusable regions, reports touches
// outside its callout bubble, and owns the one callout bubble that its markers share.
// Main queue only.
class NAVMap : public platform::mapkit::MapView, public platform::mapkit::CalloutViewDelegate {
 public:
  using Color = platform::graphics::Color;
  using Coordinate = platform::mapkit::Coordinate;
  using CoordinateRegion = platform::mapkit::CoordinateRegion;
  using EdgeInsets = platform::ui::EdgeInsets;
  using EventBlock = platform::bridge::EventBlock;
  using Point = platform::graphics::Point;
  using Size = platform::graphics::Size;
  using View = platform::ui::View;

  // `init`: a new map with its callout bubble.
  static std::shared_ptr<NAVMap> Create();
  // Use Create; public for std::make_shared.
  NAVMap();
  ~NAVMap() override;  // `dealloc`

  // ---- Children (the framework's hooks) ----
  // A marker is added to the map as an annotation; a polygon, polyline or
  // circle gets this map as its `map` and is added as an overlay; any other child is only
  // listed. An index past the end places the child at the end (and is logged).
  void InsertScriptSubview(const std::shared_ptr<View>& child, size_t index) override;
  // Takes a marker off the map as an annotation, a shape as an overlay (its `map` stays).
  void RemoveScriptSubview(const std::shared_ptr<View>& child) override;
  std::vector<std::shared_ptr<View>> ScriptSubviews() const override { return children_; }

  // ---- Touches and the callout ----
  // The callout bubble first; outside it, `onMapTouched` hears of the touch (every time).
  std::shared_ptr<View> HitTest(const Point& point) override;
  // NO for a touch on the callout bubble; the map's own recognizers ask.
  bool ShouldReceiveTouch(platform::mapkit::GestureRecognizer& recognizer,
                          const platform::mapkit::Touch& touch) override;
  // `calloutView:delayForRepositionWithSize:`: moves the centre by the offset, animated, and
  // answers one third of a second.
  double DelayForRepositionWithSize(platform::mapkit::CalloutView& callout,
                                    const Size& offset) override;
  const std::shared_ptr<platform::mapkit::CalloutView>& calloutView() const {
    return callout_view_;
  }
  // The marker whose callout the bubble shows (set and cleared by the markers).
  std::shared_ptr<NAVMapMarker> calloutMarker() const { return callout_marker_.lock(); }
  void setCalloutMarker(const std::shared_ptr<NAVMapMarker>& marker) { callout_marker_ = marker; }

  // ---- Display options ----
  // Acts only on a change; the first time the user location is shown, a location manager asks
  // for when-in-use permission.
  void SetShowsUserLocation(bool shows) override;
  void setFollowsUserLocation(bool follows) { follow_user_location_ = follows; }
  // Turns the first pan recognizer among the map's gesture recognizers on or off.
  void setHandlePanDrag(bool handle);
  // Reach the platform only where it offers them; the getters answer NO where it does not.
  void setShowsCompass(bool shows);
  void setShowsScale(bool shows);
  void setShowsTraffic(bool shows);
  bool showsCompass() const { return shows_compass(); }
  bool showsScale() const { return shows_scale(); }
  bool showsTraffic() const { return shows_traffic(); }
  // The script's wish, applied unless the cache is on (which keeps scrolling and zooming off).
  void setScrollEnabled(bool enabled);
  void setZoomEnabled(bool enabled);
  void updateScrollEnabled();
  void updateZoomEnabled();
  const std::optional<bool>& shouldScrollEnabled() const { return should_scroll_enabled_; }
  const std::optional<bool>& shouldZoomEnabled() const { return should_zoom_enabled_; }
  bool cacheEnabled() const { return cache_enabled_; }
  void setCacheEnabled(bool enabled);
  bool loadingEnabled() const { return loading_enabled_; }
  void setLoadingEnabled(bool enabled);
  // The loading view's background and the spinner's colour (making them on first use).
  Color loadingBackgroundColor();
  void setLoadingBackgroundColor(const Color& color);
  Color loadingIndicatorColor();
  void setLoadingIndicatorColor(const Color& color);

  // ---- Region ----
  // Ignores a region whose centre is no coordinate. A delta that is 0, negative, not finite or
  // beyond the whole earth (180° of latitude, 360° of longitude) keeps the current one.
  void SetRegion(const CoordinateRegion& region, bool animated) override;
  // Only the first initial region is applied, without animation.
  void setInitialRegion(const CoordinateRegion& region);

  // ---- Loading view and snapshot cache ----
  void beginLoading();
  void finishLoading();
  void cacheViewIfNeeded();
  // Made on first use.
  const std::shared_ptr<View>& loadingView();
  const std::shared_ptr<platform::ui::ActivityIndicatorView>& activityIndicatorView();
  const std::shared_ptr<platform::ui::ImageView>& cacheImageView();
  bool hasStartedRendering() const { return has_started_rendering_; }
  void setHasStartedRendering(bool started) { has_started_rendering_ = started; }
  bool hasShownInitialLoading() const { return has_shown_initial_loading_; }
  void setHasShownInitialLoading(bool shown) { has_shown_initial_loading_ = shown; }

  // ---- Layout ----
  // The platform's layout, then the legal label, then the cache.
  void LayoutSubviews() override;
  // Places the legal label by the left and bottom insets that are not 0.
  void correctLegalLabel();
  const EdgeInsets& legalLabelInsets() const { return legal_label_insets_; }
  void setLegalLabelInsets(const EdgeInsets& insets) { legal_label_insets_ = insets; }
  const EdgeInsets& mapPadding() const { return map_padding_; }
  void setMapPadding(const EdgeInsets& padding) { map_padding_ = padding; }

  // ---- Plain fields ----
  double minDelta() const { return min_delta_; }
  void setMinDelta(double delta) { min_delta_ = delta; }
  double maxDelta() const { return max_delta_; }
  void setMaxDelta(double delta) { max_delta_ = delta; }
  bool ignoreRegionChanges() const { return ignore_region_changes_; }
  void setIgnoreRegionChanges(bool ignore) { ignore_region_changes_ = ignore; }
  bool followUserLocation() const { return follow_user_location_; }
  void setFollowUserLocation(bool follow) { follow_user_location_ = follow; }
  const std::shared_ptr<platform::dispatch::Timer>& regionChangeObserveTimer() const {
    return region_change_observe_timer_;
  }
  void setRegionChangeObserveTimer(std::shared_ptr<platform::dispatch::Timer> timer) {
    region_change_observe_timer_ = std::move(timer);
  }

  // ---- Events to the script (empty while the script does not listen) ----
  EventBlock onChange;
  EventBlock onPress;
  EventBlock onMapTouched;
  EventBlock onPanDrag;
  EventBlock onLongPress;
  EventBlock onMarkerPress;
  EventBlock onMarkerSelect;
  EventBlock onMarkerDeselect;
  EventBlock onMarkerDragStart;
  EventBlock onMarkerDrag;
  EventBlock onMarkerDragEnd;
  EventBlock onCalloutPress;

  // ---- Vehicle tracking (nav_map_tracking.cc) ----
  // The notification the map hears when the status bar is about to change its frame, and the
  // key of the new frame ({"x", "y", "width", "height"}) in its user information.
  static const char* const kStatusBarFrameWillChangeNotification;
  static const char* const kStatusBarFrameUserInfoKey;

  // Switches the mode (0 none, 1 vehicle, 2 device, 3 both); the same mode again does nothing
  // unless `force`, which applies it again, camera move and all.
  void changeTrackingType(TrackingType type, bool force);
  // The script's phone position: taken once, and only while the platform has no fix of its own.
  void setPhoneLocation(const Coordinate& coordinate);
  // The annotation view of the "vehicle" marker, or none.
  void setTrackingVehicleMarker(const std::shared_ptr<NAVMapMarker>& marker);
  // A vehicle or phone sample; none replays `currentData`.
  void updateData(std::optional<LocationInfo> sample);
  // One step of the vehicle's animation towards `sample`.
  void doAnimationWithData(const LocationInfo& sample);
  // Schedules the oldest waiting sample.
  void removeVitalsData();
  void appWillChangeStatusBarFrame(const platform::dispatch::Notification& notification);
  platform::mapkit::CoordinateSpan spanForTrackingType(TrackingType type) const;
  void fitAnnotationsWithUserLocation(
      const std::vector<std::shared_ptr<platform::mapkit::Annotation>>& annotations, bool animated);
  void fitAnnotations(const std::vector<std::shared_ptr<platform::mapkit::Annotation>>& annotations,
                      bool animated);
  // The platform has a fix of the phone, at a latitude and longitude other than exactly 0.
  bool userLocationIsValid() const;

  TrackingType trackingType() const { return trackingType_; }
  void setTrackingType(TrackingType type) { trackingType_ = type; }
  const platform::mapkit::CoordinateSpan& singleTrackingTypeZoomLevel() const {
    return singleTrackingTypeZoomLevel_;
  }
  void setSingleTrackingTypeZoomLevel(const platform::mapkit::CoordinateSpan& span) {
    singleTrackingTypeZoomLevel_ = span;
  }
  const Coordinate& phoneLocation() const { return phoneLocation_; }
  const std::shared_ptr<platform::mapkit::PointAnnotation>& vehicleAnnotation() const {
    return vehicleAnnotation_;
  }
  void setVehicleAnnotation(std::shared_ptr<platform::mapkit::PointAnnotation> annotation) {
    vehicleAnnotation_ = std::move(annotation);
  }
  const std::shared_ptr<NAVMapMarker>& trackingVehicleMarker() const {
    return trackingVehicleMarker_;
  }
  const std::shared_ptr<NAVMapMarker>& centeredVehicleMarker() const {
    return centeredVehicleMarker_;
  }
  const Point& originalCenteredVehicleMarkerCenterPoint() const {
    return originalCenteredVehicleMarkerCenterPoint_;
  }
  bool hasChangedStatusBarHeight() const { return hasChangedStatusBarHeight_; }
  const std::optional<LocationInfo>& currentData() const { return currentData_; }
  void setCurrentData(const std::optional<LocationInfo>& data) { currentData_ = data; }
  const Coordinate& vehicleLocationLastAnimation() const { return vehicleLocationLastAnimation_; }
  bool isAnimatingMarkers() const { return isAnimatingMarkers_; }
  void setIsAnimatingMarkers(bool animating) { isAnimatingMarkers_ = animating; }
  bool shouldRecenterMap() const { return shouldRecenterMap_; }
  void setShouldRecenterMap(bool recenter) { shouldRecenterMap_ = recenter; }

 private:
  // ---- Vehicle tracking (nav_map_tracking.cc) ----
  void initTracking();
  void teardownTracking();
  std::weak_ptr<NAVMap> weakMap();
  static void StopObservingOnMainQueue(const std::weak_ptr<platform::ui::View>& view,
                                       platform::ui::ObservationToken token);
  // The end of `finishLoading`: the centred copy of the vehicle marker, once the tracking
  // marker's image is there.
  void makeCenteredVehicleMarkerIfNeeded();
  // Puts the centred marker back below the centre after a layout.
  void layoutCenteredVehicleMarker();
  Point centeredVehicleMarkerPlace() const;
  double appliedHeading() const;
  void applyAnimationStep(const LocationInfo& sample);
  void waitForTrackingImage();
  void stopWaitingForTrackingImage();
  void observeTrackingImage(const std::shared_ptr<platform::ui::ImageView>& image_view);
  void stopObservingTrackingImage();

  TrackingType trackingType_ = 0;
  platform::mapkit::CoordinateSpan singleTrackingTypeZoomLevel_{0.01, 0.007};
  Coordinate phoneLocation_ = platform::mapkit::kInvalidCoordinate;
  std::shared_ptr<platform::mapkit::PointAnnotation> vehicleAnnotation_;
  std::shared_ptr<NAVMapMarker> trackingVehicleMarker_;
  std::shared_ptr<NAVMapMarker> centeredVehicleMarker_;
  Point originalCenteredVehicleMarkerCenterPoint_;
  bool hasChangedStatusBarHeight_ = false;
  std::optional<LocationInfo> currentData_;
  std::deque<LocationInfo> vehicleLocationBuffer_;
  Coordinate vehicleLocationLastAnimation_ = platform::mapkit::kInvalidCoordinate;
  double timeLastAnimation_ = 0;
  bool isAnimatingMarkers_ = false;
  bool shouldRecenterMap_ = false;
  // The heading last given to the tracking marker's image (the centred marker takes it).
  std::optional<double> lastAppliedHeading_;
  // The status bar: its last height, and how far the centred marker is moved while shifted.
  std::optional<double> lastStatusBarHeight_;
  double statusBarShift_ = 0;
  platform::dispatch::NotificationCenter::Token statusBarObserver_ = 0;
  // The image view whose "image" the centred marker mirrors, and the observation.
  std::weak_ptr<platform::ui::ImageView> observedImageView_;
  platform::ui::ObservationToken imageObservation_ = 0;
  // Waiting for the tracking marker's image: the view observed and the key.
  struct ImageWait {
    std::weak_ptr<platform::ui::View> view;
    std::string key;
    platform::ui::ObservationToken token = 0;
  };
  ImageWait imageWait_;

  void Init();
  // The loading and cache views follow the map's bounds (the platform's flexible width and
  // height), the spinner the loading view's centre.
  void LayoutCoverViews();
  void ShowLoadingView();
  void HideLoadingViewIfExists();

  std::vector<std::shared_ptr<View>> children_;
  std::shared_ptr<platform::mapkit::CalloutView> callout_view_;
  std::weak_ptr<NAVMapMarker> callout_marker_;
  std::shared_ptr<View> legal_label_;
  std::shared_ptr<platform::location::LocationManager> location_manager_;
  std::shared_ptr<View> loading_view_;
  std::shared_ptr<platform::ui::ActivityIndicatorView> activity_indicator_view_;
  std::shared_ptr<platform::ui::ImageView> cache_image_view_;
  bool cache_enabled_ = false;
  bool loading_enabled_ = false;
  bool has_started_rendering_ = false;
  bool has_shown_initial_loading_ = false;
  std::optional<bool> should_scroll_enabled_;
  std::optional<bool> should_zoom_enabled_;
  EdgeInsets legal_label_insets_;
  EdgeInsets map_padding_;
  double min_delta_ = 0;
  double max_delta_ = 0;
  bool ignore_region_changes_ = false;
  bool follow_user_location_ = false;
  bool initial_region_set_ = false;
  std::shared_ptr<platform::dispatch::Timer> region_change_observe_timer_;
};
