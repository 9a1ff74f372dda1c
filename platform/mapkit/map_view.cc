/*
 * Implements the map view: the region it shows with the delegate's will/did-change calls around
 * each change, annotation views kept at their coordinates, overlays with delegate renderers,
 * scrolling through an internal pan recognizer, and rendering notifications. changing_ and
 * in_callback_ are shared by every path that moves the region, so a change started while another
 * is under way, or from inside a delegate call, only updates region_ and sends no second will/did
 * pair. Each path that sets region_ then places the annotation views, and SendDid schedules a
 * rendering pass whose two delegate calls come on later main-queue turns.
 */
#include "platform/mapkit/map_view.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/mapkit/snapshotter.h"
#include "platform/ui/animation.h"
#include "platform/ui/main_queue.h"

namespace platform::mapkit {
namespace {

// Allocated once and never deleted, so it stays usable during static destruction;
// ScopedMapCapabilities overwrites it in place.
MapCapabilities& CurrentCapabilities() {
  static auto* capabilities = new MapCapabilities();
  return *capabilities;
}

constexpr double kAttributionInset = 8;
constexpr Size kAttributionSize{36, 12};

// A rectangle at least `minimum` map points on each side, widened around its middle.
MapRect AtLeast(MapRect rect, double minimum) {
  if (rect.size.width < minimum) {
    rect.origin.x = rect.MidX() - minimum / 2;
    rect.size.width = minimum;
  }
  if (rect.size.height < minimum) {
    rect.origin.y = rect.MidY() - minimum / 2;
    rect.size.height = minimum;
  }
  return rect;
}

}  // namespace

// Saves the current set and overwrites it; the destructor copies the saved set back, so nested
// scopes restore correctly only when they end in reverse order.
ScopedMapCapabilities::ScopedMapCapabilities(const MapCapabilities& capabilities)
    : previous_(CurrentCapabilities()) {
  CurrentCapabilities() = capabilities;
}

ScopedMapCapabilities::~ScopedMapCapabilities() { CurrentCapabilities() = previous_; }

AttributionLabel::AttributionLabel() : ui::View(Rect{{0, 0}, kAttributionSize}) {
  // A label: touches on it go to the map beneath.
  SetUserInteractionEnabled(false);
}

CoordinateRegion MapView::DefaultRegion() { return {{0, 0}, {170, 360}}; }

MapView::MapView() { Init(); }

MapView::MapView(const Rect& frame) : InteractiveView(frame) { Init(); }

MapView::~MapView() = default;

void MapView::Init() {
  region_ = DefaultRegion();
  user_location_ = std::make_shared<UserLocation>();
  attribution_label_ = std::make_shared<AttributionLabel>();
  AddSubview(attribution_label_);
  // The scroll pan is internal: it is not in gesture_recognizers(), sees each touch after those,
  // and calls OnScrollPan at each step.
  auto scroll = std::make_shared<PanGestureRecognizer>(
      [this](GestureRecognizer& recognizer) { OnScrollPan(recognizer); });
  scroll->set_cancels_touches_in_view(false);
  // Each touch that begins asks the virtual ShouldReceiveTouch, so a subclass can keep a touch
  // from scrolling the map.
  scroll->set_should_receive_touch([this](GestureRecognizer& recognizer, const Touch& touch) {
    return ShouldReceiveTouch(recognizer, touch);
  });
  AddInternalGestureRecognizer(std::move(scroll));
}

const MapCapabilities& MapView::Capabilities() { return CurrentCapabilities(); }

// Delayed blocks hold this weak pointer and do nothing once the map is gone; shared_from_this
// needs the map to be owned by a shared_ptr.
std::weak_ptr<MapView> MapView::WeakThis() {
  return std::static_pointer_cast<MapView>(shared_from_this());
}

// ---- Camera ----

void MapView::SetRegion(const CoordinateRegion& region, bool animated) {
  ui::CheckMainQueue("MapView::SetRegion");
  // An invalid region is dropped with no delegate call.
  if (!IsValidRegion(region)) return;
  ApplyRegion(region, animated);
}

void MapView::SetCenterCoordinate(const Coordinate& center, bool animated) {
  if (!IsValidCoordinate(center)) return;
  SetRegion({center, region_.span}, animated);
}

void MapView::ApplyRegion(const CoordinateRegion& region, bool animated) {
  // A change already under way (animated, in an animation block or from a gesture) or a call from
  // inside a delegate callback only moves region_ and the views; the pending did call covers it
  // and no nested will/did pair is sent.
  if (changing_ != Change::kNone || in_callback_ > 0) {
    region_ = region;  // joins the change under way
    PlaceAnnotationViews();
    return;
  }
  // Inside an animation block, did waits until that animation completes, and changing_ stays set
  // until then so further changes join this one.
  if (ui::IsInsideAnimation()) {
    changing_ = Change::kInAnimationBlock;
    SendWill(true);
    region_ = region;
    PlaceAnnotationViews();
    ui::AfterCurrentAnimation([weak = WeakThis()] {
      auto self = weak.lock();
      if (!self) return;
      self->changing_ = Change::kNone;
      self->SendDid(true);
    });
    return;
  }
  if (animated) {
    changing_ = Change::kAnimated;
    SendWill(true);
    region_ = region;
    PlaceAnnotationViews();
    // region_ already holds the target, so reads before did, which comes kAnimationSeconds later,
    // see the end region.
    dispatch::DispatchQueue::Main()->AsyncAfter(dispatch::DurationFromSeconds(kAnimationSeconds),
                                                [weak = WeakThis()] {
                                                  auto self = weak.lock();
                                                  if (!self) return;
                                                  self->changing_ = Change::kNone;
                                                  self->SendDid(true);
                                                });
    return;
  }
  // Immediate change: will and did come within this call, and changing_ is set only between them.
  changing_ = Change::kImmediate;
  SendWill(false);
  region_ = region;
  PlaceAnnotationViews();
  changing_ = Change::kNone;
  SendDid(false);
}

void MapView::SendWill(bool animated) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  // Counts running delegate calls so ApplyRegion and BeginUserRegionChange can tell they were
  // called from inside one.
  ++in_callback_;
  delegate->RegionWillChange(*this, animated);
  --in_callback_;
}

