#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "platform/mapkit/annotation.h"
#include "platform/mapkit/gesture.h"

namespace platform::mapkit {

// Where a drag of an annotation view stands (the platform's values).
enum class DragState {
  kNone = 0,
  kStarting = 1,
  kDragging = 2,
  kCanceling = 3,
  kEnding = 4,
};

// The view that shows an annotation on the map: its `image` centred on the annotation's point
// moved by `center_offset`. It refers to its annotation weakly (the map, or whoever made the
// annotation, keeps it; a view can be its own annotation). Main queue only.
class AnnotationView : public InteractiveView {
 public:
  AnnotationView();
  AnnotationView(const std::shared_ptr<Annotation>& annotation,
                 std::optional<std::string> reuse_identifier);
  std::string ClassName() const override { return "MKAnnotationView"; }

  std::shared_ptr<Annotation> annotation() const { return annotation_.lock(); }
  virtual void SetAnnotation(const std::shared_ptr<Annotation>& annotation);
  const std::optional<std::string>& reuse_identifier() const { return reuse_identifier_; }

  // The image; setting one sizes the view's bounds to it.
  const graphics::ImageRef& image() const { return image_; }
  void SetImage(graphics::ImageRef image);

  const Point& center_offset() const { return center_offset_; }
  void SetCenterOffset(const Point& offset) { center_offset_ = offset; }
  const Point& callout_offset() const { return callout_offset_; }
  virtual void SetCalloutOffset(const Point& offset) { callout_offset_ = offset; }
  bool draggable() const { return draggable_; }
  void SetDraggable(bool draggable) { draggable_ = draggable; }
  bool can_show_callout() const { return can_show_callout_; }
  void SetCanShowCallout(bool can) { can_show_callout_ = can; }
  bool enabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }

  DragState drag_state() const { return drag_state_; }
  // The map sets the states of a drag (starting, ending, canceling); the view stores them.
  virtual void SetDragState(DragState state, bool animated);
  bool selected() const { return selected_; }
  virtual void SetSelected(bool selected, bool animated);

  void DrawContent(graphics::Context& context) const override;

 private:
  std::weak_ptr<Annotation> annotation_;
  std::optional<std::string> reuse_identifier_;
  graphics::ImageRef image_;
  Point center_offset_;
  Point callout_offset_;
  bool draggable_ = false;
  bool can_show_callout_ = false;
  bool enabled_ = true;
  DragState drag_state_ = DragState::kNone;
  bool selected_ = false;
};

// The platform's pin: a built-in image (a round head on a needle whose tip is the annotation's
// point) in its tint colour. Its drags run on their own: starting goes on to dragging, ending
// and canceling back to none.
class PinAnnotationView : public AnnotationView {
 public:
  PinAnnotationView();
  PinAnnotationView(const std::shared_ptr<Annotation>& annotation,
                    std::optional<std::string> reuse_identifier);
  std::string ClassName() const override { return "MKPinAnnotationView"; }

  // The platform's pin colour until a tint is set.
  static graphics::Color DefaultTintColor();
  // The pin's image in a colour (any thread): what a pin view of that tint shows. Pins of one
  // tint share the image.
  static graphics::ImageRef PinImage(const graphics::Color& tint);
  // Where the pin's image goes relative to the annotation's point (its default centre offset).
  static Point DefaultCenterOffset();
  // Whether this platform's pins take a tint colour (they do).
  static bool SupportsTintColor() { return true; }
  const std::optional<graphics::Color>& pin_tint_color() const { return pin_tint_color_; }
  // Shows the pin in the colour (the default colour for none).
  void SetPinTintColor(std::optional<graphics::Color> color);
  bool animates_drop() const { return animates_drop_; }
  void SetAnimatesDrop(bool animates) { animates_drop_ = animates; }

  void SetDragState(DragState state, bool animated) override;

 private:
  std::optional<graphics::Color> pin_tint_color_;
  bool animates_drop_ = false;
};

}  // namespace platform::mapkit
