#pragma once

#include <cstddef>

namespace platform::dispatch::testing {

// A test that runs a program's whole life in this process ends with RunLoop::Main().ShutDown();
// this undoes it, so that the tests after it find the dispatch work as a fresh process has it.
// Call it only after ShutDown has returned, with no queue work in flight.
void ReopenAfterShutDown();

// The worker pool grows to at most `workers` threads, as where the system refuses more threads.
// Call it right after ReopenAfterShutDown, before any work; a later ShutDown and
// ReopenAfterShutDown, then LimitWorkers with the default, restore the pool.
void LimitWorkers(size_t workers);
inline constexpr size_t kDefaultWorkerLimit = 64;

}  // namespace platform::dispatch::testing
