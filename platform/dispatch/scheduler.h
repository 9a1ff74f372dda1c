#pragma once

// Internal to platform/dispatch: the queue implementation and the process-wide scheduler that
// runs queues on a worker pool (real time) or on the test thread (ManualTimeEnvironment).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/result.h"

namespace platform::dispatch::internal {

// Enough for blocks that wait in Sync on each other's queues; beyond it work waits its turn (and
// Sync callers run the blocks they wait for).
inline constexpr size_t kMaxWorkers = 64;

// `from` + `delay`, or the clock's last instant where the sum would be past it.
TimePoint DeadlineAfter(TimePoint from, Duration delay);

// A sleep that a thread leaves when another changes the word it saw: an event count over one
// futex word. A waiter takes Prepare() before it looks for work, and Wait(seen) returns at once
// when a Notify has come since. Unlike a condition variable it takes no mutex on either side, so
// neither a wake-up nor the unlock after it costs a system call of its own, and Notify costs
// none when nobody sleeps.
class WakeWord {
 public:
  uint32_t Prepare() const { return word_.load(std::memory_order_seq_cst); }
  // Sleeps until the word differs from `seen`, or until `deadline` (steady clock) when given;
  // false when the deadline passed first. A deadline the kernel refuses as a time is waited for
  // as the time left; a wait that fails otherwise returns at once (true unless the deadline has
  // passed), so callers look at their condition and deadline again in a loop.
  bool Wait(uint32_t seen, const std::chrono::steady_clock::time_point* deadline = nullptr);
  void NotifyOne() { Notify(1); }
  void NotifyAll() { Notify(-1); }

 private:
  void Notify(int count);

  std::atomic<uint32_t> word_{0};
  std::atomic<int> sleepers_{0};
};

// A Sync caller waiting for its turn on a queue; the caller runs its task itself once granted.
// While it waits, the queue's blocks ahead of it may sit in the pool for a worker that the pool
// cannot have: it is nudged then, to run them itself.
class SyncWaiter {
 public:
  void Grant();
  void Nudge();
  // Returns true once granted, or false once nudged after `*nudges` (which it updates).
  bool Wait(uint64_t* nudges);
  uint64_t nudges() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool granted_ = false;
  uint64_t nudges_ = 0;
};

class QueueImpl;

struct Item {
  Task task;
  bool exclusive = false;  // runs alone (serial queue block or barrier)
  uint64_t seq = 0;        // global posting order
  std::shared_ptr<SyncWaiter> waiter;
  std::shared_ptr<QueueImpl> queue;  // in the pool: the queue whose block it is
};

// Blocks in order, each in a node of its own: a block's node is made when it is posted, so that
// handing blocks on (from a queue to the pool, to a worker, to a waiter that runs them) moves
// nodes and makes nothing, and cannot fail when memory runs out.
using Items = std::list<Item>;

class QueueImpl final : public DispatchQueue, public std::enable_shared_from_this<QueueImpl> {
 public:
  QueueImpl(std::string name, Kind kind, std::shared_ptr<QueueImpl> target, bool is_main);

  static const std::shared_ptr<QueueImpl>& MainImpl();

  const std::string& name() const override { return name_; }
  Kind kind() const override { return kind_; }
  bool IsCurrent() const override;
  void Async(Task task) override { Submit(std::move(task), false); }
  void AsyncAfter(Duration delay, Task task) override;
  void Sync(Task task) override { SyncImpl(std::move(task), false); }
  void AsyncBarrier(Task task) override { Submit(std::move(task), true); }
  void SyncBarrier(Task task) override { SyncImpl(std::move(task), true); }

