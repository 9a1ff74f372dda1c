#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/graphics/context.h"
#include "platform/mapkit/annotation.h"
#include "platform/mapkit/annotation_view.h"
#include "platform/mapkit/geometry.h"
#include "platform/mapkit/gesture.h"
#include "platform/mapkit/renderer.h"

namespace platform::mapkit {

class MapView;
namespace testing {
class MapViewAccess;
}  // namespace testing

enum class MapType {
  kStandard = 0,
  kSatellite = 1,
  kHybrid = 2,
};

// The display options that this platform's map view offers. Each is true on this platform; a
// test can take one away (ScopedMapCapabilities) to stand for a platform without it.
struct MapCapabilities {
  bool compass = true;
  bool scale = true;
  bool traffic = true;
};

// The capabilities of every map view while it lives; the previous ones come back after it.
// Main queue only.
class ScopedMapCapabilities {
 public:
  explicit ScopedMapCapabilities(const MapCapabilities& capabilities);
  ~ScopedMapCapabilities();
  ScopedMapCapabilities(const ScopedMapCapabilities&) = delete;
  ScopedMapCapabilities& operator=(const ScopedMapCapabilities&) = delete;

 private:
  MapCapabilities previous_;
};

// What the map view tells its delegate, on the main queue. Each method does nothing by default.
class MapViewDelegate {
 public:
  virtual ~MapViewDelegate() = default;
  // The region is about to change, and has changed (see MapView for when each comes).
  virtual void RegionWillChange(MapView& /*map*/, bool /*animated*/) {}
  virtual void RegionDidChange(MapView& /*map*/, bool /*animated*/) {}
  // Asked once for each annotation as it is added; none: the map shows its own view.
  virtual std::shared_ptr<AnnotationView> ViewForAnnotation(
      MapView& /*map*/, const std::shared_ptr<Annotation>& /*annotation*/) {
    return nullptr;
  }
  // Asked each time an overlay is added; none: the overlay is not drawn.
  virtual std::shared_ptr<OverlayRenderer> RendererForOverlay(
      MapView& /*map*/, const std::shared_ptr<Overlay>& /*overlay*/) {
    return nullptr;
  }
  // A new fix of the device's position while the map shows the user location.
  virtual void DidUpdateUserLocation(MapView& /*map*/, UserLocation& /*user_location*/) {}
  virtual void WillStartRenderingMap(MapView& /*map*/) {}
  virtual void DidFinishRenderingMap(MapView& /*map*/, bool /*fully_rendered*/) {}
  virtual void AnnotationViewDidChangeDragState(MapView& /*map*/, AnnotationView& /*view*/,
                                                DragState /*new_state*/, DragState /*old_state*/) {}
};

// The map view. It shows its region exactly as set, each axis scaled on its own (no fitting to
// the view's aspect), with its annotation views and its attribution label as subviews.
//
// Region changes reach the delegate as one will/did pair each:
// - an unanimated change sends will and did at once;
// - an animated change sends will at once and did after the animation (kAnimationSeconds);
// - a change made inside an animation block (ui::Animate) sends will at once and did right after
//   that animation's completion;
// - a change made while another is under way (a gesture, an animation, or from inside will or
//   did) sends no new pair: it joins the change under way.
// The region takes its new value at once in every case; did reports it.
//
// Rendering: the first layout with a drawable size, and the end of each region change, start a
// rendering pass on the main queue (will start, then did finish fully rendered on a later pass).
// Main queue only.
class MapView : public InteractiveView {
 public:
  // How long an animated change of the region takes.
  static constexpr double kAnimationSeconds = 0.3;
  // The region of a new map view: the whole world.
  static CoordinateRegion DefaultRegion();

  MapView();
  explicit MapView(const Rect& frame);
  ~MapView() override;
  std::string ClassName() const override { return "MKMapView"; }

  static const MapCapabilities& Capabilities();

