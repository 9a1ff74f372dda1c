#include "platform/dispatch/dispatch_testing.h"

#include "platform/dispatch/scheduler.h"

namespace platform::dispatch::testing {

void ReopenAfterShutDown() { internal::Scheduler::Get().Reopen(); }

void LimitWorkers(size_t workers) { internal::Scheduler::Get().LimitWorkers(workers); }

static_assert(kDefaultWorkerLimit == internal::kMaxWorkers);

}  // namespace platform::dispatch::testing
