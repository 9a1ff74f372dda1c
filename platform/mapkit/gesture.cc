/*
 * Turns raw touch phases into view callbacks and gesture recognizer state changes, one touch at a
 * time. DeliverTouch drives a process-wide ActiveTouch. When a touch begins, it hit-tests the
 * root, collects the recognizers of every InteractiveView from the hit view up to the root, and
 * calls TouchesBegan on the hit view. It keeps only the recognizers whose Receive accepts the
 * touch, and later moves, ends and cancels go to the hit view and to those recognizers. Each
 * recognizer keeps the touch's start and latest location and a GestureState that its subclass
 * moves forward. SetState runs the actions for every state except possible and failed.
 */
#include "platform/mapkit/gesture.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/ui/main_queue.h"

namespace platform::mapkit {
namespace {

// How far a finger may move and still tap, and must move to pan, in points.
constexpr double kTapSlop = 10;
// A tap fails once movement is more than kTapSlop. A pan begins once movement is kPanThreshold or
// more, so exactly 10 points both keeps a tap and begins a pan.
constexpr double kPanThreshold = 10;

// The one touch down now (main queue only; never destroyed).
struct ActiveTouch {
  // This is true from an accepted begin until end or cancel. Every driver function checks it
  // first, so stray moves and ends are ignored.
  bool down = false;
  Touch touch;
  // These are held weakly, so a recognizer destroyed during a touch is skipped and not kept alive.
  std::vector<std::weak_ptr<GestureRecognizer>> recognizers;
};

ActiveTouch& Active() {
  static auto* active = new ActiveTouch();
  return *active;
}

// This is null when the hit view is gone or is not an InteractiveView. Its Touches callbacks are
// then skipped.
std::shared_ptr<InteractiveView> HitInteractiveView(const Touch& touch) {
  return std::dynamic_pointer_cast<InteractiveView>(touch.view.lock());
}

template <typename F>
void ForEachRecognizer(F f) {
  auto recognizers = Active().recognizers;  // an action may start another touch
  for (const auto& weak : recognizers) {
    if (auto recognizer = weak.lock()) f(*recognizer);
  }
}

}  // namespace

Point Touch::LocationInView(const ui::View* in_view) const {
  auto root_view = root.lock();
  // location is in the root's coordinates. Once the root is gone it is returned unconverted.
  if (!root_view) return location;
  return root_view->ConvertPoint(location, in_view);
}

// ---- InteractiveView ----

void InteractiveView::AddGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
  ui::CheckMainQueue("InteractiveView::AddGestureRecognizer");
  if (!recognizer) return;
  // The recognizer points back to the view weakly, while the view owns the recognizer.
  recognizer->view_ = weak_from_this();
  gesture_recognizers_.push_back(std::move(recognizer));
}

void InteractiveView::RemoveGestureRecognizer(const GestureRecognizer& recognizer) {
  ui::CheckMainQueue("InteractiveView::RemoveGestureRecognizer");
  // Recognizers are matched by address, so only the first entry for this object is removed.
  auto it = std::find_if(gesture_recognizers_.begin(), gesture_recognizers_.end(),
                         [&](const auto& r) { return r.get() == &recognizer; });
  if (it == gesture_recognizers_.end()) return;
  (*it)->view_.reset();
  gesture_recognizers_.erase(it);
}

void InteractiveView::AddInternalGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
  if (!recognizer) return;
  recognizer->view_ = weak_from_this();
  // BeginTouch collects these together with the public ones, hit view first, so both receive
  // touches.
  internal_gesture_recognizers_.push_back(std::move(recognizer));
}

// These do nothing by default. The driver calls them on the hit view before its recognizers.
void InteractiveView::TouchesBegan(const Touch& /*touch*/) {}
void InteractiveView::TouchesMoved(const Touch& /*touch*/) {}
void InteractiveView::TouchesEnded(const Touch& /*touch*/) {}
void InteractiveView::TouchesCancelled(const Touch& /*touch*/) {}

// ---- GestureRecognizer ----

GestureRecognizer::GestureRecognizer(Action action) {
  // An empty action is dropped, so SetState never calls an empty function.
  if (action) actions_.push_back(std::move(action));
}

void GestureRecognizer::AddAction(Action action) {
  if (action) actions_.push_back(std::move(action));
}

void GestureRecognizer::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  // Disabling while a touch is tracked ends it now. A gesture in progress reports cancelled to its
  // actions. One still possible only fails, which runs no action.
  if (enabled || !tracking_) return;
  OnCancelled();
  tracking_ = false;
  state_ = GestureState::kPossible;
}

Point GestureRecognizer::LocationInView(const ui::View* view) const {
  return touch_.LocationInView(view);
}

