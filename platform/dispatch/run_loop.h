#pragma once

#include <chrono>
#include <functional>

#include "platform/foundation/result.h"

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

  // Makes the timer thread and a first worker of the pool now, rather than when work first
  // needs them, so that a program learns at its start whether the system grants threads: the
  // error says which one it refused. Afterwards a refused thread only slows work down (the pool
  // does not grow; the work waits for the workers that run). Not under a ManualTimeEnvironment
  // (nothing to make).
  foundation::Result<void> StartThreads();

  // Ends the process's dispatch work, once, on this run loop's thread after Run() has returned:
  // delayed blocks and timers are dropped and later ones never start; the blocks already queued
  // run (the main queue's on this thread) until nothing is queued or running anywhere; then the
  // worker and timer threads end and are joined. Afterwards a block runs on the thread that
  // submits it, and the main queue runs nothing more (Sync onto it would wait for ever). Not
  // under a ManualTimeEnvironment.
  void ShutDown();
};

}  // namespace platform::dispatch
