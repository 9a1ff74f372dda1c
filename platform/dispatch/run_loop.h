#pragma once

#include <chrono>
#include <functional>

namespace platform::dispatch {

// The main run loop: runs the main queue's blocks (and so the main-queue timers) on the thread
// that calls Run(). Under a ManualTimeEnvironment the environment runs them instead.
class RunLoop {
 public:
  static RunLoop& Main();

  // Runs main-queue blocks until Stop() is called.
  void Run();
  // Runs main-queue blocks until `done()` is true, or `limit` of real time has passed (false).
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Thread-safe; Run() returns after the block it is running.
  void Stop();
};

}  // namespace platform::dispatch
