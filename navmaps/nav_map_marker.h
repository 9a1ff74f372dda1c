#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/bridge/bridge.h"
#include "platform/bridge/view_manager.h"  // EventBlock
#include "platform/graphics/color.h"
#include "platform/mapkit/annotation.h"
#include "platform/mapkit/annotation_view.h"
#include "platform/mapkit/callout_view.h"
#include "platform/mapkit/gesture.h"
#include "platform/ui/image_view.h"

class NAVMap;
class NAVMapCallout;

// One point of interest on a map: the annotation and, unless it falls back to a pin, its own
// annotation view. It shows an image (loaded from its source, rotated and sized by the script)
// or a coloured pin, opens the map's shared callout bubble when touched, and reports presses,
// selection and deselection. The marker whose identifier is "vehicle" is the vehicle of the
// tracking layer. Main queue only.
class NAVMapMarker : public platform::mapkit::AnnotationView, public platform::mapkit::Annotation {
 public:
  using Coordinate = platform::mapkit::Coordinate;
  using EventBlock = platform::bridge::EventBlock;
  using Point = platform::graphics::Point;
  using Rect = platform::graphics::Rect;
  using Size = platform::graphics::Size;

  // A marker as the manager makes it: coordinate invalid.
  NAVMapMarker();
  // A marker for another annotation (the tracking layer's centred vehicle): every field keeps
  // its zero value.
  NAVMapMarker(const std::shared_ptr<platform::mapkit::Annotation>& annotation,
               std::optional<std::string> reuse_identifier);
  ~NAVMapMarker() override;
  std::string ClassName() const override { return "NAVMapMarker"; }

