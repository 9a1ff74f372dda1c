#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mapkit/geometry.h"
#include "platform/ui/view.h"

namespace platform::mapkit {

class GestureRecognizer;

// One finger on the screen. `location` is in the coordinates of the root view that received it.
struct Touch {
  std::weak_ptr<ui::View> root;
  std::weak_ptr<ui::View> view;  // the view the touch began on (the root's hit test)
  Point location;

  // The touch's location in `in_view`'s bounds (nullptr: the root's).
  Point LocationInView(const ui::View* in_view) const;
};

// A view that takes touches: it gets the touch phases of touches that begin on it and holds
// gesture recognizers. Main queue only.
class InteractiveView : public ui::View {
 public:
  using ui::View::View;

  void AddGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
  void RemoveGestureRecognizer(const GestureRecognizer& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gesture_recognizers() const {
    return gesture_recognizers_;
  }
  // The recognizers that belong to the view's own workings (a map's scrolling); they are not
  // among gesture_recognizers() and see each touch after those.
  const std::vector<std::shared_ptr<GestureRecognizer>>& internal_gesture_recognizers() const {
    return internal_gesture_recognizers_;
  }

  // The phases of a touch that began on this view (not on a subview). The base does nothing.
  virtual void TouchesBegan(const Touch& touch);
  virtual void TouchesMoved(const Touch& touch);
  virtual void TouchesEnded(const Touch& touch);
  virtual void TouchesCancelled(const Touch& touch);

 protected:
  void AddInternalGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);

 private:
  std::vector<std::shared_ptr<GestureRecognizer>> gesture_recognizers_;
  std::vector<std::shared_ptr<GestureRecognizer>> internal_gesture_recognizers_;
};

// The platform's recognizer states.
enum class GestureState {
  kPossible = 0,
  kBegan = 1,
  kChanged = 2,
  kEnded = 3,  // also "recognized" for a discrete gesture such as a tap
  kCancelled = 4,
  kFailed = 5,
};

// Recognizes a gesture in the touches on its view and the view's subviews, and calls its actions
// at each step. Made with std::make_shared. Touches come one finger at a time from DeliverTouch
// below (the host's touch lines, and the tests through mapkit_testing). Main queue only.
class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  using Action = std::function<void(GestureRecognizer& recognizer)>;
  // Asked when a touch begins, before the recognizer sees it: false keeps the touch away.
  using ShouldReceiveTouch = std::function<bool(GestureRecognizer& recognizer, const Touch& touch)>;

  explicit GestureRecognizer(Action action = nullptr);
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;
  virtual ~GestureRecognizer() = default;

  // The platform's name of the recognizer's class ("UITapGestureRecognizer").
  virtual std::string ClassName() const = 0;

  // Target and action: every action runs at each step of a recognized gesture.
  void AddAction(Action action);
  GestureState state() const { return state_; }
  bool enabled() const { return enabled_; }
  // Turning a recognizer off ends the gesture it is following (cancelled when under way).
  void SetEnabled(bool enabled);
  bool cancels_touches_in_view() const { return cancels_touches_in_view_; }
  void set_cancels_touches_in_view(bool cancels) { cancels_touches_in_view_ = cancels; }
  void set_should_receive_touch(ShouldReceiveTouch should_receive_touch) {
    should_receive_touch_ = std::move(should_receive_touch);
  }
  // The view the recognizer is attached to (none before AddGestureRecognizer).
  std::shared_ptr<ui::View> view() const { return view_.lock(); }
  // Where the touch it follows is (or last was), in `view`'s bounds (nullptr: the root's).
  Point LocationInView(const ui::View* view) const;
  // Fingers it follows now: 1 or 0.
  int number_of_touches() const { return tracking_ ? 1 : 0; }

  // For the touch driver: a touch that began on the view or a subview. False when the
  // recognizer is off or its should-receive-touch answer is false.
  bool Receive(const Touch& touch);
  void Moved(const Touch& touch);
  void Ended(const Touch& touch);
  void Cancelled(const Touch& touch);

 protected:
  virtual void OnBegan() = 0;
  virtual void OnMoved() = 0;
  virtual void OnEnded() = 0;
  // A cancelled touch: a gesture under way is cancelled, one not yet recognized fails.
  virtual void OnCancelled();
  // Moves to `state` and, for began, changed, ended and cancelled, runs the actions.
  void SetState(GestureState state);
  // Distance of the touch from where it began, in the root's points.
  double Movement() const;
  bool tracking() const { return tracking_; }
  const Touch& touch() const { return touch_; }
  // Where the touch began, in the root's coordinates.
  const Point& start() const { return start_; }

 private:
  friend class InteractiveView;

  std::vector<Action> actions_;
  GestureState state_ = GestureState::kPossible;
  bool enabled_ = true;
  bool cancels_touches_in_view_ = true;
  ShouldReceiveTouch should_receive_touch_;
  std::weak_ptr<ui::View> view_;
  bool tracking_ = false;
  Touch touch_;
  Point start_;
};

// A tap: the finger lifts within 10 points of where it came down.
class TapGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  std::string ClassName() const override { return "UITapGestureRecognizer"; }

 protected:
  void OnBegan() override;
  void OnMoved() override;
  void OnEnded() override;
};

// A press held still (within `allowable_movement` points) for `minimum_press_duration`
// seconds on the dispatch clock: began then, changed as the finger moves, ended when it lifts.
class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  std::string ClassName() const override { return "UILongPressGestureRecognizer"; }
  double minimum_press_duration() const { return minimum_press_duration_; }
  void set_minimum_press_duration(double seconds) { minimum_press_duration_ = seconds; }
  double allowable_movement() const { return allowable_movement_; }
  void set_allowable_movement(double points) { allowable_movement_ = points; }

 protected:
  void OnBegan() override;
  void OnMoved() override;
  void OnEnded() override;

 private:
  double minimum_press_duration_ = 0.5;
  double allowable_movement_ = 10;
  uint64_t press_ = 0;  // which press the pending timer belongs to
};

// A drag: began once the finger has moved 10 points, changed at each move, ended when it lifts.
// Touches come one finger at a time, so a minimum above 1 (or a maximum below 1) never begins.
class PanGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  std::string ClassName() const override { return "UIPanGestureRecognizer"; }
  int minimum_number_of_touches() const { return minimum_number_of_touches_; }
  void set_minimum_number_of_touches(int touches) { minimum_number_of_touches_ = touches; }
  int maximum_number_of_touches() const { return maximum_number_of_touches_; }
  void set_maximum_number_of_touches(int touches) { maximum_number_of_touches_ = touches; }
  // The movement since the gesture began, in `view`'s bounds (nullptr: the root's).
  Point TranslationInView(const ui::View* view) const;

 protected:
  void OnBegan() override;
  void OnMoved() override;
  void OnEnded() override;

 private:
  int minimum_number_of_touches_ = 1;
  int maximum_number_of_touches_ = 1 << 30;
};

// The phases of one finger on the screen.
enum class TouchPhase {
  kBegan,
  kMoved,
  kEnded,
  kCancelled,
};

// The touch driver, the one way touches reach views: one finger at a time, at `location` in
// `root`'s coordinates. A touch begins on the view that root->HitTest finds; the InteractiveViews
// from that view up to the root get it on their recognizers (nearest view first), and the hit
// view itself gets its touch phases when it is an InteractiveView. A new touch ends (cancels)
// one still down. The later phases go to the touch down, wherever it began: they need no root
// (nullptr), and a cancel no location. Main queue only.
void DeliverTouch(const std::shared_ptr<ui::View>& root, TouchPhase phase, Point location);

}  // namespace platform::mapkit
