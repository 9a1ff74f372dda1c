#include "platform/dispatch/scheduler.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>

#include "platform/foundation/log.h"

namespace platform::dispatch::internal {
namespace {

// The timer thread waits at most this long at a time: the condition variable's own deadline
// (now + wait) must stay on the clock.
constexpr Duration kLongestTimerWait = std::chrono::hours(24);

constexpr int kThreadRefused = 1;

// Makes `*thread` run `body`. The system may refuse a thread (EAGAIN, under a limit of threads or
// of memory), or memory may run out for its state: then empty is not returned but why.
template <typename Body>
std::string TryThread(std::thread* thread, Body body) {
  try {
    *thread = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return error.what();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  return {};
}

// `duration` (not negative) as a timespec.
timespec ToTimespec(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
}

}  // namespace

TimePoint DeadlineAfter(TimePoint from, Duration delay) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(), delay.count(), &sum)) {
    return delay < Duration::zero() ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(Duration(sum));
}

// ---- WakeWord

bool WakeWord::Wait(uint32_t seen, const std::chrono::steady_clock::time_point* deadline) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  bool woken = true;
  // The kernel refused the deadline as a time (EINVAL: before its clock's epoch, as a faked clock
  // may give): the waits go on for the time left instead, which it always takes.
  bool relative = false;
  while (word_.load(std::memory_order_seq_cst) == seen) {
    long result;
    if (relative) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        woken = word_.load(std::memory_order_seq_cst) != seen;
        break;
      }
      const timespec until = ToTimespec(left);
      result = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen,
                       &until, nullptr, 0);
    } else {
      // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
      const timespec until =
          deadline != nullptr ? ToTimespec(deadline->time_since_epoch()) : timespec{};
      result =
          syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                  deadline != nullptr ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
    if (result == 0) continue;
    const int error = errno;
    // Interrupted, or the word changed before the kernel looked: look at the word again.
    if (error == EINTR || error == EAGAIN) continue;
    if (error == EINVAL && deadline != nullptr && !relative) {
      relative = true;
      continue;
    }
    if (error == ETIMEDOUT && relative) continue;  // the loop looks at the time left
    // Timed out, or a wait that failed otherwise: asking again at once could spin, so the
    // caller looks at its condition and deadline again.
    const bool timed_out = error == ETIMEDOUT ||
                           (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline);
    woken = !timed_out || word_.load(std::memory_order_seq_cst) != seen;
    break;
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  return woken;
}

void WakeWord::Notify(int count) {
  word_.fetch_add(1, std::memory_order_seq_cst);
  // A waiter counts itself before it reads the word: either it sees the new word, or this sees it.
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE,
          count < 0 ? INT_MAX : count, nullptr, nullptr, 0);
}

Scheduler& Scheduler::Get() {
  static Scheduler* const scheduler = new Scheduler();  // never destroyed: threads outlive main
  return *scheduler;
}

bool Scheduler::OnManualThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return manual_ && manual_thread_ == std::this_thread::get_id();
}

// ---- Delayed work

Scheduler::DelayedKey Scheduler::PostAt(std::shared_ptr<QueueImpl> queue, TimePoint deadline,
                                        Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  DelayedKey key{deadline, NextSeq()};
  // After ShutDown nothing starts later: the task is dropped (once the lock is released).
  if (closed_) return key;
  delayed_.emplace(key, Delayed{std::move(queue), std::move(task)});
  pull_wake_.NotifyAll();
  // Refused, the delayed work waits until a later post makes it (StartThreads makes it first).
  if (!manual_ && !timer_thread_started_) StartTimerThreadLocked(nullptr);
  timer_cv_.notify_all();
  return key;
}

Task Scheduler::CancelDelayed(const DelayedKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = delayed_.find(key);
  if (it == delayed_.end()) return nullptr;
  Task task = std::move(it->second.task);
  delayed_.erase(it);
  return task;
}

void Scheduler::TimerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (closed_) return;
    if (manual_ || delayed_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = delayed_.begin();
    TimePoint now = foundation::MonotonicNow();
    if (first->first.first > now) {
      timer_cv_.wait_for(lock, std::min(first->first.first - now, kLongestTimerWait));
      continue;
    }
    Delayed due = std::move(first->second);
    delayed_.erase(first);
    lock.unlock();
    try {
      due.queue->Async(std::move(due.task));
    } catch (const std::bad_alloc&) {
      ReportOutOfMemory();  // the block is lost with the memory to post it
    }
    due = Delayed{};
    lock.lock();
  }
}