  // ---- The annotation ----
  Coordinate coordinate() const override { return coordinate_; }
  void SetCoordinate(const Coordinate& coordinate) override { coordinate_ = coordinate; }
  std::optional<std::string> title() const override { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  std::optional<std::string> subtitle() const override { return subtitle_; }
  void setSubtitle(std::optional<std::string> subtitle) { subtitle_ = std::move(subtitle); }

  // ---- Fields ----
  const std::optional<std::string>& identifier() const { return identifier_; }
  void setIdentifier(std::optional<std::string> identifier) { identifier_ = std::move(identifier); }
  // Loads the image of a new source, cancelling the load in flight (a same source does nothing).
  void setImageSrc(std::optional<std::string> source);
  const std::optional<platform::graphics::Color>& pinColor() const { return pin_color_; }
  // Stores the colour and tints the pin view, when there is one.
  void setPinColor(std::optional<platform::graphics::Color> color);
  const Size& size() const { return size_; }
  void setSize(const Size& size) { size_ = size; }
  // Degrees; -1 means that no rotation was given.
  double rotation() const { return rotation_; }
  void setRotation(double degrees) { rotation_ = degrees; }
  const std::shared_ptr<platform::ui::ImageView>& markerImageView() const {
    return marker_image_view_;
  }
  // Tells the observers of kMarkerImageViewKey (the map waits for its vehicle's image).
  void setMarkerImageView(std::shared_ptr<platform::ui::ImageView> view) {
    marker_image_view_ = std::move(view);
    DidChange(kMarkerImageViewKey);
  }
  // The observable key of `markerImageView`.
  static constexpr const char* kMarkerImageViewKey = "markerImageView";
  // The callout child, set and cleared by the child hooks.
  const std::shared_ptr<NAVMapCallout>& calloutView() const { return callout_view_; }
  std::shared_ptr<NAVMap> map() const { return map_.lock(); }
  void setMap(const std::shared_ptr<NAVMap>& map) { map_ = map; }
  std::shared_ptr<platform::bridge::Bridge> bridge() const { return bridge_.lock(); }
  void setBridge(const std::shared_ptr<platform::bridge::Bridge>& bridge) { bridge_ = bridge; }

  // ---- Events ----
  const EventBlock& onPress() const { return on_press_; }
  void setOnPress(EventBlock block) { on_press_ = std::move(block); }
  const EventBlock& onSelect() const { return on_select_; }
  void setOnSelect(EventBlock block) { on_select_ = std::move(block); }
  const EventBlock& onDeselect() const { return on_deselect_; }
  void setOnDeselect(EventBlock block) { on_deselect_ = std::move(block); }
  const EventBlock& onCalloutPress() const { return on_callout_press_; }
  void setOnCalloutPress(EventBlock block) { on_callout_press_ = std::move(block); }
  const EventBlock& onDragStart() const { return on_drag_start_; }
  void setOnDragStart(EventBlock block) { on_drag_start_ = std::move(block); }
  const EventBlock& onDrag() const { return on_drag_; }
  void setOnDrag(EventBlock block) { on_drag_ = std::move(block); }
  const EventBlock& onDragEnd() const { return on_drag_end_; }
  void setOnDragEnd(EventBlock block) { on_drag_end_ = std::move(block); }

  // ---- Operations ----
  // Sets the callout-offset flag, then the callout offset.
  void SetCalloutOffset(const Point& offset) override;
  // The view the map shows for the marker: the marker itself, or its pin view (made once) when
  // it has neither an image source nor children.
  std::shared_ptr<platform::mapkit::AnnotationView> getAnnotationView();
  // Turns the marker image by `degrees` (clockwise on screen), at once; it animates only inside
  // a running view animation.
  void rotateMarkerImage(double degrees, bool animated);
  bool shouldUsePinView() const;
  bool shouldShowCalloutView() const;
  void fillCalloutView(platform::mapkit::CalloutView& callout);
  // Selects the marker and opens the map's bubble for it (first closing the bubble of the
  // marker that had it); reports "marker-select".
  void showCalloutView();
  // Closes the map's bubble and deselects the marker; reports "marker-deselect".
  void hideCalloutView();
  // The tap recognizer's action: a press on the open callout, or on the marker.
  void HandleTap(platform::mapkit::GestureRecognizer& recognizer);

  // The marker payload of `action`: {"action", "id", "coordinate"}.
  platform::bridge::Json MarkerPayload(const char* action) const;

  // ---- Framework hooks ----
  // Size from the frame, or `size` when both its sides are above 0; the bottom edge stays.
  void SetLayoutFrame(const Rect& frame) override;
  void InsertScriptSubview(const std::shared_ptr<platform::ui::View>& child, size_t index) override;
  void RemoveScriptSubview(const std::shared_ptr<platform::ui::View>& child) override;
  // A touch on the marker toggles its callout; it goes no further.
  void TouchesBegan(const platform::mapkit::Touch& touch) override;

 private:
  // The load in flight: its source and whether it was cancelled (read by its report).
  struct ImageLoad;
  void ApplyLoadedImage(platform::graphics::ImageRef image);
  void CancelImageLoad();

  Coordinate coordinate_{0, 0};
  std::optional<std::string> identifier_;
  std::optional<std::string> title_;
  std::optional<std::string> subtitle_;
  std::optional<std::string> image_src_;
  std::optional<platform::graphics::Color> pin_color_;
  Size size_;
  double rotation_ = 0;
  std::shared_ptr<platform::ui::ImageView> marker_image_view_;
  std::shared_ptr<NAVMapCallout> callout_view_;
  std::weak_ptr<NAVMap> map_;
  std::weak_ptr<platform::bridge::Bridge> bridge_;
  EventBlock on_press_;
  EventBlock on_select_;
  EventBlock on_deselect_;
  EventBlock on_callout_press_;
  EventBlock on_drag_start_;
  EventBlock on_drag_;
  EventBlock on_drag_end_;
  std::shared_ptr<platform::mapkit::PinAnnotationView> pin_view_;
  bool callout_offset_set_ = false;
  std::shared_ptr<ImageLoad> image_load_;
};
