/*
 * Implements a map marker's annotation view. Script children are added as subviews, except a
 * callout child, which is kept aside for the callout bubble. A marker with neither children nor an
 * image source is shown through a pin view that is made lazily and refreshed on each
 * getAnnotationView. The image loads asynchronously, and the result is applied on the main queue
 * only if it is still current. Showing and hiding the map's single shared callout selects or
 * deselects the marker. Select, deselect, press and callout-press payloads go to both the marker's
 * own event blocks and the map's.
 */
#include "navmaps/nav_map_marker.h"

#include <cmath>
#include <utility>

#include "navmaps/empty_callout_background_view.h"
#include "navmaps/nav_map.h"
#include "navmaps/nav_map_callout.h"
#include "platform/bridge/module.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"

namespace {

using platform::bridge::Json;

// How the platform writes a point and a rectangle in a log line.
std::string PointText(const platform::graphics::Point& point) {
  // %g drops trailing zeros, so a point at 1.5, 20 is written "{1.5, 20}".
  return platform::foundation::StringPrintf("{%g, %g}", point.x, point.y);
}

std::string RectText(const platform::graphics::Rect& rect) {
  return platform::foundation::StringPrintf("{{%g, %g}, {%g, %g}}", rect.origin.x, rect.origin.y,
                                            rect.size.width, rect.size.height);
}

void Send(const platform::bridge::EventBlock& block, const Json& payload) {
  // An unset block is skipped, so events with no handler are silently dropped.
  if (block) block(payload);
}

}  // namespace

// The load in flight. `cancelled` is set on the main queue and read by the load's report, on
// whichever thread it comes.
struct NAVMapMarker::ImageLoad {
  // The source this load was started for. On completion it is compared with the marker's current
  // image_src_.
  std::optional<std::string> source;
  // Atomic because it is written on the main queue and read on the loader's thread.
  std::atomic<bool> cancelled{false};
  // The loader's cancel callback, called by CancelImageLoad.
  platform::bridge::ImageLoader::Cancel cancel;
};

// A marker made without an annotation has an invalid coordinate until one is set.
NAVMapMarker::NAVMapMarker() { coordinate_ = platform::mapkit::kInvalidCoordinate; }

NAVMapMarker::NAVMapMarker(const std::shared_ptr<platform::mapkit::Annotation>& annotation,
                           std::optional<std::string> reuse_identifier)
    : AnnotationView(annotation, std::move(reuse_identifier)) {}

// Marks any load in flight as cancelled and calls the loader's cancel, so its report is dropped.
NAVMapMarker::~NAVMapMarker() { CancelImageLoad(); }

// ---- Layout and children ----

void NAVMapMarker::SetLayoutFrame(const Rect& frame) {
  double width = frame.size.width;
  double height = frame.size.height;
  // A fixed size, with both sides positive, overrides the frame's size. For example, at bounds
  // height 40 and new height 60, the centre rises by 10, which keeps the bottom edge in place.
  if (size_.width > 0 && size_.height > 0) {
    width = size_.width;
    height = size_.height;
  }
  // The bottom edge stays where it is.
  Point new_center{center().x, center().y - (height - bounds().size.height) / 2};
  Rect new_bounds{{0, 0}, {width, height}};
  // Non-finite geometry is logged and the view keeps its old centre and bounds.
  if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(new_center.x) ||
      !std::isfinite(new_center.y)) {
    platform::bridge::LogError(platform::foundation::StringPrintf(
        "Invalid layout for (%lld)%s. position: %s. bounds: %s", static_cast<long long>(tag()),
        Describe().c_str(), PointText(new_center).c_str(), RectText(new_bounds).c_str()));
    return;
  }
  SetCenter(new_center);
  SetBounds(new_bounds);
}

void NAVMapMarker::InsertScriptSubview(const std::shared_ptr<platform::ui::View>& child,
                                       size_t index) {
  // A callout child does not become a subview. fillCalloutView uses it as the bubble's content
  // instead.
  if (auto callout = std::dynamic_pointer_cast<NAVMapCallout>(child)) {
    callout_view_ = std::move(callout);
    return;
  }
  AnnotationView::InsertScriptSubview(child, index);
}

void NAVMapMarker::RemoveScriptSubview(const std::shared_ptr<platform::ui::View>& child) {
  // A null child never matches the callout, so it goes to the base class.
  if (child && child == callout_view_) {
    callout_view_ = nullptr;
    return;
  }
  AnnotationView::RemoveScriptSubview(child);
}

// ---- The annotation view ----

bool NAVMapMarker::shouldUsePinView() const { return ScriptSubviews().empty() && !image_src_; }