// ---- Pool

void Scheduler::SubmitToPool(Items* jobs) {
  std::unique_lock<std::mutex> lock(pool_mutex_);
  if (pool_closed_) {
    // The workers are gone: the jobs run here, and the queue moves on as each finishes.
    lock.unlock();
    while (!jobs->empty()) {
      Items job;
      job.splice(job.end(), *jobs, jobs->begin());
      QueueImpl::RunJob(std::move(job));
    }
    return;
  }
  jobs_.splice(jobs_.end(), *jobs);
  // A worker blocked in Sync is not idle: grow so that the blocks it waits for can run. Where the
  // system refuses another thread, the jobs wait for a worker that runs (StartThreads makes the
  // first one), and the Sync callers of their queues run them meanwhile.
  if (jobs_.size() > idle_workers_ && workers_ < max_workers_) AddWorkerLocked(nullptr);
  const bool any_idle = idle_workers_ > 0;
  std::vector<std::shared_ptr<QueueImpl>> starved;
  if (StarvedLocked()) {
    try {
      for (const Item& job : jobs_) {
        if (std::find(starved.begin(), starved.end(), job.queue) == starved.end()) {
          starved.push_back(job.queue);
        }
      }
    } catch (const std::bad_alloc&) {
      // The Sync callers of the queues not listed find their jobs when they next look.
    }
  }
  lock.unlock();
  if (any_idle) pool_wake_.NotifyOne();
  for (const std::shared_ptr<QueueImpl>& queue : starved) queue->NudgeSyncWaiters();
}

bool Scheduler::StarvedLocked() const {
  return jobs_.size() > idle_workers_ && (workers_ >= max_workers_ || worker_refused_);
}

bool Scheduler::TakeStarvedJob(const QueueImpl* queue, Items* job) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (!StarvedLocked()) return false;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->queue.get() == queue) {
      job->splice(job->end(), jobs_, it);
      return true;
    }
  }
  return false;
}

bool Scheduler::AddWorkerLocked(std::string* why) {
  std::string refused;
  try {
    worker_threads_.reserve(worker_threads_.size() + 1);
  } catch (const std::bad_alloc&) {
    refused = "out of memory";
  }
  std::thread worker;
  if (refused.empty()) refused = TryThread(&worker, [this] { WorkerLoop(); });
  worker_refused_ = !Granted(refused, why, &worker_refusal_said_, "another worker thread");
  if (worker_refused_) return false;
  worker_threads_.push_back(std::move(worker));
  ++workers_;
  return true;
}

bool Scheduler::StartTimerThreadLocked(std::string* why) {
  const std::string refused = TryThread(&timer_thread_, [this] { TimerLoop(); });
  timer_thread_started_ = Granted(refused, why, &timer_refusal_said_, "the timer thread");
  return timer_thread_started_;
}

bool Scheduler::Granted(const std::string& refused, std::string* why, bool* said,
                        const char* thread) {
  if (refused.empty()) {
    *said = false;  // a later refusal is news again
    return true;
  }
  if (why != nullptr) {
    *why = refused;
  } else if (!*said) {
    *said = true;
    try {
      foundation::SystemLogf(
          "[dispatch] cannot make %s: %s; the work waits for the threads that run", thread,
          refused.c_str());
    } catch (const std::bad_alloc&) {
      // Said when there is memory to say it: the work goes on without.
    }
  }
  return false;
}

foundation::Result<void> Scheduler::StartThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string refused;
    if (!manual_ && !closed_ && !timer_thread_started_ && !StartTimerThreadLocked(&refused)) {
      return foundation::Error{kThreadRefused, "cannot make the timer thread: " + refused};
    }
  }
  std::lock_guard<std::mutex> lock(pool_mutex_);
  std::string refused;
  if (!manual() && !pool_closed_ && workers_ == 0 && !AddWorkerLocked(&refused)) {
    return foundation::Error{kThreadRefused, "cannot make a worker thread: " + refused};
  }
  return foundation::Ok();
}

void Scheduler::WorkerLoop() {
  std::unique_lock<std::mutex> lock(pool_mutex_);
  for (;;) {
    while (jobs_.empty()) {
      if (pool_closed_) return;
      ++idle_workers_;
      // Taken under the lock: a job submitted after this changes the word.
      const uint32_t seen = pool_wake_.Prepare();
      lock.unlock();
      pool_wake_.Wait(seen);
      lock.lock();
      --idle_workers_;
    }
    Items job;
    job.splice(job.end(), jobs_, jobs_.begin());
    ++busy_workers_;
    lock.unlock();
    QueueImpl::RunJob(std::move(job));
    lock.lock();
    --busy_workers_;
    if (busy_workers_ == 0 && jobs_.empty() &&
        (pool_idle_awaited_ || manual() || condition_waiters_.load() > 0)) {
      // ShutDown and the pull side's waits look for this.
      lock.unlock();
      pull_wake_.NotifyAll();
      lock.lock();
    }
  }
}

