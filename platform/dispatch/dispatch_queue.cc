#include "platform/dispatch/dispatch_queue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "platform/dispatch/completion.h"
#include "platform/dispatch/scheduler.h"

namespace platform::dispatch {
namespace internal {
namespace {

// How many blocks of one queue a pool worker runs in a row before it lets the queue go.
constexpr int kBlocksPerWorkerTurn = 64;

// The queues whose blocks this thread is running, innermost last.
thread_local std::vector<DispatchQueue*> t_current;

// The thread's HeldWakeups, while one lives.
thread_local HeldWakeups* t_held_wakeups = nullptr;

std::atomic<OutOfMemoryHandler> out_of_memory_handler{nullptr};
std::atomic<bool> memory_short{false};  // noted, not reported yet

// While a Sync caller runs blocks of the queue it waits for, on its own thread: they run as they
// would on a worker, outside the caller's queues and with nothing held.
class AsIfOnAWorker {
 public:
  AsIfOnAWorker() : held_(std::exchange(t_held_wakeups, nullptr)) { outer_.swap(t_current); }
  ~AsIfOnAWorker() {
    outer_.swap(t_current);
    t_held_wakeups = held_;
  }
  AsIfOnAWorker(const AsIfOnAWorker&) = delete;
  AsIfOnAWorker& operator=(const AsIfOnAWorker&) = delete;

 private:
  std::vector<DispatchQueue*> outer_;
  HeldWakeups* const held_;
};

// Ends a queue's turn when it leaves scope, also when what it ran threw.
class FinishOnExit {
 public:
  FinishOnExit(QueueImpl* queue, bool exclusive) : queue_(queue), exclusive_(exclusive) {}
  ~FinishOnExit() { queue_->Finish(exclusive_); }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  QueueImpl* const queue_;
  const bool exclusive_;
};

struct DoneSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool out_of_memory = false;  // the block ran out of memory: the Sync caller gets std::bad_alloc
};

// Sets the signal when destroyed, that is when the last copy of the block carrying it is gone:
// after the block ran, or when a ManualTimeEnvironment dropped it unrun.
class DoneNotifier {
 public:
  explicit DoneNotifier(std::shared_ptr<DoneSignal> signal) : signal_(std::move(signal)) {}
  DoneNotifier(const DoneNotifier&) = delete;
  DoneNotifier& operator=(const DoneNotifier&) = delete;
  ~DoneNotifier() {
    std::lock_guard<std::mutex> lock(signal_->mutex);
    signal_->done = true;
    signal_->cv.notify_all();
  }

 private:
  std::shared_ptr<DoneSignal> signal_;
};

}  // namespace

void SyncWaiter::Grant() {
  std::lock_guard<std::mutex> lock(mutex_);
  granted_ = true;
  cv_.notify_all();
}

void SyncWaiter::Nudge() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++nudges_;
  cv_.notify_all();
}

bool SyncWaiter::Wait(uint64_t* nudges) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return granted_ || nudges_ != *nudges; });
  *nudges = nudges_;
  return granted_;
}

uint64_t SyncWaiter::nudges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nudges_;
}

void RunAs(DispatchQueue* queue, const Task& task) {
  // The thread's queues are pushed in advance: a block that throws leaves them as it found them.
  t_current.reserve(t_current.size() + 1);
  t_current.push_back(queue);
  struct Pop {
    ~Pop() { t_current.pop_back(); }
  } pop;
  if (task) task();
}

void RunBlock(DispatchQueue* queue, const Task& task) {
  try {
    RunAs(queue, task);
  } catch (const std::bad_alloc&) {
    memory_short.store(false);
    ReportOutOfMemory();
  }
  if (memory_short.load(std::memory_order_relaxed) && memory_short.exchange(false)) {
    ReportOutOfMemory();
  }
}

QueueImpl::QueueImpl(std::string name, Kind kind, std::shared_ptr<QueueImpl> target, bool is_main)
    : name_(std::move(name)), kind_(kind), target_(std::move(target)), is_main_(is_main) {}

const std::shared_ptr<QueueImpl>& QueueImpl::MainImpl() {
  static const auto* main_queue = new std::shared_ptr<QueueImpl>(
      std::make_shared<QueueImpl>("main", Kind::kSerial, nullptr, /*is_main=*/true));
  return *main_queue;
}

bool QueueImpl::IsCurrent() const {
  const DispatchQueue* self = this;
  return std::find(t_current.begin(), t_current.end(), self) != t_current.end();
}

void QueueImpl::AsyncAfter(Duration delay, Task task) {
  TimePoint deadline = DeadlineAfter(foundation::MonotonicNow(), std::max(delay, Duration::zero()));
  Scheduler::Get().PostAt(shared_from_this(), deadline, std::move(task));
}

