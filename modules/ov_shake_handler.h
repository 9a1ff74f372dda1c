#pragma once

#include <memory>
#include <string_view>

#include "platform/application/motion.h"
#include "platform/bridge/module.h"
#include "platform/dispatch/notification_center.h"
#include "platform/ui/window.h"

// The window's shake events as notifications inside the process (UIWindow(JSShakeEvent)): the
// motion handling that OVShakeHandler puts in every window's place.
struct WindowJSShakeEvent {
  static constexpr std::string_view kBeganNotification = "OVShakeEventBeganIdentifier";
  static constexpr std::string_view kEndedNotification = "OVShakeEventEndedIdentifier";

  // Post the began (ended) notification for a shake (subtype 1); other subtypes do nothing.
  static void handleShakeEventBegan(platform::ui::Window& window, int subtype,
                                    const platform::application::MotionEvent& event);
  static void handleShakeEventEnded(platform::ui::Window& window, int subtype,
                                    const platform::application::MotionEvent& event);
};

// Script module "OVShakeHandler": sends the event "OVShakeEventIdentifier" (no body) once a shake
// ends during which the user's acceleration passed 3 g on some axis. It exports no method; the
// bridge makes it when it starts. Its work runs on the main queue.
class OVShakeHandler : public platform::bridge::Module {
 public:
  static constexpr std::string_view kShakeEvent = "OVShakeEventIdentifier";
  // Above this many g on any axis a shake counts (exactly this does not).
  static constexpr double kThreshold = 3.0;
  static constexpr double kUpdateInterval = 0.15;

  // The class initialization: every window's motion began and ended handling exchanged with
  // WindowJSShakeEvent's, once per process (on the main queue).
  static void initialize();

  OVShakeHandler();  // `init`
  ~OVShakeHandler() override;

  void motionBegan(const platform::dispatch::Notification& notification);
  void motionEnded(const platform::dispatch::Notification& notification);

  const std::shared_ptr<platform::application::MotionManager>& motionManager() const {
    return motion_manager_;
  }
  bool shouldRegisterAsShake() const { return should_register_as_shake_; }
  void setShouldRegisterAsShake(bool value) { should_register_as_shake_ = value; }

 private:
  std::shared_ptr<platform::application::MotionManager> motion_manager_;
  bool should_register_as_shake_ = false;  // main queue
  platform::dispatch::NotificationCenter::Token began_token_ = 0;
  platform::dispatch::NotificationCenter::Token ended_token_ = 0;
};
