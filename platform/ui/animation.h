#pragma once

#include <functional>

namespace platform::ui {

struct AnimationOptions {
  bool curve_linear = false;            // linear timing instead of ease-in-out
  bool allow_user_interaction = false;  // touches reach the views while it runs
};

// A view animation: `animations` runs at once, and what it sets is the animation's end state;
// `completion` (when given) gets true on the main queue `seconds` later on the dispatch clock (a
// duration that is negative or not a number counts as 0). Main queue.
void Animate(double seconds, const std::function<void()>& animations,
             std::function<void(bool finished)> completion = nullptr,
             AnimationOptions options = {});

// True while an animation block runs: changes made now animate with it.
bool IsInsideAnimation();

}  // namespace platform::ui
