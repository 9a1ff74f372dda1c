#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "navmaps/nav_map_coordinate.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/timer.h"
#include "platform/mapkit/annotation.h"
#include "platform/mapkit/annotation_view.h"
#include "platform/mapkit/geometry.h"
#include "platform/ui/image_view.h"

class NAVMap;
class NAVMapMarker;

// What the map follows.
enum class TrackingType : int32_t {
  kNone = 0,
  kVehicle = 1,
  kDevice = 2,  // the phone
  kBoth = 3,
};

// The vehicle tracking of one map, and every piece of its state: the mode, the phone position the
// script gave, the vehicle's samples played as linear animations (and those waiting for their
// turn), the vehicle marker's view and its copy fixed at the centre of the map, and the
// observation of a region change under way. The map holds one and asks it; the map's manager tells
// it when a region change begins and ends. Main queue only.
class NAVMapTracking {
 public:
  using Annotations = std::vector<std::shared_ptr<platform::mapkit::Annotation>>;
  using Coordinate = platform::mapkit::Coordinate;
  using CoordinateSpan = platform::mapkit::CoordinateSpan;
  using Point = platform::graphics::Point;

  // The notification heard when the status bar is about to change its frame, and the key of the
  // new frame ({"x", "y", "width", "height"}) in its user information.
  static const char* const kStatusBarFrameWillChangeNotification;
  static const char* const kStatusBarFrameUserInfoKey;
  // How often the region is reported while it changes, seconds.
  static constexpr double kRegionObservationSeconds = 0.1;

  // The tracking of `map`, which holds it: made once the map has its shared owner.
  explicit NAVMapTracking(NAVMap& map);
  ~NAVMapTracking();
  NAVMapTracking(const NAVMapTracking&) = delete;
  NAVMapTracking& operator=(const NAVMapTracking&) = delete;

  // ---- Modes and samples ----
  // Switches the mode; the same mode again does nothing unless `force`, which applies it again,
  // camera move and all.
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
  CoordinateSpan spanForTrackingType(TrackingType type) const;
  void fitAnnotationsWithUserLocation(const Annotations& annotations, bool animated);
  void fitAnnotations(const Annotations& annotations, bool animated);
  // The platform has a fix of the phone, at a latitude and longitude other than exactly 0.
  bool userLocationIsValid() const;

  // ---- What the map and its manager tell it ----
  // The view the map shows for a "vehicle" marker: every one shows through the map's one
  // tracking marker, which stands at the vehicle's annotation. A vehicle marker without an image
  // shows as a pin: it follows the vehicle but is not turned or copied to the centre.
  std::shared_ptr<platform::mapkit::AnnotationView> ViewForVehicleMarker(
      const std::shared_ptr<NAVMapMarker>& marker);
  // A region change begins: `tick` runs every kRegionObservationSeconds until it ends. A change
  // that begins before the last one ended replaces its observation.
  void RegionWillChange(std::function<void()> tick);
  // The region change ends: the observation stops, `report` runs, and then the tracking's part
  // of the end (the markers swap after an animation in vehicle mode, the map re-centres when it
  // was asked to, and in mode none the span becomes the follow span).
  void RegionDidChange(const std::function<void()>& report);
  // The end of the map's `finishLoading`: the centred copy of the vehicle marker, once the
  // tracking marker's image is there.
  void MakeCenteredVehicleMarkerIfNeeded();
  // After the map's layout: the centred marker goes back below the centre.
  void LayoutCenteredVehicleMarker();

  // ---- State ----
  TrackingType trackingType() const { return tracking_type_; }
  const CoordinateSpan& singleTrackingTypeZoomLevel() const {
    return single_tracking_type_zoom_level_;
  }
  const Coordinate& phoneLocation() const { return phone_location_; }
  const std::shared_ptr<platform::mapkit::PointAnnotation>& vehicleAnnotation() const {
    return vehicle_annotation_;
  }
  const std::shared_ptr<NAVMapMarker>& trackingVehicleMarker() const {
    return tracking_vehicle_marker_;
  }
  const std::shared_ptr<NAVMapMarker>& centeredVehicleMarker() const {
    return centered_vehicle_marker_;
  }
  const Point& originalCenteredVehicleMarkerCenterPoint() const {
    return original_centered_vehicle_marker_center_point_;
  }
  const std::optional<LocationInfo>& currentData() const { return current_data_; }
  bool isAnimatingMarkers() const { return is_animating_markers_; }
  bool shouldRecenterMap() const { return should_recenter_map_; }
  // Exists while a region change is under way.
  const std::shared_ptr<platform::dispatch::Timer>& regionChangeObserveTimer() const {
    return region_change_observe_timer_;
  }

 private:
  static void StopObservingOnMainQueue(const std::weak_ptr<platform::ui::View>& view,
                                       platform::ui::ObservationToken token);
  Point CenteredVehicleMarkerPlace() const;
  double AppliedHeading() const;
  void ApplyAnimationStep(const LocationInfo& sample);
  void WaitForTrackingImage();
  void StopWaitingForTrackingImage();
  void ObserveTrackingImage(const std::shared_ptr<platform::ui::ImageView>& image_view);
  void StopObservingTrackingImage();
  void StopRegionObservation();

  // The map that holds this tracking, and the same map for blocks that run later.
  NAVMap& map_;
  const std::weak_ptr<NAVMap> weak_map_;

  TrackingType tracking_type_ = TrackingType::kNone;
  CoordinateSpan single_tracking_type_zoom_level_{0.01, 0.007};
  Coordinate phone_location_ = platform::mapkit::kInvalidCoordinate;
  std::shared_ptr<platform::mapkit::PointAnnotation> vehicle_annotation_;
  std::shared_ptr<NAVMapMarker> tracking_vehicle_marker_;
  std::shared_ptr<NAVMapMarker> centered_vehicle_marker_;
  Point original_centered_vehicle_marker_center_point_;
  bool has_changed_status_bar_height_ = false;
  std::optional<LocationInfo> current_data_;
  std::deque<LocationInfo> vehicle_location_buffer_;
  Coordinate vehicle_location_last_animation_ = platform::mapkit::kInvalidCoordinate;
  double time_last_animation_ = 0;
  bool is_animating_markers_ = false;
  bool should_recenter_map_ = false;
  std::shared_ptr<platform::dispatch::Timer> region_change_observe_timer_;
  // The heading last given to the tracking marker's image (the centred marker takes it).
  std::optional<double> last_applied_heading_;
  // The status bar: its last height, and how far the centred marker is moved while shifted.
  std::optional<double> last_status_bar_height_;
  double status_bar_shift_ = 0;
  platform::dispatch::NotificationCenter::Token status_bar_observer_ = 0;
  // The image view whose "image" the centred marker mirrors, and the observation.
  std::weak_ptr<platform::ui::ImageView> observed_image_view_;
  platform::ui::ObservationToken image_observation_ = 0;
  // Waiting for the tracking marker's image: the view observed and the key.
  struct ImageWait {
    std::weak_ptr<platform::ui::View> view;
    std::string key;
    platform::ui::ObservationToken token = 0;
  };
  ImageWait image_wait_;
};