  // Hands runnable blocks to whoever runs this queue now. Makes nothing, so it cannot fail.
  void Kick();
  // Pool mode: runs `job` (a block taken by PumpLocked, which names its queue and keeps it alive
  // meanwhile) and the exclusive blocks after it, then ends it. A std::bad_alloc that leaves a
  // block is reported (ReportOutOfMemory) and the queue goes on.
  static void RunJob(Items job);
  // Pool mode: this queue's blocks wait in the pool for a worker the pool cannot have; its Sync
  // callers may run them.
  void NudgeSyncWaiters();

  // Pull side (main run loop, manual time): takes the head block when nothing is running.
  bool TakeNext(Item* item);
  // Pool mode, by the worker that holds the queue with an exclusive block: takes the next block
  // when it is exclusive too (not a Sync caller), so that the queue stays held; false otherwise.
  bool TakeNextExclusive(Item* item);
  // Ends a block taken by TakeNext (exclusive) or started by the pool.
  void Finish(bool exclusive);
  enum class HeadState { kEmpty, kBusy, kReady };
  HeadState Peek(uint64_t* head_seq) const;
  size_t PendingCount() const;
  Items DropPending();

 private:
  void Submit(Task task, bool barrier);
  void SyncImpl(Task task, bool barrier);
  void Push(Item item);
  // Pool mode: moves startable head blocks into `ready` (grants Sync waiters in place).
  void PumpLocked(Items* ready);
  // Pool mode: waits until `waiter` is granted; meanwhile runs this queue's blocks that wait in
  // the pool for a worker it cannot have, so that a Sync never needs a thread that may not come.
  void WaitForTurn(SyncWaiter* waiter);
  // Manual time, test thread: runs the blocks queued before the call, then `task`, inline.
  void ManualSyncInline(const Task& task);
  // Posts `task` and blocks until it has run (or was dropped by a ManualTimeEnvironment).
  void PostAndWait(const Task& task, bool exclusive);
  bool IsRoot() const { return target_ == nullptr; }

  const std::string name_;
  const Kind kind_;
  const std::shared_ptr<QueueImpl> target_;
  const bool is_main_;

  mutable std::mutex mutex_;
  Items pending_;
  int running_ = 0;                 // non-exclusive blocks in flight
  bool exclusive_running_ = false;  // an exclusive block (or Sync caller) holds the queue
};

// Runs `task` as a block of `queue`: CurrentQueue() and IsCurrent() see it.
void RunAs(DispatchQueue* queue, const Task& task);
// The same where a block starts (a worker, the main run loop, the test thread): a std::bad_alloc
// that leaves it is reported (ReportOutOfMemory) instead of ending the thread.
void RunBlock(DispatchQueue* queue, const Task& task);

class Scheduler {
 public:
  using DelayedKey = std::pair<TimePoint, uint64_t>;

  static Scheduler& Get();