void MapView::SendDid(bool animated) {
  if (auto delegate = delegate_.lock()) {
    ++in_callback_;
    delegate->RegionDidChange(*this, animated);
    --in_callback_;
  }
  // Rendering is scheduled after every did, with or without a delegate.
  ScheduleRendering();
}

MapRect MapView::visible_map_rect() const { return MapRectForCoordinateRegion(region_); }

void MapView::SetVisibleMapRect(const MapRect& rect, bool animated) {
  SetVisibleMapRect(rect, EdgeInsets{}, animated);
}

void MapView::SetVisibleMapRect(const MapRect& rect, const EdgeInsets& padding, bool animated) {
  // A null rect or one with an infinite size leaves the region unchanged.
  if (MapRectIsNull(rect) || !std::isfinite(rect.size.width) || !std::isfinite(rect.size.height)) {
    return;
  }
  // Widened to at least kMinimumFitSize first, so a zero-size rect around one point still gives a
  // showable region.
  MapRect shown = MapRectWithEdgePadding(AtLeast(rect, kMinimumFitSize), padding, bounds().size);
  CoordinateRegion region = CoordinateRegionForMapRect(shown);
  // Spans are capped at the whole world's 180 by 360 degrees.
  region.span.latitude_delta = std::min(region.span.latitude_delta, 180.0);
  region.span.longitude_delta = std::min(region.span.longitude_delta, 360.0);
  SetRegion(region, animated);
}

void MapView::ShowAnnotations(const std::vector<std::shared_ptr<Annotation>>& annotations,
                              bool animated) {
  // Grows from MapRectNull by a zero-size rect at each annotation's map point; null annotations
  // and invalid coordinates are skipped, and if none is left the region stays.
  MapRect rect = MapRectNull();
  for (const auto& annotation : annotations) {
    if (!annotation || !IsValidCoordinate(annotation->coordinate())) continue;
    rect = MapRectUnion(rect, {MapPointForCoordinate(annotation->coordinate()), {0, 0}});
  }
  if (MapRectIsNull(rect)) return;
  rect = AtLeast(rect, kMinimumFitSize);
  // A 10% margin on each side: a rect 1000 wide gets 100 on each side and becomes 1200 wide.
  double margin_x = rect.size.width / 10;
  double margin_y = rect.size.height / 10;
  rect = {{rect.origin.x - margin_x, rect.origin.y - margin_y},
          {rect.size.width + 2 * margin_x, rect.size.height + 2 * margin_y}};
  SetVisibleMapRect(rect, animated);
}

