/*
 * Keeps the key window and the two motion handlers in one process-wide state that every Window
 * shares, reached on the main queue. MakeKeyAndVisible records a weak reference to the window and
 * hands the application a motion receiver. That receiver forwards each phase to MotionBegan or
 * MotionEnded, which call whichever handler ExchangeMotionBegan or ExchangeMotionEnded last
 * installed.
 */
#include "platform/ui/window.h"

#include <utility>

#include "platform/ui/main_queue.h"
#include "platform/ui/screen.h"

namespace platform::ui {
namespace {

// Main queue only; never destroyed, as queue threads may reach it until the process ends.
struct WindowState {
  std::weak_ptr<Window> key;
  Window::MotionHandler began;
  Window::MotionHandler ended;
};

WindowState& State() {
  static auto* state = new WindowState();
  return *state;
}

}  // namespace

std::shared_ptr<Window> Window::Create() { return std::make_shared<Window>(Screen::Main().bounds); }

std::shared_ptr<Window> Window::KeyWindow() {
  CheckMainQueue("Window::KeyWindow");
  return State().key.lock();
}

void Window::MakeKeyAndVisible() {
  CheckMainQueue("Window::MakeKeyAndVisible");
  // shared_from_this needs the window to be owned by a shared_ptr already, as Create gives.
  State().key = std::static_pointer_cast<Window>(shared_from_this());
  SetHidden(false);
  std::weak_ptr<Window> weak = State().key;
  application::SetMotionEventReceiver(
      [weak](application::MotionPhase phase, const application::MotionEvent& event) {
        auto window = weak.lock();
        if (!window) return;
        if (phase == application::MotionPhase::kBegan) {
          window->MotionBegan(event.subtype, event);
        } else {
          window->MotionEnded(event.subtype, event);
        }
      });
}

void Window::MotionBegan(int subtype, const application::MotionEvent& event) {
  CheckMainQueue("Window::MotionBegan");
  // Copied before the call, so a handler that exchanges itself out does not destroy the function
  // it is running in.
  MotionHandler handler = State().began;
  if (handler) handler(*this, subtype, event);
}

void Window::MotionEnded(int subtype, const application::MotionEvent& event) {
  CheckMainQueue("Window::MotionEnded");
  MotionHandler handler = State().ended;
  if (handler) handler(*this, subtype, event);
}

Window::MotionHandler Window::ExchangeMotionBegan(MotionHandler handler) {
  CheckMainQueue("Window::ExchangeMotionBegan");
  // The previous handler comes back, so a caller can chain to it or put it back later.
  return std::exchange(State().began, std::move(handler));
}

Window::MotionHandler Window::ExchangeMotionEnded(MotionHandler handler) {
  CheckMainQueue("Window::ExchangeMotionEnded");
  return std::exchange(State().ended, std::move(handler));
}

}  // namespace platform::ui
