/*
 * Implements View, whose geometry is a centre plus bounds and whose tree has strong links to
 * children and weak links to parents. It also does layout passes, point conversion, hit testing
 * and property observation. Each setter checks the main queue, stores its value and then calls
 * DidChange for the keys it affects, so observers see the new state. Point conversion always
 * passes through the root's coordinates: ToRoot climbs parent by parent, and FromRoot walks the
 * same chain back down. Subviews added while the view has no shared owner wait for AdoptSubviews,
 * which runs at the next insertion or layout pass.
 */
#include "platform/ui/view.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/ui/main_queue.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

// All views share one counter that starts above 0, so no token is 0 and no two observations share
// a token.
ObservationToken NextToken() {
  // Main queue only, like every view call.
  static ObservationToken last = 0;
  return ++last;
}

// Turns p by `radians` about the origin. With y growing downward, positive angles turn clockwise
// on screen: (−50, −25) turned by π/2 gives (25, −50).
Point Rotate(Point p, double radians) {
  double c = std::cos(radians);
  double s = std::sin(radians);
  return {p.x * c - p.y * s, p.x * s + p.y * c};
}

}  // namespace

View::View() = default;

// A frame of (10, 20, 100, 50) gives bounds (0, 0, 100, 50) and centre (60, 45).
View::View(const Rect& frame) : bounds_{{0, 0}, frame.size}, center_{frame.MidX(), frame.MidY()} {}

View::~View() = default;

std::string View::Describe() const {
  const std::string& name = component_.empty() ? std::string("View") : component_;
  // A view with no component and tag 0 prints as "View (tag 0)".
  return foundation::StringPrintf("%s (tag %lld)", name.c_str(), static_cast<long long>(tag_));
}

Rect View::frame() const {
  // The frame is derived, not stored. Only the bounds' size and the centre count, so moving the
  // bounds' origin never moves the frame.
  return {{center_.x - bounds_.size.width / 2, center_.y - bounds_.size.height / 2}, bounds_.size};
}

void View::SetFrame(const Rect& frame) {
  CheckMainQueue("View::SetFrame");
  // The bounds keep their origin; only the size comes from the frame.
  bounds_.size = frame.size;
  center_ = {frame.MidX(), frame.MidY()};
  SetNeedsLayout();
  DidChange("frame");
  DidChange("bounds");
  DidChange("center");
}

void View::SetBounds(const Rect& bounds) {
  CheckMainQueue("View::SetBounds");
  bounds_ = bounds;
  // New bounds change the subviews' coordinate space, so layout is marked; SetCenter below moves
  // the view without marking it.
  SetNeedsLayout();
  DidChange("bounds");
  DidChange("frame");
}

void View::SetCenter(const Point& center) {
  CheckMainQueue("View::SetCenter");
  center_ = center;
  DidChange("center");
  DidChange("frame");
}

void View::SetAlpha(double alpha) {
  CheckMainQueue("View::SetAlpha");
  alpha_ = Color::Clamp01(alpha);
  DidChange("alpha");
}

void View::SetHidden(bool hidden) {
  CheckMainQueue("View::SetHidden");
  hidden_ = hidden;
  DidChange("hidden");
}

void View::SetRotation(double radians) {
  CheckMainQueue("View::SetRotation");
  // Infinite or NaN angles become 0, so conversion and drawing get a finite angle.
  rotation_ = std::isfinite(radians) ? radians : 0;
  DidChange("rotation");
}

void View::SetBackgroundColor(const Color& color) {
  CheckMainQueue("View::SetBackgroundColor");
  background_color_ = color;
  DidChange("backgroundColor");
}

void View::SetClipsToBounds(bool clips) {
  CheckMainQueue("View::SetClipsToBounds");
  // There is no DidChange call here, so this property cannot be observed.
  clips_to_bounds_ = clips;
}

void View::AddSubview(const std::shared_ptr<View>& view) { InsertSubview(view, subviews_.size()); }

