#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch_queue.h"

namespace platform::application {

// ---- Motion events: the gestures the system recognises (shake) ---------------------------------

// The subtype of a motion event; 1 is the shake gesture.
inline constexpr int kMotionSubtypeNone = 0;
inline constexpr int kMotionSubtypeShake = 1;

enum class MotionPhase { kBegan, kEnded };

struct MotionEvent {
  int subtype = kMotionSubtypeNone;
  int64_t timestamp_millis = 0;  // wall-clock milliseconds when it happened
};

// Receives the motion events, on the main queue: the key window (platform/ui) installs itself.
using MotionEventReceiver = std::function<void(MotionPhase phase, const MotionEvent& event)>;
// Replaces the receiver (an empty one drops the events). Thread-safe.
void SetMotionEventReceiver(MotionEventReceiver receiver);
// The system saw a motion begin or end: the receiver gets it on the main queue. Any thread. The
// host takes these from its "os" lines; tests call it directly.
void DeliverMotionEvent(MotionPhase phase, int subtype);

// ---- Device motion: the accelerometer's samples ----------------------------------------------

// Acceleration in units of g (9.81 m/s²) along the device's three axes.
struct Acceleration {
  double x = 0;
  double y = 0;
  double z = 0;
};

// One device-motion sample: the acceleration that the user gives the device, gravity removed.
struct DeviceMotion {
  Acceleration user_acceleration;
};

// The motion manager: device-motion updates on a queue while started. Each sample the device
// reports (ReportDeviceMotion) reaches every started manager as one update, on its queue; the
// update interval is kept for those who ask but does not pace the samples, which come as the
// device (the host's "os" lines, a test) reports them. Thread-safe.
class MotionManager : public std::enable_shared_from_this<MotionManager> {
 public:
  // `motion` is nullopt for an update without a measurement; `error` set when the update failed.
  using DeviceMotionHandler = std::function<void(const std::optional<DeviceMotion>& motion,
                                                 const std::optional<std::string>& error)>;

  static std::shared_ptr<MotionManager> Create();
  ~MotionManager();
  MotionManager(const MotionManager&) = delete;
  MotionManager& operator=(const MotionManager&) = delete;

  void SetDeviceMotionUpdateInterval(double seconds);
  double device_motion_update_interval() const;

  // Starts (or restarts with a new queue and handler) the updates.
  void StartDeviceMotionUpdates(std::shared_ptr<dispatch::DispatchQueue> queue,
                                DeviceMotionHandler handler);
  // After it returns no handler call starts, not even for samples already on their way.
  void StopDeviceMotionUpdates();
  bool IsDeviceMotionActive() const;

  struct Passkey {
   private:
    friend class MotionManager;
    Passkey() = default;
  };
  explicit MotionManager(Passkey) {}

 private:
  friend void ReportDeviceMotion(std::optional<DeviceMotion>, std::optional<std::string>);
  // Runs on the manager's queue: hands the sample to the handler of update run `run`, if still on.
  void Deliver(uint64_t run, const std::optional<DeviceMotion>& motion,
               const std::optional<std::string>& error);

  mutable std::mutex mutex_;
  double interval_ = 0.01;
  bool active_ = false;
  uint64_t run_ = 0;  // counts starts and stops: a sample sent for an earlier run is dropped
  std::shared_ptr<dispatch::DispatchQueue> queue_;
  DeviceMotionHandler handler_;
};

// The device measured a sample: every started manager gets it as an update. Any thread.
void ReportDeviceMotion(std::optional<DeviceMotion> motion,
                        std::optional<std::string> error = std::nullopt);

}  // namespace platform::application