// ---- Conversions ----

Point MapView::ConvertCoordinateToPoint(const Coordinate& coordinate, const ui::View* view) const {
  // The map point is placed by the visible rect's proportion within bounds, then converted into
  // `view` when another view is given.
  Point point = PointForMapPoint(MapPointForCoordinate(coordinate), visible_map_rect(), bounds());
  if (view == nullptr || view == this) return point;
  return ConvertPoint(point, view);
}

Coordinate MapView::ConvertPointToCoordinate(const Point& point, const ui::View* view) const {
  // The reverse path: the point is brought into the map's own bounds first, then mapped through
  // the visible rect.
  Point own = (view == nullptr || view == this) ? point : view->ConvertPoint(point, this);
  return CoordinateForMapPoint(MapPointForPoint(own, visible_map_rect(), bounds()));
}

// ---- Annotations ----

std::vector<std::shared_ptr<Annotation>> MapView::annotations() const {
  std::vector<std::shared_ptr<Annotation>> result;
  result.reserve(annotations_.size());
  for (const auto& entry : annotations_) result.push_back(entry.annotation);
  return result;
}

void MapView::AddAnnotation(const std::shared_ptr<Annotation>& annotation) {
  ui::CheckMainQueue("MapView::AddAnnotation");
  AddAnnotationEntry(annotation);
}

void MapView::AddAnnotations(const std::vector<std::shared_ptr<Annotation>>& annotations) {
  for (const auto& annotation : annotations) AddAnnotation(annotation);
}

void MapView::RemoveAnnotation(const std::shared_ptr<Annotation>& annotation) {
  ui::CheckMainQueue("MapView::RemoveAnnotation");
  if (annotation) RemoveAnnotationEntry(*annotation);
}

void MapView::RemoveAnnotations(const std::vector<std::shared_ptr<Annotation>>& annotations) {
  for (const auto& annotation : annotations) RemoveAnnotation(annotation);
}

std::shared_ptr<AnnotationView> MapView::DefaultViewFor(
    const std::shared_ptr<Annotation>& annotation) {
  auto pin = std::make_shared<PinAnnotationView>(annotation, std::nullopt);
  // The user location's pin gets a tint of its own.
  if (annotation == user_location_) pin->SetPinTintColor(graphics::Color::FromRGBA(0, 0.478, 1, 1));
  return pin;
}

void MapView::AddAnnotationEntry(const std::shared_ptr<Annotation>& annotation) {
  // An annotation already present, keyed by its address, is ignored, so adding twice keeps one
  // entry and one view.
  if (!annotation || entry_of_.count(annotation.get()) > 0) return;
  std::shared_ptr<AnnotationView> view;
  if (auto delegate = delegate_.lock()) view = delegate->ViewForAnnotation(*this, annotation);
  if (!view) view = DefaultViewFor(annotation);
  // A view that shows an annotation of its own keeps it (a view standing for another).
  if (!view->annotation()) view->SetAnnotation(annotation);
  // The delegate may have added it itself meanwhile: it is there once.
  if (entry_of_.count(annotation.get()) > 0) return;
  // entry_of_ maps the annotation's address to its entry, and view_uses_ counts the entries
  // sharing one view, so removal detaches a view only when its last entry goes.
  auto entry = annotations_.insert(annotations_.end(), {annotation, view});
  entry_of_.emplace(annotation.get(), entry);
  ++view_uses_[view.get()];
  // A view shared by several annotations is added as a subview once.
  if (view->superview().get() != this) AddSubview(view);
  // Only this view moved: every other one stands where the last placement put it.
  PlaceAnnotationView(*entry);
}

void MapView::RemoveAnnotationEntry(const Annotation& annotation) {
  auto found = entry_of_.find(&annotation);
  if (found == entry_of_.end()) return;
  auto entry = found->second;
  // The view is moved out before the entry is erased so it can still be detached afterwards.
  std::shared_ptr<AnnotationView> view = std::move(entry->view);
  entry_of_.erase(found);
  annotations_.erase(entry);
  auto uses = view_uses_.find(view.get());
  // While another entry still uses the view, it stays in the map.
  bool shared = --uses->second > 0;
  if (!shared) view_uses_.erase(uses);
  if (view && !shared && view->superview().get() == this) view->RemoveFromSuperview();
}