void View::InsertSubview(std::shared_ptr<View> view, size_t index) {
  CheckMainQueue("View::InsertSubview");
  if (!view || view.get() == this) return;
  // A view cannot become a subview of its own descendant.
  for (auto ancestor = superview(); ancestor; ancestor = ancestor->superview()) {
    // If `view` is an ancestor of this view, adding it would close a cycle, so nothing changes.
    if (ancestor == view) return;
  }
  // Detaching first means a view re-inserted into this same parent leaves the list before the
  // index is clamped. The by-value parameter keeps the view alive while its old parent erases it.
  view->DetachFromSuperview();
  // For example, index 99 into an empty list becomes 0.
  index = std::min(index, subviews_.size());
  // The reference is taken before the move, which empties `view`.
  View& added = *view;
  subviews_.insert(subviews_.begin() + static_cast<ptrdiff_t>(index), std::move(view));
  // Only the added view needs its link upward, unless some still wait for theirs.
  std::weak_ptr<View> self = weak_from_this();
  // An expired weak self means the constructor is still running; AdoptSubviews then records that
  // links are pending.
  if (subviews_await_link_ || self.expired()) {
    AdoptSubviews();
  } else {
    added.superview_ = std::move(self);
  }
  SetNeedsLayout();
}

void View::AdoptSubviews() {
  // In a constructor the view has no shared owner yet: its subviews get their link upward at
  // the next insertion or layout pass.
  std::weak_ptr<View> self = weak_from_this();
  // The flag is set while the view has no owner and cleared once the links are made.
  subviews_await_link_ = self.expired();
  if (subviews_await_link_) return;
  for (const auto& child : subviews_) {
    // Only missing links are filled; subviews that are already linked keep theirs.
    if (child->superview_.expired()) child->superview_ = self;
  }
}

void View::RemoveFromSuperview() {
  CheckMainQueue("View::RemoveFromSuperview");
  DetachFromSuperview();
}

void View::DetachFromSuperview() {
  // The parent is locked before the reset so that it outlives the erase below.
  std::shared_ptr<View> parent = superview();
  superview_.reset();
  if (!parent) return;
  auto& siblings = parent->subviews_;
  // Removes by pointer identity; the parent's layout is then marked.
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const auto& view) { return view.get() == this; }),
                 siblings.end());
  parent->SetNeedsLayout();
}

std::shared_ptr<Window> View::window() const {
  // shared_from_this needs a shared owner, which make_shared construction gives.
  std::shared_ptr<const View> root = shared_from_this();
  while (auto parent = root->superview()) root = parent;
  // The result is nullptr when the topmost ancestor is not a Window.
  return std::dynamic_pointer_cast<Window>(std::const_pointer_cast<View>(root));
}

void View::InsertScriptSubview(const std::shared_ptr<View>& child, size_t index) {
  CheckMainQueue("View::InsertScriptSubview");
  if (!child) return;
  // The index is clamped into the script list; InsertSubview then clamps the same index again
  // against subviews_.
  index = std::min(index, script_subviews_.size());
  script_subviews_.insert(script_subviews_.begin() + static_cast<std::ptrdiff_t>(index), child);
  InsertSubview(child, index);
}

void View::RemoveScriptSubview(const std::shared_ptr<View>& child) {
  CheckMainQueue("View::RemoveScriptSubview");
  auto it = std::find(script_subviews_.begin(), script_subviews_.end(), child);
  if (it == script_subviews_.end()) return;
  script_subviews_.erase(it);
  // Only a child still under this view is detached; a child that has moved elsewhere stays where
  // it is.
  if (child->superview().get() == this) child->RemoveFromSuperview();
}

void View::SetNeedsLayout() { needs_layout_ = true; }

void View::LayoutIfNeeded() {
  CheckMainQueue("View::LayoutIfNeeded");
  // Links any subviews added during construction before anything walks the tree.
  AdoptSubviews();
  if (needs_layout_) {
    // The flag is cleared before LayoutSubviews, so a SetNeedsLayout made inside it stays pending
    // for a later pass.
    needs_layout_ = false;
    LayoutSubviews();
  }
  // Iterates a copy, so a child's layout that changes this list doesn't disturb the loop.
  std::vector<std::shared_ptr<View>> children = subviews_;
  for (const auto& child : children) child->LayoutIfNeeded();
}

void View::LayoutSubviews() {}

