#include "platform/ui/animation.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/ui/main_queue.h"

namespace platform::ui {
namespace {

int animation_depth = 0;  // main queue only

}  // namespace

void Animate(double seconds, const std::function<void()>& animations,
             std::function<void(bool finished)> completion, AnimationOptions /*options*/) {
  CheckMainQueue("Animate");
  if (!(seconds > 0) || !std::isfinite(seconds)) seconds = 0;
  if (animations) {
    ++animation_depth;
    animations();
    --animation_depth;
  }
  if (!completion) return;
  auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
  dispatch::DispatchQueue::Main()->AsyncAfter(
      delay, [completion = std::move(completion)] { completion(true); });
}

bool IsInsideAnimation() { return animation_depth > 0; }

}  // namespace platform::ui
