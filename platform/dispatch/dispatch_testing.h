#pragma once

namespace platform::dispatch::testing {

// A test that runs a program's whole life in this process ends with RunLoop::Main().ShutDown();
// this undoes it, so that the tests after it find the dispatch work as a fresh process has it.
// Call it only after ShutDown has returned, with no queue work in flight.
void ReopenAfterShutDown();

}  // namespace platform::dispatch::testing
