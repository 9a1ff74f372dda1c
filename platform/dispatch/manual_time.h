#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

namespace platform::dispatch {

// A mock-time task environment for tests. While one is alive:
// - the installed clock is a foundation::ManualClock that moves only when told;
// - every dispatch queue (those made before it too, and the main queue) runs its blocks on the
//   test thread, in order, inside RunUntilIdle / FastForwardBy / RunUntil;
// - Sync on a queue runs the queue's earlier blocks and then the task, inline;
// - blocks posted from other threads (an HTTP worker, a socket reader) are taken in as they come.
// Only one may exist at a time. Its destructor drops pending work and restores real time.
class ManualTimeEnvironment {
 public:
  explicit ManualTimeEnvironment(int64_t wall_millis_at_start = 1'700'000'000'000);
  ~ManualTimeEnvironment();
  ManualTimeEnvironment(const ManualTimeEnvironment&) = delete;
  ManualTimeEnvironment& operator=(const ManualTimeEnvironment&) = delete;

  // Runs every block that is due now, and those they post, without moving time.
  void RunUntilIdle();
  // Moves time forward by `by`, running every block and timer at its deadline, in deadline order
  // (ties in posting order), then runs what is due at the end.
  void FastForwardBy(Duration by);
  // Moves time to each next deadline and runs it, until no block is pending or `limit` of
  // manual time has passed; repeating timers therefore stop it only at `limit`.
  void FastForwardUntilNoTasksRemain(Duration limit = std::chrono::hours(24));
  // Runs due blocks, and waits (woken by each post, never a timed sleep) for blocks posted from
  // other threads, until `done()` is true or `real_limit` of real time has passed (false).
  // Manual time does not move.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds real_limit = std::chrono::seconds(10));

  TimePoint Now() const;
  foundation::ManualClock& clock();
  // Blocks waiting, due now or later.
  size_t PendingTaskCount() const;

 private:
  std::shared_ptr<foundation::ManualClock> clock_;
};

}  // namespace platform::dispatch
