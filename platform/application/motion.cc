/*
 * Routes two kinds of motion input. Gesture events go to one process-wide receiver on the main
 * queue, and device-motion samples go to every started MotionManager on that manager's queue. A
 * shared MotionState, guarded by its mutex, holds the receiver and weak pointers to the managers.
 * Start and Stop both bump a manager's run counter, so a sample queued before a stop or restart is
 * dropped when it arrives.
 */
#include "platform/application/motion.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/foundation/clock.h"

namespace platform::application {
namespace {

// Process-wide and never destroyed: queue threads may reach it until the process ends.
struct MotionState {
  std::mutex mutex;
  MotionEventReceiver receiver;
  std::vector<std::weak_ptr<MotionManager>> managers;
};

MotionState& State() {
  static auto* state = new MotionState();
  return *state;
}

}  // namespace

void SetMotionEventReceiver(MotionEventReceiver receiver) {
  MotionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.receiver = std::move(receiver);
}

void DeliverMotionEvent(MotionPhase phase, int subtype) {
  // The timestamp is taken when the event is reported, not when the main queue runs it.
  MotionEvent event{subtype, foundation::WallMillisNow()};
  dispatch::DispatchQueue::Main()->Async([phase, event] {
    MotionEventReceiver receiver;
    {
      MotionState& state = State();
      std::lock_guard<std::mutex> lock(state.mutex);
      // Copied under the lock and called outside it, so the receiver may replace itself without
      // deadlocking on the non-recursive mutex.
      receiver = state.receiver;
    }
    if (receiver) receiver(phase, event);
  });
}

std::shared_ptr<MotionManager> MotionManager::Create() {
  auto manager = std::make_shared<MotionManager>(Passkey{});
  MotionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto& managers = state.managers;
  // Expired entries are pruned on each creation, so the list does not keep growing with every
  // manager ever made.
  managers.erase(std::remove_if(managers.begin(), managers.end(),
                                [](const auto& weak) { return weak.expired(); }),
                 managers.end());
  managers.push_back(manager);
  return manager;
}

MotionManager::~MotionManager() = default;

void MotionManager::SetDeviceMotionUpdateInterval(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  interval_ = seconds;
}

double MotionManager::device_motion_update_interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interval_;
}

void MotionManager::StartDeviceMotionUpdates(std::shared_ptr<dispatch::DispatchQueue> queue,
                                             DeviceMotionHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null queue or handler leaves the manager inactive, yet the run still advances, which drops
  // samples already queued.
  active_ = queue != nullptr && handler != nullptr;
  ++run_;
  queue_ = std::move(queue);
  handler_ = std::move(handler);
}

void MotionManager::StopDeviceMotionUpdates() {
  // Declared before the lock guard, so it is destroyed after the guard unlocks and the old
  // handler's captures are released outside the lock.
  DeviceMotionHandler dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
  ++run_;
  queue_.reset();
  dropped = std::move(handler_);
}

bool MotionManager::IsDeviceMotionActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void MotionManager::Deliver(uint64_t run, const std::optional<DeviceMotion>& motion,
                            const std::optional<std::string>& error) {
  DeviceMotionHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, a sample stamped with run 1 that arrives after Stop raised run_ to 2 is dropped
    // here.
    if (!active_ || run != run_) return;
    handler = handler_;
  }
  handler(motion, error);
}

void ReportDeviceMotion(std::optional<DeviceMotion> motion, std::optional<std::string> error) {
  std::vector<std::shared_ptr<MotionManager>> managers;
  {
    MotionState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& weak : state.managers) {
      if (auto manager = weak.lock()) managers.push_back(std::move(manager));
    }
  }
  for (const auto& manager : managers) {
    std::shared_ptr<dispatch::DispatchQueue> queue;
    uint64_t run = 0;
    {
      std::lock_guard<std::mutex> lock(manager->mutex_);
      if (!manager->active_) continue;
      queue = manager->queue_;
      run = manager->run_;
    }
    // The weak pointer keeps a queued sample from holding the manager alive; samples for a
    // destroyed manager simply vanish.
    queue->Async([weak = std::weak_ptr<MotionManager>(manager), run, motion, error] {
      if (auto strong = weak.lock()) strong->Deliver(run, motion, error);
    });
  }
}

}  // namespace platform::application