bool Scheduler::PoolIdle() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return busy_workers_ == 0 && jobs_.empty();
}

// ---- Pull side

void Scheduler::Runnable(const std::shared_ptr<QueueImpl>& queue) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manual_) candidates_.insert(queue);
  }
  // Outside the lock: the woken thread does not wait for it at once.
  pull_wake_.NotifyAll();
}

bool Scheduler::RunOneMain(QueueImpl* main_queue) {
  Item item;
  if (!main_queue->TakeNext(&item)) return false;
  RunBlock(main_queue, item.task);
  item.task = nullptr;
  main_queue->Finish(true);
  return true;
}

bool Scheduler::RunMain(const std::function<bool()>& done, bool use_stop, bool has_limit,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QueueImpl* main_queue = QueueImpl::MainImpl().get();
  struct ConditionWaiter {
    std::atomic<int>* count;
    ~ConditionWaiter() {
      if (count) --*count;
    }
  } waiter{done ? &condition_waiters_ : nullptr};
  if (done) ++condition_waiters_;
  for (;;) {
    if (done && done()) return true;
    // Taken before looking: main-queue work, Stop() or an idle pool after this changes it.
    const uint32_t seen = pull_wake_.Prepare();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (use_stop && stop_requested_) {
        stop_requested_ = false;
        return true;
      }
    }
    if (RunOneMain(main_queue)) continue;
    if (!pull_wake_.Wait(seen, has_limit ? &deadline : nullptr)) return done && done();
  }
}

void Scheduler::StopMain() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  pull_wake_.NotifyAll();
}

bool Scheduler::ConsumeStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool stop = stop_requested_;
  stop_requested_ = false;
  return stop;
}

// ---- Shutdown

void Scheduler::ShutDown() {
  // No work starts later: the delayed blocks and timers are dropped, the timer thread ends.
  std::map<DelayedKey, Delayed> dropped;
  std::thread timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manual_) {
      std::fprintf(stderr, "dispatch::ShutDown: not under a ManualTimeEnvironment\n");
      std::abort();
    }
    closed_ = true;
    dropped.swap(delayed_);
    timer.swap(timer_thread_);
  }
  timer_cv_.notify_all();
  if (timer.joinable()) timer.join();
  dropped.clear();

  // Everything queued runs: the main queue's blocks here, the others on the pool, until nothing
  // is queued or running anywhere.
  QueueImpl* main_queue = QueueImpl::MainImpl().get();
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_idle_awaited_ = true;
  }
  for (;;) {
    const uint32_t seen = pull_wake_.Prepare();
    if (RunOneMain(main_queue)) continue;
    if (PoolIdle() && main_queue->PendingCount() == 0) break;
    pull_wake_.Wait(seen);
  }

  // The workers end and are joined; later blocks run on the thread that submits them.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_closed_ = true;
    workers.swap(worker_threads_);
  }
  pool_wake_.NotifyAll();
  for (std::thread& worker : workers) worker.join();
}

void Scheduler::Reopen() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) return;
    closed_ = false;
    timer_thread_started_ = false;
    stop_requested_ = false;
  }
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_closed_ = false;
  pool_idle_awaited_ = false;
  workers_ = 0;
  idle_workers_ = 0;
  busy_workers_ = 0;
  worker_refused_ = false;
  max_workers_ = kMaxWorkers;
}

void Scheduler::LimitWorkers(size_t workers) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  max_workers_ = std::max<size_t>(workers, 1);
}

// ---- Manual time

void Scheduler::EnterManual(std::shared_ptr<foundation::ManualClock> clock) {
  std::map<DelayedKey, Delayed> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manual_) {
      std::fprintf(stderr,
                   "ManualTimeEnvironment: only one may exist at a time (nested environment)\n");
      std::abort();
    }
    manual_ = true;
    manual_thread_ = std::this_thread::get_id();
    manual_clock_ = std::move(clock);
    stop_requested_ = false;
    // Deadlines on the real clock mean nothing under manual time.
    dropped.swap(delayed_);
    // Blocks already waiting on the main queue run under the environment.
    candidates_.insert(QueueImpl::MainImpl());
  }
}

