#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "navmaps/nav_map_coordinate.h"
#include "navmaps/nav_map_tracking.h"
#include "platform/bridge/view_manager.h"
#include "platform/location/location.h"
#include "platform/mapkit/callout_view.h"
#include "platform/mapkit/map_view.h"
#include "platform/ui/activity_indicator_view.h"
#include "platform/ui/image_view.h"

class NAVMapMarker;

// The map component: the platform map made usable as a script component. It shows the script's
// child components (markers as annotations, polygons, polylines and circles as overlays),
// covers the map with a loading view or a snapshot of itself, places the legal label, forwards
// display options where the platform offers them, ignores unusable regions, reports touches
// outside its callout bubble, and owns the one callout bubble that its markers share. Its vehicle
// tracking is a part of its own (NAVMapTracking). Main queue only.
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
  std::shared_ptr<NAVMapMarker> callout_marker() const { return callout_marker_.lock(); }
  void set_callout_marker(const std::shared_ptr<NAVMapMarker>& marker) { callout_marker_ = marker; }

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

  // ---- Vehicle tracking ----
  NAVMapTracking& tracking() { return *tracking_; }
  const NAVMapTracking& tracking() const { return *tracking_; }

 private:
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
  std::unique_ptr<NAVMapTracking> tracking_;
};
