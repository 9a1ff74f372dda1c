#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/move_only_function.h"
#include "platform/foundation/clock.h"

namespace platform::dispatch {

// A block for a queue. Move-only, so a block can carry a Completion across queues.
using Task = MoveOnlyFunction<void()>;
using Duration = foundation::Clock::Duration;
using TimePoint = foundation::Clock::TimePoint;

// `seconds` as a Duration: zero for a negative value or one that is not a number, the longest
// Duration for one beyond it.
Duration DurationFromSeconds(double seconds);

// A named queue of blocks. A serial queue runs one block at a time in FIFO order; a concurrent
// queue runs its blocks side by side except barrier blocks, which run alone. Queues that share a
// target queue run one block at a time between them, in the target's order; that is how state
// reached from two named queues is guarded without a lock.
//
// Under a ManualTimeEnvironment every queue runs its blocks on the test thread, in order, when
// the environment is told to run.
class DispatchQueue {
 public:
  enum class Kind { kSerial, kConcurrent };

  // `target`: when given, this queue's blocks run through the target queue (which must be serial).
  static std::shared_ptr<DispatchQueue> Create(std::string name, Kind kind = Kind::kSerial,
                                               std::shared_ptr<DispatchQueue> target = nullptr);
  // The main queue: its blocks run on the thread that runs RunLoop::Main().
  static std::shared_ptr<DispatchQueue> Main();
  // A shared concurrent queue for work that needs no particular queue.
  static std::shared_ptr<DispatchQueue> Global();

  virtual ~DispatchQueue() = default;

  virtual const std::string& name() const = 0;
  virtual Kind kind() const = 0;

  // True when the calling thread is running a block of this queue, or of a queue that targets it.
  virtual bool IsCurrent() const = 0;

  virtual void Async(Task task) = 0;
  // Runs `task` no earlier than `delay` from now on the clock; a deadline beyond the clock's last
  // instant is that instant.
  virtual void AsyncAfter(Duration delay, Task task) = 0;
  // Runs `task` and returns when it has run. When the caller is already running on this queue
  // (IsCurrent()), the task runs inline instead of dead-locking.
  virtual void Sync(Task task) = 0;
  // On a concurrent queue: runs alone, after every block submitted before it and before every
  // block submitted after it. On a serial queue: the same as Async / Sync.
  virtual void AsyncBarrier(Task task) = 0;
  virtual void SyncBarrier(Task task) = 0;
};

// The innermost queue whose block the calling thread is running, or nullptr.
DispatchQueue* CurrentQueue();

namespace internal {
class QueueImpl;
}

// While one lives on a thread, the blocks that the thread posts with Async or AsyncBarrier to
// queues that the worker pool runs are queued at once, in order, but handed to the pool only
// when it is released (Release, ReleaseHeldWakeups, or its end): a thread that posts a burst
// wakes a worker once for the burst instead of once for each block. Another thread's post or Sync
// onto such a queue hands the held blocks over as well. The main queue's blocks are never held.
// The holding thread must release before it waits for anything that a held block may do: Sync
// and SyncBarrier release first. One at a time on a thread; none under a ManualTimeEnvironment.
class HeldWakeups {
 public:
  HeldWakeups();
  ~HeldWakeups();
  HeldWakeups(const HeldWakeups&) = delete;
  HeldWakeups& operator=(const HeldWakeups&) = delete;

  void Release();

 private:
  friend class internal::QueueImpl;
  std::vector<std::shared_ptr<internal::QueueImpl>> queues_;
};

// Releases the calling thread's HeldWakeups, when it has one.
void ReleaseHeldWakeups();

// Memory that runs out in a block: the std::bad_alloc that leaves a block is caught where the
// block started (a pool worker, the main run loop, the timer thread, the test thread), the rest of
// the block is abandoned and its queue goes on with the next; a Sync caller's own task is no
// block: what it throws goes on to the caller. Then the process's handler runs, on that thread,
// as often as it happens. Threads of a program's own that catch std::bad_alloc report it the same
// way. Without a handler the process aborts, as the exception would have ended it. From the first
// report on, a completion dropped uncalled is no defect (completion.h).
using OutOfMemoryHandler = void (*)();
void SetOutOfMemoryHandler(OutOfMemoryHandler handler);
void ReportOutOfMemory();
// Memory ran short where it cannot be reported at once (an allocator that served a request from
// memory kept aside, inside whatever made the request): the next block that ends, on whichever
// thread, reports it (ReportOutOfMemory). Any thread; takes no lock and allocates nothing.
void NoteMemoryShort();

}  // namespace platform::dispatch