  void SetDelegate(std::weak_ptr<MapViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<MapViewDelegate> delegate() const { return delegate_.lock(); }

  // ---- Camera ----
  const CoordinateRegion& region() const { return region_; }
  // A region that is not valid (IsValidRegion) is ignored.
  virtual void SetRegion(const CoordinateRegion& region, bool animated);
  // Keeps the span. An invalid coordinate is ignored.
  virtual void SetCenterCoordinate(const Coordinate& center, bool animated);
  MapRect visible_map_rect() const;
  void SetVisibleMapRect(const MapRect& rect, bool animated);
  // Shows `rect` inset by `padding` from the view's edges. A null rectangle changes nothing; a
  // side shorter than kMinimumFitSize is widened to it around its middle.
  void SetVisibleMapRect(const MapRect& rect, const EdgeInsets& padding, bool animated);
  // Moves the camera so that every given annotation shows, with a margin of a tenth of their
  // rectangle on each side (no edge padding); adds nothing. No annotations: nothing happens.
  void ShowAnnotations(const std::vector<std::shared_ptr<Annotation>>& annotations, bool animated);
  // The smallest side, in map points, of the rectangle a fit shows (about 150 m).
  static constexpr double kMinimumFitSize = 1000;
  // A change of the region is under way (between will and did).
  bool region_changing() const { return changing_ != Change::kNone; }

  // ---- Between the map and views ----
  // The point of `coordinate` in `view`'s bounds (nullptr or this map: the map's own).
  Point ConvertCoordinateToPoint(const Coordinate& coordinate, const ui::View* view) const;
  // The coordinate of `point` given in `view`'s bounds (nullptr or this map: the map's own).
  Coordinate ConvertPointToCoordinate(const Point& point, const ui::View* view) const;

  // ---- Annotations ----
  // In the order added; the user location among them while it is shown. Adding one that is
  // there already does nothing. Adding one places that view alone: the others stay where the
  // last PlaceAnnotationViews put them (layout passes, hit tests and region changes place all).
  std::vector<std::shared_ptr<Annotation>> annotations() const;
  void AddAnnotation(const std::shared_ptr<Annotation>& annotation);
  void AddAnnotations(const std::vector<std::shared_ptr<Annotation>>& annotations);
  void RemoveAnnotation(const std::shared_ptr<Annotation>& annotation);
  void RemoveAnnotations(const std::vector<std::shared_ptr<Annotation>>& annotations);
  // The view that shows `annotation` on this map, or none when it is not on it.
  std::shared_ptr<AnnotationView> ViewForAnnotation(const Annotation& annotation) const;

  // ---- The user location ----
  bool shows_user_location() const { return shows_user_location_; }
  virtual void SetShowsUserLocation(bool shows);
  // Every map has one, with or without a location.
  const std::shared_ptr<UserLocation>& user_location() const { return user_location_; }

  // ---- Overlays ----
  // In drawing order, the top one last.
  std::vector<std::shared_ptr<Overlay>> overlays() const;
  // Adds on top (an overlay already there moves on top) and asks the delegate for a renderer.
  void AddOverlay(const std::shared_ptr<Overlay>& overlay);
  void RemoveOverlay(const std::shared_ptr<Overlay>& overlay);
  // The renderer the delegate gave when the overlay was last added; none when it gave none or
  // the overlay is not on the map.
  std::shared_ptr<OverlayRenderer> RendererForOverlay(const Overlay& overlay) const;

  // ---- Options ----
  MapType map_type() const { return map_type_; }
  void SetMapType(MapType type);
  // Without the capability the setter does nothing and the getter answers false.
  bool shows_compass() const { return Capabilities().compass && shows_compass_; }
  void SetShowsCompass(bool shows);
  bool shows_scale() const { return Capabilities().scale && shows_scale_; }
  void SetShowsScale(bool shows);
  bool shows_traffic() const { return Capabilities().traffic && shows_traffic_; }
  void SetShowsTraffic(bool shows);
  bool shows_points_of_interest() const { return shows_points_of_interest_; }
  void SetShowsPointsOfInterest(bool shows) { shows_points_of_interest_ = shows; }
  bool shows_buildings() const { return shows_buildings_; }
  void SetShowsBuildings(bool shows) { shows_buildings_ = shows; }
  bool scroll_enabled() const { return scroll_enabled_; }
  void SetScrollEnabled(bool enabled) { scroll_enabled_ = enabled; }
  bool zoom_enabled() const { return zoom_enabled_; }
  void SetZoomEnabled(bool enabled) { zoom_enabled_ = enabled; }
  void SetRotateEnabled(bool enabled) { rotate_enabled_ = enabled; }
  void SetPitchEnabled(bool enabled) { pitch_enabled_ = enabled; }
  // The view's layout margins (stored; the map does not use them).
  void SetLayoutMargins(const EdgeInsets& margins) { layout_margins_ = margins; }

  // ---- Touches ----
  // Asked by the map's own recognizers (its scrolling) for each touch; true here.
  virtual bool ShouldReceiveTouch(GestureRecognizer& recognizer, const Touch& touch);
  // Places the annotation views at their annotations first.
  std::shared_ptr<ui::View> HitTest(const Point& point) override;

  // ---- Layout and drawing ----
  // Places the attribution label (bottom left, 8 points in) and the annotation views, and
  // starts the first rendering pass.
  void LayoutSubviews() override;
  // The base map: a plain colour with a line at every whole degree of latitude and longitude.
  void DrawContent(graphics::Context& context) const override;
  // Places each annotation view at its annotation's point (moved by its centre offset), but for
  // views being dragged.
  void PlaceAnnotationViews();

 private:
  // The test hooks of mapkit_testing (testing/map_view_testing.h) reach the rendering switch and
  // the user's region changes.
  friend class testing::MapViewAccess;

  enum class Change { kNone, kImmediate, kAnimated, kInAnimationBlock, kGesture };
  struct AnnotationEntry {
    std::shared_ptr<Annotation> annotation;
    std::shared_ptr<AnnotationView> view;
  };
  struct OverlayEntry {
    std::shared_ptr<Overlay> overlay;
    std::shared_ptr<OverlayRenderer> renderer;
  };

  void Init();
  void ApplyRegion(const CoordinateRegion& region, bool animated);
  void SendWill(bool animated);
  void SendDid(bool animated);
  void ScheduleRendering();
  // A region change by the user's fingers (the map's scrolling): will at the start, the region
  // moves with each update, did at the end.
  void BeginUserRegionChange();
  void UpdateUserRegion(const CoordinateRegion& region);
  void EndUserRegionChange();
  void AddAnnotationEntry(const std::shared_ptr<Annotation>& annotation);
  void RemoveAnnotationEntry(const Annotation& annotation);
  // Places one entry's view as PlaceAnnotationViews does.
  void PlaceAnnotationView(const AnnotationEntry& entry);
  void OnScrollPan(GestureRecognizer& recognizer);
  std::weak_ptr<MapView> WeakThis();
  std::shared_ptr<AnnotationView> DefaultViewFor(const std::shared_ptr<Annotation>& annotation);

  std::weak_ptr<MapViewDelegate> delegate_;
  CoordinateRegion region_;
  Change changing_ = Change::kNone;
  int in_callback_ = 0;
  std::list<AnnotationEntry> annotations_;  // in the order added
  // Each annotation's entry, and how many entries each view shows (one view may show several
  // annotations: the delegate gives the same view for them).
  std::unordered_map<const Annotation*, std::list<AnnotationEntry>::iterator> entry_of_;
  std::unordered_map<const AnnotationView*, size_t> view_uses_;
  bool shows_user_location_ = false;
  std::shared_ptr<UserLocation> user_location_;
  std::vector<OverlayEntry> overlays_;
  std::shared_ptr<ui::View> attribution_label_;
  MapType map_type_ = MapType::kStandard;
  bool shows_compass_ = true;
  bool shows_scale_ = false;
  bool shows_traffic_ = false;
  bool shows_points_of_interest_ = true;
  bool shows_buildings_ = true;
  bool scroll_enabled_ = true;
  bool zoom_enabled_ = true;
  bool rotate_enabled_ = true;
  bool pitch_enabled_ = true;
  EdgeInsets layout_margins_;
  bool automatic_rendering_ = true;  // false only in tests (testing::SetAutomaticRendering)
  bool rendered_once_ = false;
  bool rendering_scheduled_ = false;
  bool user_change_sent_will_ = false;
  bool scrolling_ = false;
  CoordinateRegion scroll_start_region_;
};

// The platform map's attribution ("Legal") label, a subview of every map view.
class AttributionLabel : public ui::View {
 public:
  AttributionLabel();
  std::string ClassName() const override { return "MKAttributionLabel"; }
};

}  // namespace platform::mapkit