std::shared_ptr<AnnotationView> MapView::ViewForAnnotation(const Annotation& annotation) const {
  auto found = entry_of_.find(&annotation);
  return found == entry_of_.end() ? nullptr : found->second->view;
}

void MapView::PlaceAnnotationViews() {
  for (const auto& entry : annotations_) PlaceAnnotationView(entry);
}

void MapView::PlaceAnnotationView(const AnnotationEntry& entry) {
  // A view being dragged keeps the place the drag gives it, and an invalid coordinate leaves the
  // view where it is.
  if (!entry.view || entry.view->drag_state() != DragState::kNone) return;
  auto shown = entry.view->annotation();
  Coordinate coordinate = (shown ? shown : entry.annotation)->coordinate();
  if (!IsValidCoordinate(coordinate)) return;
  Point point = ConvertCoordinateToPoint(coordinate, nullptr);
  Point offset = entry.view->center_offset();
  // Example: the coordinate at (120,80) with center_offset (0,−20) puts the center at (120,60).
  Point center{point.x + offset.x, point.y + offset.y};
  if (!(entry.view->center() == center)) entry.view->SetCenter(center);
}

// ---- The user location ----

void MapView::SetShowsUserLocation(bool shows) {
  ui::CheckMainQueue("MapView::SetShowsUserLocation");
  // An unchanged setting does nothing, so the user location entry is never added twice or removed
  // when absent; while shown it is listed by annotations() and the delegate may supply its view.
  if (shows == shows_user_location_) return;
  shows_user_location_ = shows;
  if (shows) {
    AddAnnotationEntry(user_location_);
  } else {
    RemoveAnnotationEntry(*user_location_);
  }
}

// ---- Overlays ----

void MapView::AddOverlay(const std::shared_ptr<Overlay>& overlay) {
  ui::CheckMainQueue("MapView::AddOverlay");
  if (!overlay) return;
  // An overlay added again is taken out first and appended, so it moves to the end and the
  // delegate is asked for a renderer anew; that renderer may be null.
  overlays_.erase(std::remove_if(overlays_.begin(), overlays_.end(),
                                 [&](const auto& entry) { return entry.overlay == overlay; }),
                  overlays_.end());
  std::shared_ptr<OverlayRenderer> renderer;
  if (auto delegate = delegate_.lock()) renderer = delegate->RendererForOverlay(*this, overlay);
  overlays_.push_back({overlay, std::move(renderer)});
  SetNeedsDisplay();
}

void MapView::RemoveOverlay(const std::shared_ptr<Overlay>& overlay) {
  ui::CheckMainQueue("MapView::RemoveOverlay");
  auto end = std::remove_if(overlays_.begin(), overlays_.end(),
                            [&](const auto& entry) { return entry.overlay == overlay; });
  // Removing an overlay that was never added asks for no redraw.
  if (end == overlays_.end()) return;
  overlays_.erase(end, overlays_.end());
  SetNeedsDisplay();
}

std::vector<std::shared_ptr<Overlay>> MapView::overlays() const {
  std::vector<std::shared_ptr<Overlay>> result;
  result.reserve(overlays_.size());
  for (const auto& entry : overlays_) result.push_back(entry.overlay);
  return result;
}

std::shared_ptr<OverlayRenderer> MapView::RendererForOverlay(const Overlay& overlay) const {
  for (const auto& entry : overlays_) {
    // Matched by address; null when the overlay was not added or its delegate gave no renderer.
    if (entry.overlay.get() == &overlay) return entry.renderer;
  }
  return nullptr;
}

// ---- Options ----

void MapView::SetMapType(MapType type) {
  map_type_ = type;
  SetNeedsDisplay();
}

void MapView::SetShowsCompass(bool shows) {
  // When the capability is off the option keeps its value; tests switch capabilities with
  // ScopedMapCapabilities.
  if (Capabilities().compass) shows_compass_ = shows;
}

void MapView::SetShowsScale(bool shows) {
  if (Capabilities().scale) shows_scale_ = shows;
}

void MapView::SetShowsTraffic(bool shows) {
  if (Capabilities().traffic) shows_traffic_ = shows;
}

