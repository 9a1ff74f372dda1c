#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/context.h"
#include "platform/graphics/geometry.h"

namespace platform::ui {

using graphics::Color;
using graphics::Point;
using graphics::Rect;
using graphics::Size;

class Window;

// Insets from the edges of a rectangle, in points.
struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// Identifies one observation of a view's property; 0 is never one.
using ObservationToken = uint64_t;

// A rectangle on screen with subviews, in the manner of the phone's views. `frame` is in the
// superview's coordinates and is the untransformed rectangle around `center` of the size of
// `bounds`; `bounds` is the view's own coordinate space; `rotation` turns the view about its
// centre. Every view is made with std::make_shared (the tree keeps weak links upward) and is
// touched on the main queue only (checked in debug builds).
class View : public std::enable_shared_from_this<View> {
 public:
  View();
  explicit View(const Rect& frame);
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  virtual ~View();

  // ---- Identity ----
  // The tag by which the script knows the view (0 for a view the script did not make).
  int64_t tag() const { return tag_; }
  void set_tag(int64_t tag) { tag_ = tag; }
  // The script component the view was made for ("" for a native view).
  const std::string& component() const { return component_; }
  void set_component(std::string component) { component_ = std::move(component); }
  // How log lines name the view: "NAVMap (tag 3)".
  virtual std::string Describe() const;
  // The platform's name of the view's class ("UIView"); subclasses of the platform's views
  // answer their own.
  virtual std::string ClassName() const { return "UIView"; }

  // ---- Geometry ----
  Rect frame() const;
  void SetFrame(const Rect& frame);
  // The script framework's layout hook: the frame its layout gives the view. The base sets it.
  virtual void SetLayoutFrame(const Rect& frame) { SetFrame(frame); }
  const Rect& bounds() const { return bounds_; }
  void SetBounds(const Rect& bounds);
  const Point& center() const { return center_; }
  void SetCenter(const Point& center);
  double alpha() const { return alpha_; }
  void SetAlpha(double alpha);  // clamped to 0..1
  bool hidden() const { return hidden_; }
  void SetHidden(bool hidden);
  // The view's transform: a rotation about its centre, in radians, clockwise on screen.
  double rotation() const { return rotation_; }
  void SetRotation(double radians);
  const Color& background_color() const { return background_color_; }
  void SetBackgroundColor(const Color& color);
  bool clips_to_bounds() const { return clips_to_bounds_; }
  void SetClipsToBounds(bool clips);

  // ---- The tree ----
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // Adds `view` on top (InsertSubview: at `index`, clamped), taking it from its old superview.
  // Subviews added in a constructor get their superview at the next insertion or layout pass.
  void AddSubview(const std::shared_ptr<View>& view);
  // Takes its own reference: `view` may be held only by the superview it leaves.
  void InsertSubview(std::shared_ptr<View> view, size_t index);
  void RemoveFromSuperview();
  // The window at the root of the view's tree, or nullptr.
  std::shared_ptr<Window> window() const;

  // ---- The script's children ----
  // The script framework places the script's child components through these hooks. The base
  // keeps them in order and shows each as a subview at the same index (clamped to the end);
  // a view whose children are not plain subviews (the map) overrides all three.
  virtual void InsertScriptSubview(const std::shared_ptr<View>& child, size_t index);
  virtual void RemoveScriptSubview(const std::shared_ptr<View>& child);
  virtual std::vector<std::shared_ptr<View>> ScriptSubviews() const { return script_subviews_; }

  // ---- Layout and display ----
  void SetNeedsLayout();
  bool needs_layout() const { return needs_layout_; }
  // Runs LayoutSubviews when a layout is pending, then does the same for the subviews.
  void LayoutIfNeeded();
  // Lays the subviews out; the base does nothing.
  virtual void LayoutSubviews();
  // Asks for the view's content to be drawn again; counts the requests.
  void SetNeedsDisplay();
  int display_requests() const { return display_requests_; }

  // Draws the view's own content (not its background or subviews) into `context`, whose
  // coordinates are the view's bounds. The base draws nothing.
  virtual void DrawContent(graphics::Context& context) const;

  // ---- Coordinates ----
  // `point` in this view's bounds, in the coordinates of `view`'s bounds (nullptr: the root
  // of this view's tree). Views of different trees: the root's coordinates are shared.
  Point ConvertPoint(const Point& point, const View* view) const;

  // ---- Touches ----
  // Whether touches reach the view and its subviews (true at first).
  bool user_interaction_enabled() const { return user_interaction_enabled_; }
  void SetUserInteractionEnabled(bool enabled) { user_interaction_enabled_ = enabled; }
  // The deepest view of this tree that contains `point` (in this view's bounds), the last added
  // subview first; nullptr when the point lies outside this view or the view is hidden, nearly
  // transparent (alpha below 0.01) or takes no touches.
  virtual std::shared_ptr<View> HitTest(const Point& point);

  // ---- Observation ----
  // Calls `observer` (on the main queue) after each change of the property `key`: "frame",
  // "bounds", "center", "alpha", "hidden", "rotation", "backgroundColor", and those of
  // subclasses ("image"). A setter notifies every key whose value it sets (SetFrame: "frame",
  // "bounds", "center"). Returns a token for StopObserving.
  using Observer = std::function<void(View& view, std::string_view key)>;
  ObservationToken Observe(std::string key, Observer observer);
  // Ends an observation; unknown or already ended tokens are ignored. An observer removed while
  // notifications run is not called after its removal.
  void StopObserving(ObservationToken token);
  bool HasObservers() const { return !observations_.empty(); }

 protected:
  // Tells the observers of `key`.
  void DidChange(std::string_view key);

 private:
  struct Observation {
    ObservationToken token;
    std::string key;
    std::shared_ptr<Observer> observer;
  };
  Point ToRoot(Point point) const;
  Point FromRoot(Point point) const;
  void DetachFromSuperview();
  void AdoptSubviews();

  int64_t tag_ = 0;
  std::string component_;
  Rect bounds_;
  Point center_;
  double alpha_ = 1;
  bool hidden_ = false;
  double rotation_ = 0;
  Color background_color_ = Color::Clear();
  bool clips_to_bounds_ = false;
  bool user_interaction_enabled_ = true;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  // Subviews were added while the view had no shared owner (AdoptSubviews links them).
  bool subviews_await_link_ = false;
  std::vector<std::shared_ptr<View>> script_subviews_;
  bool needs_layout_ = true;
  int display_requests_ = 0;
  std::vector<Observation> observations_;
};

}  // namespace platform::ui