void QueueImpl::Submit(Task task, bool barrier) {
  // A serial queue's blocks stay exclusive on its target even when the target is concurrent.
  bool exclusive = barrier || kind_ == Kind::kSerial;
  if (!IsRoot()) {
    target_->Submit(
        [self = shared_from_this(), task = std::move(task)] { RunAs(self.get(), task); },
        exclusive);
    return;
  }
  Push(Item{std::move(task), exclusive, 0, nullptr, nullptr});
}

void QueueImpl::Push(Item item) {
  const bool holdable = item.waiter == nullptr && !is_main_;
  // The block's node, made before anything changes: when memory runs out, the post fails whole.
  Items node;
  node.push_back(std::move(item));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    node.front().seq = Scheduler::Get().NextSeq();
    pending_.splice(pending_.end(), node);
  }
  if (HeldWakeups* held = t_held_wakeups;
      holdable && held != nullptr && !Scheduler::Get().manual()) {
    if (!held->queues_.empty() && held->queues_.back().get() == this) return;
    try {
      held->queues_.push_back(shared_from_this());
      return;
    } catch (const std::bad_alloc&) {
      // No room to hold the wake-up: the block is handed over now instead.
    }
  }
  Kick();
}

void QueueImpl::Kick() {
  Scheduler& scheduler = Scheduler::Get();
  if (scheduler.manual() || is_main_) {
    scheduler.Runnable(shared_from_this());
    return;
  }
  Items ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PumpLocked(&ready);
  }
  if (ready.empty()) return;
  const std::shared_ptr<QueueImpl> self = shared_from_this();
  for (Item& item : ready) item.queue = self;
  scheduler.SubmitToPool(&ready);
}

void QueueImpl::RunJob(Items job) {
  // An exclusive block's successors run on this thread while it holds the queue, up to a bound so
  // that a worker also serves other queues: each would otherwise be a job of its own, a wake-up of
  // another worker while this one goes idle.
  Item& item = job.front();
  const std::shared_ptr<QueueImpl> self = std::move(item.queue);
  for (int run = 1;; ++run) {
    RunBlock(self.get(), item.task);
    item.task = nullptr;
    if (!item.exclusive || run == kBlocksPerWorkerTurn || !self->TakeNextExclusive(&item)) break;
  }
  self->Finish(item.exclusive);
}

void QueueImpl::PumpLocked(Items* ready) {
  while (!pending_.empty() && !exclusive_running_) {
    bool exclusive = pending_.front().exclusive;
    if (exclusive && running_ > 0) break;
    if (exclusive) {
      exclusive_running_ = true;
    } else {
      ++running_;
    }
    if (pending_.front().waiter) {
      pending_.front().waiter->Grant();
      pending_.pop_front();
    } else {
      ready->splice(ready->end(), pending_, pending_.begin());
    }
    if (exclusive) break;
  }
}

void QueueImpl::NudgeSyncWaiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Item& item : pending_) {
    if (item.waiter) item.waiter->Nudge();
  }
}

bool QueueImpl::TakeNextExclusive(Item* item) {
  if (Scheduler::Get().manual()) return false;  // the test thread runs the rest
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty() || !pending_.front().exclusive || pending_.front().waiter) return false;
  *item = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

bool QueueImpl::TakeNext(Item* item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exclusive_running_ || running_ > 0 || pending_.empty()) return false;
  *item = std::move(pending_.front());
  pending_.pop_front();
  exclusive_running_ = true;
  return true;
}

void QueueImpl::Finish(bool exclusive) {
  bool more;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exclusive) {
      exclusive_running_ = false;
    } else {
      --running_;
    }
    more = !pending_.empty();
  }
  if (more) Kick();
}

QueueImpl::HeadState QueueImpl::Peek(uint64_t* head_seq) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return HeadState::kEmpty;
  if (exclusive_running_ || running_ > 0) return HeadState::kBusy;
  *head_seq = pending_.front().seq;
  return HeadState::kReady;
}

size_t QueueImpl::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

Items QueueImpl::DropPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  Items dropped;
  dropped.swap(pending_);
  return dropped;
}

void QueueImpl::SyncImpl(Task task, bool barrier) {
  if (IsCurrent()) {
    RunAs(this, task);
    return;
  }
  ReleaseHeldWakeups();  // the task may wait for a held block
  bool exclusive = barrier || kind_ == Kind::kSerial;
  if (!IsRoot()) {
    target_->SyncImpl([this, &task] { RunAs(this, task); }, exclusive);
    return;
  }
  Scheduler& scheduler = Scheduler::Get();
  if (scheduler.manual()) {
    if (scheduler.OnManualThread()) {
      ManualSyncInline(task);
    } else {
      PostAndWait(task, exclusive);
    }
    return;
  }
  // The main queue's blocks run on the run loop's thread only.
  if (is_main_) {
    PostAndWait(task, exclusive);
    return;
  }
  // Queue behind the blocks already submitted; once granted, run on this thread.
  auto waiter = std::make_shared<SyncWaiter>();
  Push(Item{nullptr, exclusive, 0, waiter, nullptr});
  WaitForTurn(waiter.get());
  FinishOnExit finish(this, exclusive);
  RunAs(this, task);
}

