/*
 * Keeps the process-wide count of armed completions and the out-of-memory flag, and reports
 * completion faults. Completions add to the count when armed and subtract when called or dropped.
 */
#include "platform/dispatch/completion.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/foundation/log.h"

namespace platform::dispatch {
namespace {

std::atomic<size_t> outstanding{0};
std::atomic<bool> memory_ran_out{false};

}  // namespace

namespace internal {

void CompletionDefect(const std::string& name, const char* what) {
  if (memory_ran_out.load()) return;
  try {
    foundation::SystemLogf("[dispatch] defect: completion \"%s\" %s",
                           name.empty() ? "(unnamed)" : name.c_str(), what);
  } catch (const std::bad_alloc&) {
    // Called where nothing may throw (a destructor): the line is lost with the memory.
  }
#ifndef NDEBUG
  // Debug builds abort after the log attempt, even when that attempt threw bad_alloc and the line
  // was lost.
  std::abort();
#endif
}

void NoteMemoryRanOut() { memory_ran_out.store(true); }

// Relaxed ordering is enough here because the counter guards no other data; it is only read back
// as a total.
void CompletionArmed() { outstanding.fetch_add(1, std::memory_order_relaxed); }
void CompletionSettled() { outstanding.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace internal

size_t OutstandingCompletions() { return outstanding.load(std::memory_order_relaxed); }

}  // namespace platform::dispatch