void View::SetNeedsDisplay() {
  CheckMainQueue("View::SetNeedsDisplay");
  // This only counts the request; nothing is redrawn here.
  ++display_requests_;
}

void View::DrawContent(graphics::Context& /*context*/) const {}

// A point in a view's bounds is, in its superview's bounds, centre + rotation × (point − the
// bounds' middle). The root's bounds are the space that every view of the tree shares.
Point View::ToRoot(Point point) const {
  // Climbs until the root, whose own centre and rotation are never applied. Grandchild (0, 0),
  // with centre (20, 20) and middle (10, 10), gives (10, 10) in child and then (110, 110) in the
  // root.
  const View* view = this;
  std::shared_ptr<View> parent = view->superview();
  while (parent) {
    Point turned =
        Rotate({point.x - view->bounds_.MidX(), point.y - view->bounds_.MidY()}, view->rotation_);
    point = {view->center_.x + turned.x, view->center_.y + turned.y};
    view = parent.get();
    parent = view->superview();
  }
  return point;
}

Point View::FromRoot(Point point) const {
  // The inverse of ToRoot, applied from the topmost view down: subtract the centre, turn by
  // −rotation, add the bounds' middle. At a quarter turn, (175, 75) in the root gives (0, 0) in
  // child.
  std::vector<std::shared_ptr<const View>> chain;  // this view up to, not including, the root
  for (std::shared_ptr<const View> view = shared_from_this(); view->superview();
       view = view->superview()) {
    chain.push_back(view);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const View& view = **it;
    Point turned = Rotate({point.x - view.center_.x, point.y - view.center_.y}, -view.rotation_);
    point = {turned.x + view.bounds_.MidX(), turned.y + view.bounds_.MidY()};
  }
  return point;
}

std::shared_ptr<View> View::HitTest(const Point& point) {
  // Any of these rules out the view and its whole subtree.
  if (hidden_ || alpha_ < 0.01 || !user_interaction_enabled_) return nullptr;
  // `point` is in this view's bounds, so scrolled bounds shift the test.
  if (!bounds_.Contains(point)) return nullptr;
  std::vector<std::shared_ptr<View>> children = subviews_;  // a hit test may change the tree
  // Topmost first: the last subview is drawn last, so it gets the touch.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // The point is converted into the child's bounds through the shared root, which also accounts
    // for the child's rotation.
    if (auto hit = (*it)->HitTest(ConvertPoint(point, it->get()))) return hit;
  }
  // No subview took the point, so this view does.
  return shared_from_this();
}

Point View::ConvertPoint(const Point& point, const View* view) const {
  Point root = ToRoot(point);
  if (view == nullptr) return root;
  return view->FromRoot(root);
}

ObservationToken View::Observe(std::string key, Observer observer) {
  CheckMainQueue("View::Observe");
  ObservationToken token = NextToken();
  // The observer sits behind a shared_ptr so that DidChange can keep it alive while it runs, even
  // if it ends its own observation.
  observations_.push_back({token, std::move(key), std::make_shared<Observer>(std::move(observer))});
  return token;
}

void View::StopObserving(ObservationToken token) {
  CheckMainQueue("View::StopObserving");
  observations_.erase(std::remove_if(observations_.begin(), observations_.end(),
                                     [token](const auto& o) { return o.token == token; }),
                      observations_.end());
}

void View::DidChange(std::string_view key) {
  // Views that nobody observes return at once.
  if (observations_.empty()) return;
  // Tokens are gathered first, so observers added during these calls wait for the next change.
  std::vector<ObservationToken> due;
  for (const auto& observation : observations_) {
    if (observation.key == key) due.push_back(observation.token);
  }
  for (ObservationToken token : due) {
    // Looked up again: an observer may have ended another (or its own) observation.
    auto it = std::find_if(observations_.begin(), observations_.end(),
                           [token](const auto& o) { return o.token == token; });
    if (it == observations_.end()) continue;
    // A copy of the pointer: without it, erasing the observation inside the call would destroy the
    // function while it runs.
    std::shared_ptr<Observer> observer = it->observer;
    (*observer)(*this, key);
  }
}

}  // namespace platform::ui
