/*
 * Main-loop entry points that forward to the process-wide scheduler. The scheduler uses its
 * manual-time path while a ManualTimeEnvironment is alive, and its main-queue loop otherwise.
 */
#include "platform/dispatch/run_loop.h"

#include "platform/dispatch/scheduler.h"

namespace platform::dispatch {

RunLoop& RunLoop::Main() {
  static RunLoop* const main_loop = new RunLoop();
  return *main_loop;
}

void RunLoop::Run() {
  internal::Scheduler& scheduler = internal::Scheduler::Get();
  if (scheduler.manual()) {
    // Waits in 24-hour real-time slices until a Stop is consumed. Consuming clears the request, so
    // the next Run needs a new Stop.
    while (!scheduler.RunUntil([&] { return scheduler.ConsumeStop(); }, std::chrono::hours(24))) {
    }
    return;
  }
  scheduler.RunMain(nullptr, /*use_stop=*/true, /*has_limit=*/false, {});
}

bool RunLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  internal::Scheduler& scheduler = internal::Scheduler::Get();
  if (scheduler.manual()) return scheduler.RunUntil(done, limit);
  return scheduler.RunMain(done, /*use_stop=*/false, /*has_limit=*/true, limit);
}

void RunLoop::Stop() { internal::Scheduler::Get().StopMain(); }

foundation::Result<void> RunLoop::StartThreads() {
  return internal::Scheduler::Get().StartThreads();
}

void RunLoop::ShutDown() { internal::Scheduler::Get().ShutDown(); }

}  // namespace platform::dispatch
