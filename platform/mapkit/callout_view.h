#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/mapkit/geometry.h"
#include "platform/ui/view.h"

namespace platform::mapkit {

class CalloutView;

// What the callout asks of the view it is constrained to.
class CalloutViewDelegate {
 public:
  virtual ~CalloutViewDelegate() = default;
  // The callout would overflow the constraining view by `offset` (positive width: it sticks out
  // on the left, so the content should move right; positive height: on top, move down). The
  // answer is the delay, in seconds, after which the callout appears; 0 when the delegate did
  // not move anything.
  virtual double DelayForRepositionWithSize(CalloutView& callout, const Size& offset) = 0;
};

// The bubble's background view. The base draws nothing: a callout with it shows only its
// content.
class CalloutBackgroundView : public ui::View {
 public:
  using ui::View::View;
  std::string ClassName() const override { return "CalloutBackgroundView"; }
};

// The usual bubble: a white rounded body with an arrow pointing at the anchor.
class CalloutMaskedBackgroundView : public CalloutBackgroundView {
 public:
  CalloutMaskedBackgroundView();
  std::string ClassName() const override { return "CalloutMaskedBackgroundView"; }
  void DrawContent(graphics::Context& context) const override;
};

// The callout bubble: a title and subtitle, or a content view, on a background, that points at
// a rectangle of a view. One per map. Main queue only.
class CalloutView : public ui::View {
 public:
  // The platform-default instance: a masked background, no texts, no content, offset (0, 0).
  static std::shared_ptr<CalloutView> PlatformCalloutView();
  CalloutView();
  std::string ClassName() const override { return "CalloutView"; }

  void SetDelegate(std::weak_ptr<CalloutViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<CalloutViewDelegate> delegate() const { return delegate_.lock(); }

  const std::optional<std::string>& title() const { return title_; }
  void SetTitle(std::optional<std::string> title) { title_ = std::move(title); }
  const std::optional<std::string>& subtitle() const { return subtitle_; }
  void SetSubtitle(std::optional<std::string> subtitle) { subtitle_ = std::move(subtitle); }
  // A view shown in place of the texts, at its own size.
  const std::shared_ptr<ui::View>& content_view() const { return content_view_; }
  void SetContentView(std::shared_ptr<ui::View> view);
  const std::shared_ptr<CalloutBackgroundView>& background_view() const { return background_view_; }
  void SetBackgroundView(std::shared_ptr<CalloutBackgroundView> view);
  // Moves the bubble from where it would point.
  const Point& callout_offset() const { return callout_offset_; }
  void SetCalloutOffset(const Point& offset) { callout_offset_ = offset; }

  // The bubble's size for its current content: the content view's size, or one line a text
  // (title, subtitle) with margins.
  Size BubbleSize() const;

  // Shows the bubble above `rect` (in `view`'s bounds; its arrow at the middle of the rect's
  // top edge, moved by the offset), as a subview of `view`. When it would stick out of
  // `constrained_to`'s bounds, the delegate is asked to move the content by the overflow and
  // the bubble appears after the delay it answers (placed again then, against `view`'s new
  // position); otherwise at once. Presenting again replaces the previous presentation.
  void PresentCalloutFromRect(const Rect& rect, const std::shared_ptr<ui::View>& view,
                              const std::shared_ptr<ui::View>& constrained_to, bool animated);
  // Takes the bubble away (a pending presentation too).
  void DismissCalloutAnimated(bool animated);
  // Shown, or about to be after a reposition delay.
  bool presented() const { return presented_; }

  // Nothing while the bubble is not shown.
  std::shared_ptr<ui::View> HitTest(const Point& point) override;

 private:
  void Place();

  std::weak_ptr<CalloutViewDelegate> delegate_;
  std::optional<std::string> title_;
  std::optional<std::string> subtitle_;
  std::shared_ptr<ui::View> content_view_;
  std::shared_ptr<CalloutBackgroundView> background_view_;
  Point callout_offset_;
  bool presented_ = false;
  uint64_t presentation_ = 0;  // which presentation a pending reposition delay belongs to
  Rect anchor_rect_;
  std::weak_ptr<ui::View> anchor_view_;
  std::weak_ptr<ui::View> constrained_to_;
};

}  // namespace platform::mapkit
