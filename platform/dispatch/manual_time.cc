/*
 * Ties the mock-time test environment to the process-wide scheduler and the installed clock.
 * Construction puts the scheduler in manual mode on the calling thread and installs a shared
 * ManualClock, and destruction undoes both. Every run and fast-forward call in between is
 * forwarded to the scheduler, which moves that same clock.
 */
#include "platform/dispatch/manual_time.h"

#include "platform/dispatch/scheduler.h"

namespace platform::dispatch {

ManualTimeEnvironment::ManualTimeEnvironment(int64_t wall_millis_at_start)
    : clock_(std::make_shared<foundation::ManualClock>(wall_millis_at_start)) {
  internal::Scheduler::Get().EnterManual(clock_);  // aborts when another one is alive
  foundation::InstallClock(clock_);
}

ManualTimeEnvironment::~ManualTimeEnvironment() {
  // Leaving manual mode drops the pending blocks while the manual clock is still installed, and
  // the real clock comes back only after that.
  internal::Scheduler::Get().LeaveManual();
  foundation::InstallClock(nullptr);
}

void ManualTimeEnvironment::RunUntilIdle() { internal::Scheduler::Get().RunUntilIdle(); }

void ManualTimeEnvironment::FastForwardBy(Duration by) {
  internal::Scheduler::Get().FastForwardBy(by);
}

void ManualTimeEnvironment::FastForwardUntilNoTasksRemain(Duration limit) {
  internal::Scheduler::Get().FastForwardUntilNoTasksRemain(limit);
}

bool ManualTimeEnvironment::RunUntil(const std::function<bool()>& done,
                                     std::chrono::milliseconds real_limit) {
  return internal::Scheduler::Get().RunUntil(done, real_limit);
}

TimePoint ManualTimeEnvironment::Now() const { return clock_->Now(); }

foundation::ManualClock& ManualTimeEnvironment::clock() { return *clock_; }

size_t ManualTimeEnvironment::PendingTaskCount() const {
  return internal::Scheduler::Get().PendingTaskCount();
}

}  // namespace platform::dispatch