bool GestureRecognizer::Receive(const Touch& touch) {
  if (!enabled_) return false;
  // The filter can refuse a touch. A refused recognizer is not kept and sees no later phases of
  // that touch.
  if (should_receive_touch_ && !should_receive_touch_(*this, touch)) return false;
  // start_ is the location at the begin. Movement and pan translation are measured from it.
  touch_ = touch;
  start_ = touch.location;
  tracking_ = true;
  state_ = GestureState::kPossible;
  OnBegan();
  return true;
}

void GestureRecognizer::Moved(const Touch& touch) {
  if (!tracking_) return;
  touch_ = touch;
  OnMoved();
}

void GestureRecognizer::Ended(const Touch& touch) {
  if (!tracking_) return;
  touch_ = touch;
  // OnEnded runs while tracking_ is still true. Only afterwards is the state reset to possible for
  // the next touch.
  OnEnded();
  tracking_ = false;
  state_ = GestureState::kPossible;
}

void GestureRecognizer::Cancelled(const Touch& touch) {
  if (!tracking_) return;
  touch_ = touch;
  OnCancelled();
  tracking_ = false;
  state_ = GestureState::kPossible;
}

void GestureRecognizer::OnCancelled() {
  // Only a gesture that already began reports cancelled to its actions. Any other state fails.
  if (state_ == GestureState::kBegan || state_ == GestureState::kChanged) {
    SetState(GestureState::kCancelled);
  } else {
    SetState(GestureState::kFailed);
  }
}

void GestureRecognizer::SetState(GestureState state) {
  state_ = state;
  // Possible and failed change the state silently. Every other state runs all actions each time it
  // is set, including repeated changed states.
  if (state == GestureState::kPossible || state == GestureState::kFailed) return;
  // The actions are copied so an action that adds another one does not invalidate this loop.
  auto actions = actions_;
  for (const auto& action : actions) action(*this);
}

double GestureRecognizer::Movement() const {
  // This is the straight-line distance from the start. For example, a move of (6, 8) is 10.
  return std::hypot(touch_.location.x - start_.x, touch_.location.y - start_.y);
}

// ---- Tap ----

void TapGestureRecognizer::OnBegan() {}

void TapGestureRecognizer::OnMoved() {
  // Moving past the slop fails the tap, so a later end does not fire it.
  if (state() == GestureState::kPossible && Movement() > kTapSlop) SetState(GestureState::kFailed);
}

void TapGestureRecognizer::OnEnded() {
  // A tap ends, firing its actions, only if it never failed and the finger ends within the slop.
  if (state() == GestureState::kPossible && Movement() <= kTapSlop) {
    SetState(GestureState::kEnded);
  }
}

// ---- Long press ----

void LongPressGestureRecognizer::OnBegan() {
  // This token identifies the current press. OnEnded and any later press bump it, so an older
  // timer finds a different value and does nothing.
  uint64_t press = ++press_;
  // A NaN, infinite, zero or negative duration becomes 0. The begin is still queued, not done at
  // once.
  double seconds = std::isfinite(minimum_press_duration_) && minimum_press_duration_ > 0
                       ? minimum_press_duration_
                       : 0;
  const dispatch::Duration delay = dispatch::DurationFromSeconds(seconds);
  std::weak_ptr<GestureRecognizer> weak = weak_from_this();
  dispatch::DispatchQueue::Main()->AsyncAfter(delay, [weak, press] {
    auto self = std::static_pointer_cast<LongPressGestureRecognizer>(weak.lock());
    // The timer begins the gesture only if the same press is still tracked and nothing failed it
    // meanwhile.
    if (!self || press != self->press_ || !self->tracking() ||
        self->state() != GestureState::kPossible) {
      return;
    }
    self->SetState(GestureState::kBegan);
  });
}

void LongPressGestureRecognizer::OnMoved() {
  if (state() == GestureState::kPossible) {
    // Moving too far before the timer fires fails the press, so the timer finds the state is no
    // longer possible.
    if (Movement() > allowable_movement_) SetState(GestureState::kFailed);
    return;
  }
  if (state() == GestureState::kBegan || state() == GestureState::kChanged) {
    SetState(GestureState::kChanged);
  }
}

void LongPressGestureRecognizer::OnEnded() {
  // Bumping the token invalidates a timer that has not fired yet.
  ++press_;
  if (state() == GestureState::kBegan || state() == GestureState::kChanged) {
    SetState(GestureState::kEnded);
  } else if (state() == GestureState::kPossible) {
    // Lifting before the minimum duration fails the press silently.
    SetState(GestureState::kFailed);
  }
}

// ---- Pan ----

