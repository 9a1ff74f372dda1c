#include "platform/ui/animation.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/ui/main_queue.h"

namespace platform::ui {
namespace {

// The blocks to run after each animation whose block is running, innermost last (main queue
// only; never destroyed, so that a late main-queue block still finds it).
std::vector<std::vector<std::function<void()>>>& RunningAnimations() {
  static auto* stack = new std::vector<std::vector<std::function<void()>>>();
  return *stack;
}

}  // namespace

void Animate(double seconds, const std::function<void()>& animations,
             std::function<void(bool finished)> completion) {
  CheckMainQueue("Animate");
  std::vector<std::function<void()>> after;
  if (animations) {
    RunningAnimations().emplace_back();
    animations();
    after = std::move(RunningAnimations().back());
    RunningAnimations().pop_back();
  }
  if (!completion && after.empty()) return;
  dispatch::DispatchQueue::Main()->AsyncAfter(
      dispatch::DurationFromSeconds(seconds),
      [completion = std::move(completion), after = std::move(after)] {
        if (completion) completion(true);
        for (const auto& block : after) block();
      });
}

bool IsInsideAnimation() { return !RunningAnimations().empty(); }

void AfterCurrentAnimation(std::function<void()> block) {
  CheckMainQueue("AfterCurrentAnimation");
  if (RunningAnimations().empty()) {
    dispatch::DispatchQueue::Main()->Async(std::move(block));
    return;
  }
  RunningAnimations().back().push_back(std::move(block));
}

}  // namespace platform::ui
