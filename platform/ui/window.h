#pragma once

#include <functional>
#include <memory>

#include "platform/application/motion.h"
#include "platform/ui/view.h"

namespace platform::ui {

// The application's window: the root of the view tree on the main screen. The key window
// receives the device's motion events (platform/application/motion.h).
class Window : public View {
 public:
  // A window over the main screen's bounds.
  static std::shared_ptr<Window> Create();
  // The key window, or nullptr.
  static std::shared_ptr<Window> KeyWindow();
  // Makes this the key window and shows it.
  void MakeKeyAndVisible();

  // The platform's motion messages to a window. Unless replaced (below) they do nothing: the
  // window ends the chain of responders.
  void MotionBegan(int subtype, const application::MotionEvent& event);
  void MotionEnded(int subtype, const application::MotionEvent& event);

  // Replaces the motion-began (motion-ended) handling of every window with `handler` and returns
  // the handling it replaces (empty: the default). Main queue.
  using MotionHandler =
      std::function<void(Window& window, int subtype, const application::MotionEvent& event)>;
  static MotionHandler ExchangeMotionBegan(MotionHandler handler);
  static MotionHandler ExchangeMotionEnded(MotionHandler handler);

  explicit Window(const Rect& frame) : View(frame) {}
};

}  // namespace platform::ui
