#pragma once

#include <functional>

namespace platform::ui {

// A view animation: `animations` runs at once, and what it sets is the animation's end state (there
// are no frames in between, so neither a timing curve nor touches during the animation matter);
// `completion` (when given) gets true on the main queue `seconds` later on the dispatch clock (a
// duration that is negative or not a number counts as 0, one too long for the clock ends at its
// last instant). Main queue.
void Animate(double seconds, const std::function<void()>& animations,
             std::function<void(bool finished)> completion = nullptr);

// True while an animation block runs: changes made now animate with it.
bool IsInsideAnimation();

// Runs `block` on the main queue right after the completion of the animation whose block is
// running now (after the duration when it has no completion); with no animation block running,
// posts it to the main queue at once. For views that report the end of a change made inside an
// animation block. Main queue.
void AfterCurrentAnimation(std::function<void()> block);

}  // namespace platform::ui
