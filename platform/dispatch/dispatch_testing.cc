#include "platform/dispatch/dispatch_testing.h"

#include "platform/dispatch/scheduler.h"

namespace platform::dispatch::testing {

void ReopenAfterShutDown() { internal::Scheduler::Get().Reopen(); }

}  // namespace platform::dispatch::testing