void Scheduler::LeaveManual() {
  // Dropping a block may post another (a destructor that reports); drop until quiet.
  for (int round = 0; round < 100; ++round) {
    std::set<std::shared_ptr<QueueImpl>> queues;
    std::map<DelayedKey, Delayed> dropped_delayed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queues.swap(candidates_);
      dropped_delayed.swap(delayed_);
    }
    std::vector<Items> dropped_items;
    for (const auto& queue : queues) dropped_items.push_back(queue->DropPending());
    bool any = !dropped_delayed.empty();
    for (const auto& items : dropped_items) any = any || !items.empty();
    dropped_items.clear();
    dropped_delayed.clear();
    queues.clear();
    if (!any) break;
  }
  // Whatever another thread posted meanwhile is dropped with the switch back to real time.
  std::set<std::shared_ptr<QueueImpl>> queues;
  std::map<DelayedKey, Delayed> dropped_delayed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manual_ = false;
    manual_thread_ = std::thread::id();
    manual_clock_ = nullptr;
    stop_requested_ = false;
    queues.swap(candidates_);
    dropped_delayed.swap(delayed_);
    timer_cv_.notify_all();
  }
  for (const auto& queue : queues) queue->DropPending();
}

bool Scheduler::MoveDueDelayed() {
  std::vector<Delayed> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TimePoint now = foundation::MonotonicNow();
    while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
      due.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
  }
  for (Delayed& entry : due) entry.queue->Async(std::move(entry.task));
  return !due.empty();
}

bool Scheduler::RunOneManual() {
  std::shared_ptr<QueueImpl> best;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t best_seq = std::numeric_limits<uint64_t>::max();
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      uint64_t seq = 0;
      switch ((*it)->Peek(&seq)) {
        case QueueImpl::HeadState::kEmpty:
          it = candidates_.erase(it);
          continue;
        case QueueImpl::HeadState::kReady:
          if (seq < best_seq) {
            best_seq = seq;
            best = *it;
          }
          break;
        case QueueImpl::HeadState::kBusy:
          break;
      }
      ++it;
    }
  }
  if (!best) return false;
  Item item;
  if (!best->TakeNext(&item)) return true;  // taken meanwhile; look again
  if (item.waiter) {
    // A Sync caller from before the environment: it runs its task and finishes the queue.
    item.waiter->Grant();
    return true;
  }
  RunBlock(best.get(), item.task);
  item.task = nullptr;
  best->Finish(true);
  return true;
}

void Scheduler::RunUntilIdle() {
  for (;;) {
    bool moved = MoveDueDelayed();
    bool ran = RunOneManual();
    if (!moved && !ran) return;
  }
}

bool Scheduler::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds real_limit) {
  const auto deadline = std::chrono::steady_clock::now() + real_limit;
  for (;;) {
    const uint32_t seen = pull_wake_.Prepare();
    for (;;) {
      if (done()) return true;
      bool moved = MoveDueDelayed();
      bool ran = RunOneManual();
      if (!moved && !ran) break;
    }
    if (!pull_wake_.Wait(seen, &deadline)) {
      RunUntilIdle();
      return done();
    }
  }
}

std::optional<TimePoint> Scheduler::NextDeadline() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (delayed_.empty()) return std::nullopt;
  return delayed_.begin()->first.first;
}

void Scheduler::FastForwardBy(Duration by) {
  const TimePoint end = DeadlineAfter(foundation::MonotonicNow(), std::max(by, Duration::zero()));
  for (;;) {
    RunUntilIdle();
    std::optional<TimePoint> next = NextDeadline();
    if (!next || *next > end) break;
    manual_clock_->AdvanceTo(*next);
  }
  manual_clock_->AdvanceTo(end);
  RunUntilIdle();
}

void Scheduler::FastForwardUntilNoTasksRemain(Duration limit) {
  const TimePoint end =
      DeadlineAfter(foundation::MonotonicNow(), std::max(limit, Duration::zero()));
  for (;;) {
    RunUntilIdle();
    std::optional<TimePoint> next = NextDeadline();
    if (!next) return;
    if (*next > end) {
      manual_clock_->AdvanceTo(end);
      RunUntilIdle();
      return;
    }
    manual_clock_->AdvanceTo(*next);
  }
}

size_t Scheduler::PendingTaskCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = delayed_.size();
  for (const auto& queue : candidates_) count += queue->PendingCount();
  return count;
}

}  // namespace platform::dispatch::internal
