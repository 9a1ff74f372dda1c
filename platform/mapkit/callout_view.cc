/*
 * Builds and places a map callout bubble. CalloutMaskedBackgroundView paints a white body with a
 * stepped arrow in its bottom kArrowHeight points. CalloutView sizes the bubble from its content
 * view or its texts, and attaches itself as a subview of the anchor view. PresentCalloutFromRect
 * records the anchor and measures how far the bubble would stick out of the constraining view. It
 * then either calls Place at once, or hides itself, asks the delegate for a delay and places
 * later. A presentation counter shared by present, dismiss and the delayed block makes a stale
 * delayed placement do nothing.
 */
#include "platform/mapkit/callout_view.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/graphics/context.h"
#include "platform/ui/main_queue.h"

namespace platform::mapkit {
namespace {

// BubbleSize adds this height below the content, and DrawContent fills it with the arrow rows.
constexpr double kArrowHeight = 13;
constexpr double kMargin = 12;
constexpr double kLineHeight = 18;
// An estimated width for each character of title or subtitle, used only when there is no content
// view.
constexpr double kCharacterWidth = 7;
constexpr double kMinimumWidth = 75;

}  // namespace

CalloutMaskedBackgroundView::CalloutMaskedBackgroundView() {}

void CalloutMaskedBackgroundView::DrawContent(graphics::Context& context) const {
  const Rect& b = bounds();
  graphics::Color white = graphics::Color::White();
  // The body fills everything above the arrow, so a content view placed at (0, 0) sits on it.
  context.FillRect(graphics::MakeRect(0, 0, b.size.width, b.size.height - kArrowHeight), white);
  // The arrow, as steps narrowing towards the anchor.
  for (int step = 0; step < static_cast<int>(kArrowHeight); ++step) {
    // Each row is 2 * half wide and centred on the bubble's middle. With kArrowHeight 13, the
    // first row is 26 points wide and the last one, touching the tip, is 2 points wide.
    double half = kArrowHeight - step;
    context.FillRect(graphics::MakeRect(b.size.width / 2 - half,
                                        b.size.height - kArrowHeight + step, 2 * half, 1),
                     white);
  }
}

std::shared_ptr<CalloutView> CalloutView::PlatformCalloutView() {
  auto callout = std::make_shared<CalloutView>();
  callout->SetBackgroundView(std::make_shared<CalloutMaskedBackgroundView>());
  return callout;
}

CalloutView::CalloutView() = default;

void CalloutView::SetContentView(std::shared_ptr<ui::View> view) {
  // It is removed only if it is still this callout's subview, so a view that was moved elsewhere
  // is left where it is.
  if (content_view_ && content_view_->superview().get() == this)
    content_view_->RemoveFromSuperview();
  content_view_ = std::move(view);
  // While presented, placing again attaches the new view and resizes the background.
  if (presented_) Place();
}

void CalloutView::SetBackgroundView(std::shared_ptr<CalloutBackgroundView> view) {
  if (background_view_ && background_view_->superview().get() == this) {
    background_view_->RemoveFromSuperview();
  }
  background_view_ = std::move(view);
  if (presented_) Place();
}

// For example, a 100 × 40 content view gives 100 × 53. The title "Vehicle" alone gives width
// max(75, 7 × 7 + 24) = 75 and height 18 + 12 + 13 = 43.
Size CalloutView::BubbleSize() const {
  if (content_view_) {
    Size content = content_view_->bounds().size;
    return {content.width, content.height + kArrowHeight};
  }
  size_t characters = std::max(title_ ? title_->size() : 0, subtitle_ ? subtitle_->size() : 0);
  int lines = (title_ ? 1 : 0) + (subtitle_ ? 1 : 0);
  double width = std::max(kMinimumWidth, characters * kCharacterWidth + 2 * kMargin);
  // At least one line's height is counted, even with neither text set.
  double height = std::max(1, lines) * kLineHeight + 2 * kMargin / 2;
  return {width, height + kArrowHeight};
}

void CalloutView::PresentCalloutFromRect(const Rect& rect, const std::shared_ptr<ui::View>& view,
                                         const std::shared_ptr<ui::View>& constrained_to,
                                         bool /*animated*/) {
  ui::CheckMainQueue("CalloutView::PresentCalloutFromRect");
  if (!view || !constrained_to) return;
  // The number of this presentation. Dismissing or presenting again bumps the counter, so a
  // delayed block holding an older number does nothing.
  uint64_t presentation = ++presentation_;
  presented_ = true;
  anchor_rect_ = rect;
  anchor_view_ = view;
  constrained_to_ = constrained_to;

  // Where the bubble would stand now, and how far it would stick out.
  Size size = BubbleSize();
  // The arrow tip is the middle of the rect's top edge, converted into constrained_to's
  // coordinates so it can be compared with its bounds.
  Point tip = view->ConvertPoint({rect.MidX(), rect.origin.y}, constrained_to.get());
  double x = tip.x + callout_offset_.x - size.width / 2;
  double y = tip.y + callout_offset_.y - size.height;
  const Rect& limits = constrained_to->bounds();
  Size overflow;
  // Horizontal overflow is positive when the bubble sticks out on the left and negative on the
  // right. For example, a 100-wide bubble with its tip at x 290 in 300-wide bounds spans 240 to
  // 340, giving -40.
  if (x < limits.origin.x) {
    overflow.width = limits.origin.x - x;
  } else if (x + size.width > limits.origin.x + limits.size.width) {
    overflow.width = limits.origin.x + limits.size.width - (x + size.width);
  }
  // Vertically, only sticking out above the top is measured.
  if (y < limits.origin.y) overflow.height = limits.origin.y - y;

  double delay = 0;
  if (overflow.width != 0 || overflow.height != 0) {
    // If the delegate is gone, the delay stays 0 and the bubble is placed at once.
    if (auto delegate = delegate_.lock())
      delay = delegate->DelayForRepositionWithSize(*this, overflow);
  }
  // Zero, negative, NaN and infinite delays all place at once. The counter check covers a delegate
  // that dismissed or presented again during its call.
  if (!(delay > 0) || !std::isfinite(delay)) {
    if (presented_ && presentation == presentation_) Place();
    return;
  }
  // The bubble stays hidden until the delayed Place, so the old placement is not seen while the
  // delegate moves content.
  SetHidden(true);
  const dispatch::Duration wait = dispatch::DurationFromSeconds(delay);
  std::weak_ptr<ui::View> weak = weak_from_this();
  dispatch::DispatchQueue::Main()->AsyncAfter(wait, [weak, presentation] {
    auto self = std::static_pointer_cast<CalloutView>(weak.lock());
    // The weak reference lets the callout be destroyed before the delay ends. Dismissing or
    // presenting again in the meantime leaves this block a no-op.
    if (self && self->presented_ && presentation == self->presentation_) self->Place();
  });
}

void CalloutView::Place() {
  // The anchor and constraining views are held weakly, so if either is gone nothing is placed.
  auto view = anchor_view_.lock();
  auto constrained_to = constrained_to_.lock();
  if (!view || !constrained_to) return;
  Size size = BubbleSize();
  // The bubble belongs to the view it points from, so that touches on it reach that view's
  // gesture recognizers.
  Point tip{anchor_rect_.MidX(), anchor_rect_.origin.y};
  // The frame is in the anchor view's own coordinates. Computing it only now means a delayed
  // placement follows the anchor view after the delegate moved it.
  SetFrame({{tip.x + callout_offset_.x - size.width / 2, tip.y + callout_offset_.y - size.height},
            size});
  if (superview() != view) view->AddSubview(shared_from_this());
  if (background_view_) {
    background_view_->SetFrame({{0, 0}, size});
    // Inserting at index 0 keeps the background below the content view.
    if (background_view_->superview().get() != this) InsertSubview(background_view_, 0);
  }
  if (content_view_) {
    Size content = content_view_->bounds().size;
    // The content keeps its own size at the top-left corner, and the arrow rows stay below it.
    content_view_->SetFrame({{0, 0}, content});
    if (content_view_->superview().get() != this) AddSubview(content_view_);
  }
  SetHidden(false);
}

void CalloutView::DismissCalloutAnimated(bool /*animated*/) {
  ui::CheckMainQueue("CalloutView::DismissCalloutAnimated");
  presented_ = false;
  // This invalidates any delayed placement still waiting from PresentCalloutFromRect.
  ++presentation_;
  RemoveFromSuperview();
}

std::shared_ptr<ui::View> CalloutView::HitTest(const Point& point) {
  // While dismissed, or before the delayed placement attaches it, touches pass through the bubble.
  if (!presented_ || !superview()) return nullptr;
  return ui::View::HitTest(point);
}

}  // namespace platform::mapkit