// A callout child, a title or a subtitle each make the marker show a callout.
bool NAVMapMarker::shouldShowCalloutView() const {
  return callout_view_ != nullptr || title_.has_value() || subtitle_.has_value();
}

std::shared_ptr<platform::mapkit::AnnotationView> NAVMapMarker::getAnnotationView() {
  // With children or an image source the marker is its own view. Otherwise the pin is made once,
  // and its draggable flag and tint are refreshed on every call.
  if (!shouldUsePinView()) {
    return std::static_pointer_cast<NAVMapMarker>(shared_from_this());
  }
  if (!pin_view_) {
    auto self = std::static_pointer_cast<NAVMapMarker>(shared_from_this());
    pin_view_ = std::make_shared<platform::mapkit::PinAnnotationView>(self, std::nullopt);
  }
  pin_view_->SetDraggable(draggable());
  if (platform::mapkit::PinAnnotationView::SupportsTintColor()) {
    pin_view_->SetPinTintColor(pin_color_);
  }
  return pin_view_;
}

void NAVMapMarker::setPinColor(std::optional<platform::graphics::Color> color) {
  // The color is stored even when no pin exists yet. A pin made later takes it in
  // getAnnotationView.
  pin_color_ = color;
  if (pin_view_ && platform::mapkit::PinAnnotationView::SupportsTintColor()) {
    pin_view_->SetPinTintColor(pin_color_);
  }
}

void NAVMapMarker::SetCalloutOffset(const Point& offset) {
  // Records an explicit offset, so fillCalloutView will not replace it with the pin's default.
  callout_offset_set_ = true;
  AnnotationView::SetCalloutOffset(offset);
}

// ---- The image ----

void NAVMapMarker::CancelImageLoad() {
  // Sets the flag before calling cancel, so a report that is already running sees the
  // cancellation.
  if (!image_load_) return;
  image_load_->cancelled = true;
  if (image_load_->cancel) image_load_->cancel();
  image_load_ = nullptr;
}

void NAVMapMarker::setImageSrc(std::optional<std::string> source) {
  // Setting the same source again does not restart the load. Without a bridge the source is
  // stored, but no load starts and image_load_ stays empty.
  if (source == image_src_) return;
  image_src_ = source;
  CancelImageLoad();
  auto bridge = bridge_.lock();
  if (!bridge) return;
  auto load = std::make_shared<ImageLoad>();
  load->source = source;
  image_load_ = load;
  // Held weakly, so the loader does not keep the marker alive.
  std::weak_ptr<NAVMapMarker> weak = std::static_pointer_cast<NAVMapMarker>(shared_from_this());
  load->cancel = bridge->image_loader()->LoadImage(
      source ? Json(*source) : Json(),
      // The loader keeps this report while the load is in flight, and the load keeps the
      // loader's cancel callback: the report holds the load weakly. The marker holds it until
      // the load ends or is cancelled.
      [weak, weak_load = std::weak_ptr<ImageLoad>(load)](
          platform::foundation::Result<platform::graphics::ImageRef> loaded) {
        std::shared_ptr<ImageLoad> reported = weak_load.lock();
        if (!reported || reported->cancelled) return;
        // A failed load leaves the marker an image view without image.
        platform::graphics::ImageRef image = loaded ? std::move(*loaded) : nullptr;
        if (!loaded) platform::foundation::SystemLog(loaded.error().message);
        // The checks are repeated on the main queue because cancellation or a new source may
        // arrive while the report is queued.
        platform::dispatch::DispatchQueue::Main()->Async(
            [weak, reported, image = std::move(image)] {
              auto marker = weak.lock();
              // A load that was cancelled, or whose source is no longer the marker's, is dropped.
              if (!marker || reported->cancelled || marker->image_load_ != reported ||
                  marker->image_src_ != reported->source) {
                return;
              }
              // Cleared before applying, so a later setImageSrc finds no load to cancel.
              marker->image_load_ = nullptr;
              marker->ApplyLoadedImage(image);
            });
      });
}

void NAVMapMarker::ApplyLoadedImage(platform::graphics::ImageRef image) {
  // An existing image view gets the new image. The first load makes a view sized to the image, or
  // zero for a null image, centred in size_, clipped and added as a subview. It reapplies any
  // stored rotation and then reports the change.
  if (marker_image_view_) {
    marker_image_view_->SetImage(std::move(image));
    return;
  }
  auto view = std::make_shared<platform::ui::ImageView>(image);
  Size image_size = image ? image->size() : Size{};
  view->SetBounds({{0, 0}, image_size});
  view->SetCenter({size_.width * 0.5, size_.height * 0.5});
  view->SetClipsToBounds(true);
  marker_image_view_ = view;
  AddSubview(view);
  if (rotation_ != -1.0) rotateMarkerImage(rotation_, false);
  DidChange(kMarkerImageViewKey);
}