Point PanGestureRecognizer::TranslationInView(const ui::View* view) const {
  // The start location is copied into a touch with the same root, so both points convert the same
  // way.
  Touch from = touch();
  from.location = start();
  Point a = from.LocationInView(view);
  Point b = touch().LocationInView(view);
  return {b.x - a.x, b.y - a.y};
}

void PanGestureRecognizer::OnBegan() {}

void PanGestureRecognizer::OnMoved() {
  // The driver tracks one touch at a time, so a pan that needs more touches, or allows none, never
  // begins.
  if (minimum_number_of_touches_ > 1 || maximum_number_of_touches_ < 1) return;
  if (state() == GestureState::kPossible) {
    // The pan begins once movement reaches 10 points. Each later move reports changed.
    if (Movement() >= kPanThreshold) SetState(GestureState::kBegan);
    return;
  }
  if (state() == GestureState::kBegan || state() == GestureState::kChanged) {
    SetState(GestureState::kChanged);
  }
}

void PanGestureRecognizer::OnEnded() {
  // A pan that never began ends silently, with no action.
  if (state() == GestureState::kBegan || state() == GestureState::kChanged) {
    SetState(GestureState::kEnded);
  }
}

// ---- The touch driver ----

namespace {

void CancelActiveTouch() {
  ActiveTouch& active = Active();
  if (!active.down) return;
  // down is cleared first, so a callback that cancels or begins a touch does not cancel this one
  // again.
  active.down = false;
  Touch touch = active.touch;
  if (auto view = HitInteractiveView(touch)) view->TouchesCancelled(touch);
  ForEachRecognizer([&](GestureRecognizer& r) { r.Cancelled(touch); });
  active.recognizers.clear();
}

void BeginTouch(const std::shared_ptr<ui::View>& root, Point location) {
  // A new begin while one touch is down cancels the old one first, keeping one touch at a time.
  if (Active().down) CancelActiveTouch();
  if (!root) return;
  // If nothing is hit, no touch becomes active, and later moves and ends are ignored.
  std::shared_ptr<ui::View> hit = root->HitTest(location);
  if (!hit) return;
  ActiveTouch& active = Active();
  active.down = true;
  active.touch = Touch{root, hit, location};
  active.recognizers.clear();
  std::vector<std::shared_ptr<GestureRecognizer>> candidates;
  // The walk goes from the hit view outward through its superviews, so inner views' recognizers
  // come first. It stops at the root.
  for (std::shared_ptr<ui::View> view = hit; view; view = view->superview()) {
    auto* interactive = dynamic_cast<InteractiveView*>(view.get());
    if (interactive != nullptr) {
      for (const auto& r : interactive->gesture_recognizers()) candidates.push_back(r);
      for (const auto& r : interactive->internal_gesture_recognizers()) candidates.push_back(r);
    }
    if (view == root) break;
  }
  // The hit view hears the begin before any recognizer receives it.
  if (auto view = HitInteractiveView(active.touch)) view->TouchesBegan(active.touch);
  for (const auto& recognizer : candidates) {
    // Every candidate may accept the touch. They all track it together, and nothing makes one
    // recognizer win over another.
    if (recognizer->Receive(active.touch)) active.recognizers.push_back(recognizer);
  }
}

void MoveTouch(Point location) {
  ActiveTouch& active = Active();
  if (!active.down) return;
  // The stored touch keeps the root and hit view from the begin. Only the location changes.
  active.touch.location = location;
  Touch touch = active.touch;
  if (auto view = HitInteractiveView(touch)) view->TouchesMoved(touch);
  ForEachRecognizer([&](GestureRecognizer& r) { r.Moved(touch); });
}

void EndTouch(Point location) {
  ActiveTouch& active = Active();
  if (!active.down) return;
  active.touch.location = location;
  // The touch is no longer down before the callbacks run, so one of them can begin a new touch
  // cleanly.
  active.down = false;
  Touch touch = active.touch;
  if (auto view = HitInteractiveView(touch)) view->TouchesEnded(touch);
  ForEachRecognizer([&](GestureRecognizer& r) { r.Ended(touch); });
  active.recognizers.clear();
}

}  // namespace

void DeliverTouch(const std::shared_ptr<ui::View>& root, TouchPhase phase, Point location) {
  ui::CheckMainQueue("DeliverTouch");
  switch (phase) {
    case TouchPhase::kBegan:
      BeginTouch(root, location);
      return;
    case TouchPhase::kMoved:
      MoveTouch(location);
      return;
    case TouchPhase::kEnded:
      EndTouch(location);
      return;
    case TouchPhase::kCancelled:
      CancelActiveTouch();
      return;
  }
}

}  // namespace platform::mapkit
