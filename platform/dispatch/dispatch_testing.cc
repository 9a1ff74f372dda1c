/*
 * Test hooks that forward to the process-wide scheduler, to reopen it after shutdown and to cap
 * its worker pool.
 */
#include "platform/dispatch/dispatch_testing.h"

#include "platform/dispatch/scheduler.h"

namespace platform::dispatch::testing {

void ReopenAfterShutDown() { internal::Scheduler::Get().Reopen(); }

void LimitWorkers(size_t workers) { internal::Scheduler::Get().LimitWorkers(workers); }

}  // namespace platform::dispatch::testing