void NAVMapMarker::rotateMarkerImage(double degrees, bool /*animated*/) {
  // Converts degrees to radians, so 90 becomes π/2.
  if (marker_image_view_) marker_image_view_->SetRotation(degrees * M_PI / 180);
}

// ---- The callout ----

void NAVMapMarker::fillCalloutView(platform::mapkit::CalloutView& callout) {
  // A pin with no explicit callout offset gets {-8, 0}. Any other marker gets its own callout
  // offset.
  callout.SetCalloutOffset(shouldUsePinView() && !callout_offset_set_ ? Point{-8, 0}
                                                                      : callout_offset());
  // A callout child replaces the title and subtitle. A tooltip child gets an empty background
  // instead of the masked one.
  if (callout_view_) {
    callout.SetTitle(std::nullopt);
    callout.SetSubtitle(std::nullopt);
    if (callout_view_->tooltip()) {
      callout.SetBackgroundView(std::make_shared<EmptyCalloutBackgroundView>());
    } else {
      callout.SetBackgroundView(std::make_shared<platform::mapkit::CalloutMaskedBackgroundView>());
    }
    callout.SetContentView(callout_view_);
  } else {
    callout.SetTitle(title_);
    callout.SetSubtitle(subtitle_);
    callout.SetContentView(nullptr);
    callout.SetBackgroundView(std::make_shared<platform::mapkit::CalloutMaskedBackgroundView>());
  }
}

Json NAVMapMarker::MarkerPayload(const char* action) const {
  return {
      {"action", action},
      {"id", identifier_.value_or("unknown")},
      {"coordinate", {{"latitude", coordinate_.latitude}, {"longitude", coordinate_.longitude}}}};
}

void NAVMapMarker::showCalloutView() {
  auto map = map_.lock();
  auto self = std::static_pointer_cast<NAVMapMarker>(shared_from_this());
  // One bubble per map: the marker that has it lets it go first.
  if (map) {
    auto owner = map->callout_marker();
    if (owner && owner != self) owner->hideCalloutView();
  }
  // Taken before selecting, so that a pin marker presents the callout from its pin view.
  std::shared_ptr<platform::mapkit::AnnotationView> view = getAnnotationView();
  SetSelected(true, false);
  Json payload = MarkerPayload("marker-select");
  if (map) Send(map->onMarkerSelect, payload);
  Send(on_select_, payload);
  // Select events are sent even without a map or callout content, but the bubble needs both.
  if (map && shouldShowCalloutView()) {
    const std::shared_ptr<platform::mapkit::CalloutView>& callout = map->calloutView();
    fillCalloutView(*callout);
    map->set_callout_marker(self);
    callout->PresentCalloutFromRect(view->bounds(), view, map, true);
  }
}

void NAVMapMarker::hideCalloutView() {
  auto map = map_.lock();
  if (map) {
    map->calloutView()->DismissCalloutAnimated(true);
    // Ownership is cleared only by the owner. Deselect events are sent even when the map is gone.
    if (map->callout_marker().get() == this) map->set_callout_marker(nullptr);
  }
  SetSelected(false, false);
  Json payload = MarkerPayload("marker-deselect");
  if (map) Send(map->onMarkerDeselect, payload);
  Send(on_deselect_, payload);
}

void NAVMapMarker::TouchesBegan(const platform::mapkit::Touch& /*touch*/) {
  // A touch on the marker toggles between showing and hiding its callout.
  if (selected()) {
    hideCalloutView();
  } else {
    showCalloutView();
  }
}

void NAVMapMarker::HandleTap(platform::mapkit::GestureRecognizer& recognizer) {
  auto map = map_.lock();
  // While selected, a tap that lands on the callout reports callout-press to the marker, its
  // callout child and the map, and no marker-press is sent.
  if (selected() && map) {
    const std::shared_ptr<platform::mapkit::CalloutView>& callout = map->calloutView();
    Point point = recognizer.LocationInView(callout.get());
    if (callout->HitTest(point)) {
      Json payload = {{"action", "callout-press"}};
      Send(on_callout_press_, payload);
      if (callout_view_) Send(callout_view_->onPress(), payload);
      Send(map->onCalloutPress, payload);
      return;
    }
  }
  Json payload = MarkerPayload("marker-press");
  Send(on_press_, payload);
  if (map) Send(map->onMarkerPress, payload);
}