  uint64_t NextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed); }
  bool manual() const { return manual_.load(std::memory_order_acquire); }
  bool OnManualThread();

  // Posts `task` onto `queue` once the clock reaches `deadline`.
  DelayedKey PostAt(std::shared_ptr<QueueImpl> queue, TimePoint deadline, Task task);
  // Removes a delayed task if still waiting; returns it so that it dies outside any lock.
  Task CancelDelayed(const DelayedKey& key);

  // A queue has blocks to run on the pull side (manual time, or the main queue).
  void Runnable(const std::shared_ptr<QueueImpl>& queue);
  // Hands `jobs` (each block's `queue` set) to the workers. Cannot fail: where the system refuses
  // a further worker the jobs wait, and the Sync callers of their queues are nudged to run them.
  void SubmitToPool(Items* jobs);
  // A job of `queue` (a root queue) that waits in the pool while the pool cannot have a worker
  // for it, moved to `*job`; false when there is none.
  bool TakeStarvedJob(const QueueImpl* queue, Items* job);

  // Main run loop in real time. `done` may be empty; `use_stop` honours Stop().
  bool RunMain(const std::function<bool()>& done, bool use_stop, bool has_limit,
               std::chrono::milliseconds limit);
  void StopMain();
  bool ConsumeStop();

  // The timer thread and a first worker, made now (RunLoop::StartThreads, run_loop.h).
  foundation::Result<void> StartThreads();
  // The end of the process's dispatch work (RunLoop::ShutDown, run_loop.h).
  void ShutDown();
  // Undoes ShutDown for the next test of a process that ran a program's whole life: delayed work
  // and the worker pool start again on demand.
  void Reopen();
  // Tests: the pool grows to at most `workers` threads (at least one), as where the system
  // refuses more. Before the pool has any (in a fresh process, or after ShutDown and Reopen,
  // which restores kMaxWorkers).
  void LimitWorkers(size_t workers);

  // Manual time.
  void EnterManual(std::shared_ptr<foundation::ManualClock> clock);
  void LeaveManual();
  void RunUntilIdle();
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds real_limit);
  void FastForwardBy(Duration by);
  void FastForwardUntilNoTasksRemain(Duration limit);
  size_t PendingTaskCount();

 private:
  struct Delayed {
    std::shared_ptr<QueueImpl> queue;
    Task task;
  };

  Scheduler() = default;
  void TimerLoop();
  void WorkerLoop();
  // One more worker, under pool_mutex_; false when the system refuses the thread (or the memory
  // for it): why goes to `*why`, or without one to the log (once until a thread is granted again).
  bool AddWorkerLocked(std::string* why);
  // Under pool_mutex_: jobs wait that no idle worker will take, and no worker can be added.
  bool StarvedLocked() const;
  // The timer thread, under mutex_; the same.
  bool StartTimerThreadLocked(std::string* why);
  // Whether a thread was made (`refused` empty); else why goes to `*why`, or without one to the
  // log unless `*said` already.
  static bool Granted(const std::string& refused, std::string* why, bool* said, const char* thread);
  bool MoveDueDelayed();
  bool RunOneManual();
  // Runs the main queue's next block on this thread, when there is one.
  bool RunOneMain(QueueImpl* main_queue);
  std::optional<TimePoint> NextDeadline();
  bool PoolIdle();

  std::atomic<uint64_t> seq_{1};
  std::atomic<bool> manual_{false};

  std::mutex mutex_;
  // The pull side's waits (the main run loop, manual time, ShutDown): main-queue or candidate
  // work, delayed work, Stop(), an idle pool.
  WakeWord pull_wake_;
  std::condition_variable timer_cv_;  // timer thread
  bool stop_requested_ = false;
  bool timer_thread_started_ = false;
  bool timer_refusal_said_ = false;
  bool closed_ = false;  // ShutDown: delayed work is dropped, the timer thread has ended
  std::thread timer_thread_;
  std::map<DelayedKey, Delayed> delayed_;
  std::set<std::shared_ptr<QueueImpl>> candidates_;  // manual: queues that may hold blocks
  std::thread::id manual_thread_;
  std::shared_ptr<foundation::ManualClock> manual_clock_;

  std::mutex pool_mutex_;
  WakeWord pool_wake_;  // idle workers: a job, or the pool closing
  Items jobs_;
  size_t idle_workers_ = 0;
  size_t workers_ = 0;
  size_t max_workers_ = kMaxWorkers;
  bool worker_refused_ = false;       // the last worker asked for was refused
  size_t busy_workers_ = 0;           // running a job
  bool worker_refusal_said_ = false;  // under pool_mutex_
  bool pool_closed_ = false;          // ShutDown: workers end; jobs run on the submitting thread
  // ShutDown waits for the pool to become idle: only then (and under manual time) does an idle
  // pool wake the pull side, which otherwise has nothing to do with it.
  bool pool_idle_awaited_ = false;
  // Real-time RunUntil calls waiting on a condition that work on the pool may make true: while
  // there are any, an idle pool wakes the pull side so that they look again.
  std::atomic<int> condition_waiters_{0};
  std::vector<std::thread> worker_threads_;
};

}  // namespace platform::dispatch::internal
