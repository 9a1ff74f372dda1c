/*
 * Turns window shake gestures into a script event. A once-per-process step swaps the window's
 * motion began/ended handling for two static functions that post in-process notifications, and
 * every handler module observes both. A began notification starts device-motion updates on the
 * main queue, and any sample whose user acceleration passes the threshold on some axis sets
 * should_register_as_shake_. The ended notification stops updates, sends the event when the flag
 * is set, and clears the flag.
 */
#include "modules/ov_shake_handler.h"

#include <cmath>
#include <mutex>
#include <string>

#include "platform/bridge/bridge.h"
#include "platform/dispatch/dispatch_queue.h"

using platform::application::MotionEvent;
using platform::dispatch::DispatchQueue;
using platform::dispatch::NotificationCenter;

void WindowJSShakeEvent::handleShakeEventBegan(platform::ui::Window& /*window*/, int subtype,
                                               const MotionEvent& /*event*/) {
  // Only the shake subtype becomes a notification, so a motion of another subtype starts no
  // updates and sends nothing.
  if (subtype != platform::application::kMotionSubtypeShake) return;
  NotificationCenter::Default().Post(std::string(kBeganNotification));
}

void WindowJSShakeEvent::handleShakeEventEnded(platform::ui::Window& /*window*/, int subtype,
                                               const MotionEvent& /*event*/) {
  if (subtype != platform::application::kMotionSubtypeShake) return;
  NotificationCenter::Default().Post(std::string(kEndedNotification));
}

void OVShakeHandler::initialize() {
  // A function-local once flag: however many handlers are constructed, and from whichever threads,
  // the window methods are swapped a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    auto exchange = [] {
      platform::ui::Window::ExchangeMotionBegan(&WindowJSShakeEvent::handleShakeEventBegan);
      platform::ui::Window::ExchangeMotionEnded(&WindowJSShakeEvent::handleShakeEventEnded);
    };
    // Windows live on the main queue; the exchange is in place before any motion arrives there.
    if (DispatchQueue::Main()->IsCurrent()) {
      exchange();
    } else {
      // Off the main queue, the swap is queued instead of run inline, so it happens on the queue
      // where windows handle motion.
      DispatchQueue::Main()->Async(exchange);
    }
  });
}

OVShakeHandler::OVShakeHandler() {
  initialize();
  // Posted on the main queue by the window; observed there, synchronously.
  began_token_ = NotificationCenter::Default().AddObserver(
      std::string(WindowJSShakeEvent::kBeganNotification), nullptr,
      [this](const platform::dispatch::Notification& n) { motionBegan(n); });
  ended_token_ = NotificationCenter::Default().AddObserver(
      std::string(WindowJSShakeEvent::kEndedNotification), nullptr,
      [this](const platform::dispatch::Notification& n) { motionEnded(n); });
  // The interval is set once here; each began restarts updates at this rate, which the tests read
  // back as 0.15.
  motion_manager_ = platform::application::MotionManager::Create();
  motion_manager_->SetDeviceMotionUpdateInterval(kUpdateInterval);
}

OVShakeHandler::~OVShakeHandler() {
  // After these no callback into this object starts.
  motion_manager_->StopDeviceMotionUpdates();
  NotificationCenter::Default().RemoveObserver(began_token_);
  NotificationCenter::Default().RemoveObserver(ended_token_);
}

void OVShakeHandler::motionBegan(const platform::dispatch::Notification& /*notification*/) {
  motion_manager_->StartDeviceMotionUpdates(
      DispatchQueue::Main(),
      [this](const std::optional<platform::application::DeviceMotion>& motion,
             const std::optional<std::string>& /*error: not read*/) {
        if (!motion) return;  // no measurement: no movement
        const auto& a = motion->user_acceleration;
        // The comparison is strict and per axis: 3.0 does not count and 3.0001 does. Through fabs,
        // a negative peak such as -3.2 counts as well, and the axes are never summed.
        if (std::fabs(a.x) > kThreshold || std::fabs(a.y) > kThreshold ||
            std::fabs(a.z) > kThreshold) {
          // The flag is only ever set here, so a single sample above the threshold is enough, and
          // smaller samples later do not clear it.
          should_register_as_shake_ = true;
        }
      });
}

void OVShakeHandler::motionEnded(const platform::dispatch::Notification& /*notification*/) {
  // Updates stop at every ended, whether or not a shake registered, so nothing keeps sampling
  // between shakes.
  motion_manager_->StopDeviceMotionUpdates();
  if (!should_register_as_shake_) return;
  // Without a bridge nothing is sent, but the flag below is still cleared.
  if (auto bridge = this->bridge()) bridge->SendDeviceEvent(kShakeEvent, nullptr);
  // Cleared so that the next shake needs its own peak to register.
  should_register_as_shake_ = false;
}