void QueueImpl::WaitForTurn(SyncWaiter* waiter) {
  uint64_t nudges = waiter->nudges();
  for (;;) {
    // The blocks ahead may wait in the pool for a worker it cannot have (the system refuses
    // threads, or every worker waits as this thread does): this thread runs them.
    Items job;
    if (Scheduler::Get().TakeStarvedJob(this, &job)) {
      AsIfOnAWorker outside;
      RunJob(std::move(job));
      continue;
    }
    if (waiter->Wait(&nudges)) return;
  }
}

void QueueImpl::ManualSyncInline(const Task& task) {
  size_t earlier = 0;
  bool held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = exclusive_running_ || running_ > 0;
    if (!held) {
      exclusive_running_ = true;
      earlier = pending_.size();
    }
  }
  if (held) {
    // Only reachable when a block re-enters the environment: the queue is already taken further
    // up this thread's stack, so running inline is all that is left.
    RunAs(this, task);
    return;
  }
  FinishOnExit finish(this, true);
  for (size_t i = 0; i < earlier; ++i) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty() || pending_.front().waiter) break;
      item = std::move(pending_.front());
      pending_.pop_front();
    }
    RunBlock(this, item.task);
  }
  RunAs(this, task);
}

void QueueImpl::PostAndWait(const Task& task, bool exclusive) {
  auto signal = std::make_shared<DoneSignal>();
  auto notifier = std::make_shared<DoneNotifier>(signal);
  Push(Item{[&task, notifier, signal = signal.get()] {
              try {
                task();
              } catch (const std::bad_alloc&) {
                std::lock_guard<std::mutex> lock(signal->mutex);
                signal->out_of_memory = true;
              }
            },
            exclusive, 0, nullptr, nullptr});
  notifier.reset();
  std::unique_lock<std::mutex> lock(signal->mutex);
  signal->cv.wait(lock, [&] { return signal->done; });
  // Like a task run on the caller's own thread, one that ran out of memory throws to the caller.
  if (signal->out_of_memory) throw std::bad_alloc();
}

}  // namespace internal

Duration DurationFromSeconds(double seconds) {
  if (!(seconds > 0)) return Duration::zero();
  const double nanoseconds = seconds * 1e9;
  // The rep's largest value as a double is 2^63: anything below it converts.
  if (!(nanoseconds < static_cast<double>(Duration::max().count()))) return Duration::max();
  return Duration(static_cast<Duration::rep>(nanoseconds));
}

std::shared_ptr<DispatchQueue> DispatchQueue::Create(std::string name, Kind kind,
                                                     std::shared_ptr<DispatchQueue> target) {
  std::shared_ptr<internal::QueueImpl> target_impl;
  if (target) {
    target_impl = std::dynamic_pointer_cast<internal::QueueImpl>(target);
    if (!target_impl) {
      std::fprintf(stderr, "DispatchQueue::Create(%s): target is not a dispatch queue\n",
                   name.c_str());
      std::abort();
    }
  }
  return std::make_shared<internal::QueueImpl>(std::move(name), kind, std::move(target_impl),
                                               /*is_main=*/false);
}

std::shared_ptr<DispatchQueue> DispatchQueue::Main() { return internal::QueueImpl::MainImpl(); }

std::shared_ptr<DispatchQueue> DispatchQueue::Global() {
  static const auto* global =
      new std::shared_ptr<DispatchQueue>(Create("global", Kind::kConcurrent));
  return *global;
}

DispatchQueue* CurrentQueue() {
  return internal::t_current.empty() ? nullptr : internal::t_current.back();
}

HeldWakeups::HeldWakeups() {
  if (internal::t_held_wakeups != nullptr) {
    std::fprintf(stderr, "dispatch::HeldWakeups: one at a time on a thread\n");
    std::abort();
  }
  internal::t_held_wakeups = this;
}

HeldWakeups::~HeldWakeups() {
  Release();
  internal::t_held_wakeups = nullptr;
}

void HeldWakeups::Release() {
  while (!queues_.empty()) {
    std::vector<std::shared_ptr<internal::QueueImpl>> queues;
    queues.swap(queues_);
    for (const auto& queue : queues) queue->Kick();
  }
}

void ReleaseHeldWakeups() {
  if (internal::t_held_wakeups != nullptr) internal::t_held_wakeups->Release();
}

void SetOutOfMemoryHandler(OutOfMemoryHandler handler) {
  internal::out_of_memory_handler.store(handler);
}

void NoteMemoryShort() {
  internal::NoteMemoryRanOut();
  internal::memory_short.store(true);
}

void ReportOutOfMemory() {
  internal::NoteMemoryRanOut();
  if (OutOfMemoryHandler handler = internal::out_of_memory_handler.load()) return handler();
  static const char kNoHandler[] =
      "[dispatch] out of memory in a block, and no handler: aborting\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kNoHandler, sizeof kNoHandler - 1);
  std::abort();
}

}  // namespace platform::dispatch
