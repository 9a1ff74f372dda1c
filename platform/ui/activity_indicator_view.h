#pragma once

#include "platform/ui/view.h"

namespace platform::ui {

// The platform's spinner: a small view that turns while animating. Only its state and colour
// are kept; it draws nothing of its own. Main queue only.
class ActivityIndicatorView : public View {
 public:
  enum class Style { kWhiteLarge = 0, kWhite = 1, kGray = 2 };

  explicit ActivityIndicatorView(Style style = Style::kWhite)
      : View(Rect{{0, 0}, style == Style::kWhiteLarge ? Size{37, 37} : Size{20, 20}}),
        style_(style),
        color_(style == Style::kGray ? Color::FromRGBA(0.5, 0.5, 0.5, 1) : Color::White()) {}

  Style style() const { return style_; }
  const Color& color() const { return color_; }
  void SetColor(const Color& color) { color_ = color; }
  bool is_animating() const { return animating_; }
  void StartAnimating() { animating_ = true; }
  void StopAnimating() { animating_ = false; }

 private:
  Style style_;
  Color color_;
  bool animating_ = false;
};

}  // namespace platform::ui