// ---- Touches ----

bool MapView::ShouldReceiveTouch(GestureRecognizer& /*recognizer*/, const Touch& /*touch*/) {
  return true;
}

std::shared_ptr<ui::View> MapView::HitTest(const Point& point) {
  // Annotation views are placed first so the hit test meets them where the current region puts
  // them.
  PlaceAnnotationViews();
  return InteractiveView::HitTest(point);
}

void MapView::OnScrollPan(GestureRecognizer& recognizer) {
  switch (recognizer.state()) {
    case GestureState::kBegan:
      // With scrolling off the begin is ignored and scrolling_ stays false, so the changed and
      // ending steps that follow do nothing too.
      if (!scroll_enabled_) return;
      scrolling_ = true;
      // Every step is computed from this start region and the pan's total translation, not from
      // the previous step.
      scroll_start_region_ = region_;
      BeginUserRegionChange();
      [[fallthrough]];
    case GestureState::kChanged: {
      if (!scrolling_) return;
      // The map follows the finger: the point that was under it stays under it.
      Point moved = static_cast<PanGestureRecognizer&>(recognizer).TranslationInView(this);
      MapRect start = MapRectForCoordinateRegion(scroll_start_region_);
      // Example: a translation of (50,10) makes the new origin the map point that lay at (−50,−10)
      // in the start view, so the content under the finger shifts 50 right and 10 down.
      MapPoint origin = MapPointForPoint({bounds().origin.x - moved.x, bounds().origin.y - moved.y},
                                         start, bounds());
      UpdateUserRegion(CoordinateRegionForMapRect({origin, start.size}));
      return;
    }
    // Ended, cancelled or failed: a scroll under way ends, with did sent only if will was.
    default:
      if (!scrolling_) return;
      scrolling_ = false;
      EndUserRegionChange();
      return;
  }
}

void MapView::BeginUserRegionChange() {
  // Will is sent only when no change is under way and no delegate call is running; otherwise the
  // gesture joins that change and EndUserRegionChange sends no did.
  user_change_sent_will_ = changing_ == Change::kNone && in_callback_ == 0;
  if (!user_change_sent_will_) return;
  changing_ = Change::kGesture;
  SendWill(false);
}

void MapView::UpdateUserRegion(const CoordinateRegion& region) {
  // An invalid region skips this step, leaving the region where the last valid step put it.
  if (!IsValidRegion(region)) return;
  region_ = region;
  PlaceAnnotationViews();
}

void MapView::EndUserRegionChange() {
  if (!user_change_sent_will_) return;
  user_change_sent_will_ = false;
  changing_ = Change::kNone;
  SendDid(false);
}

// ---- Layout, drawing, rendering ----

void MapView::LayoutSubviews() {
  const Rect& b = bounds();
  // The attribution sits at the bottom left: with height 200 its frame is at (8, 200−8−12 = 180).
  attribution_label_->SetFrame(
      {{kAttributionInset, b.size.height - kAttributionInset - kAttributionSize.height},
       kAttributionSize});
  PlaceAnnotationViews();
  // The first rendering is requested once the bounds can be drawn; later ones come from SendDid.
  if (!rendered_once_ && b.size.IsDrawable()) ScheduleRendering();
}

void MapView::DrawContent(graphics::Context& context) const {
  DrawBaseMap(context, visible_map_rect(), bounds());
}

void MapView::ScheduleRendering() {
  // With automatic rendering off nothing is scheduled, and calls while a pass is pending are
  // merged into it.
  if (!automatic_rendering_ || rendering_scheduled_) return;
  rendering_scheduled_ = true;
  // WillStartRenderingMap comes on a later main-queue turn and DidFinishRenderingMap on the turn
  // after that; each hop checks that the map still exists.
  dispatch::DispatchQueue::Main()->Async([weak = WeakThis()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate_.lock()) delegate->WillStartRenderingMap(*self);
    dispatch::DispatchQueue::Main()->Async([weak] {
      auto map = weak.lock();
      if (!map) return;
      // Cleared only at finish, so calls between start and finish join this pass.
      map->rendering_scheduled_ = false;
      map->rendered_once_ = true;
      if (auto delegate = map->delegate_.lock()) delegate->DidFinishRenderingMap(*map, true);
    });
  });
}

}  // namespace platform::mapkit
