#pragma once

#include <cstddef>

namespace platform::dispatch::testing {

// A test that runs a program's whole life in this process ends with RunLoop::Main().ShutDown();
// this undoes it, so that the tests after it find the dispatch work as a fresh process has it.
// Call it only after ShutDown has returned, with no queue work in flight.
void ReopenAfterShutDown();

// The worker pool grows to at most `workers` threads, as where the system refuses more threads.
// Call it before the pool has made a worker: in a process of its own, or right after
// ReopenAfterShutDown (a later ShutDown and ReopenAfterShutDown restore the pool's own limit).
void LimitWorkers(size_t workers);

}  // namespace platform::dispatch::testing
