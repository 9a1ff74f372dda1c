#include "platform/dispatch/dispatch_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

struct DoneSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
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

void SyncWaiter::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return granted_; });
}

void RunAs(DispatchQueue* queue, const Task& task) {
  t_current.push_back(queue);
  if (task) task();
  t_current.pop_back();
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
  Push(Item{std::move(task), exclusive, 0, nullptr});
}

void QueueImpl::Push(Item item) {
  const bool holdable = item.waiter == nullptr && !is_main_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    item.seq = Scheduler::Get().NextSeq();
    pending_.push_back(std::move(item));
  }
  if (HeldWakeups* held = t_held_wakeups;
      holdable && held != nullptr && !Scheduler::Get().manual()) {
    if (held->queues_.empty() || held->queues_.back().get() != this) {
      held->queues_.push_back(shared_from_this());
    }
    return;
  }
  Kick();
}

void QueueImpl::Kick() {
  Scheduler& scheduler = Scheduler::Get();
  if (scheduler.manual() || is_main_) {
    scheduler.Runnable(shared_from_this());
    return;
  }
  std::vector<Item> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PumpLocked(&ready);
  }
  for (Item& item : ready) {
    scheduler.SubmitToPool([self = shared_from_this(), item = std::move(item)]() mutable {
      // An exclusive block's successors run on this worker while it holds the queue, up to a
      // bound so that it also serves other queues: each would otherwise be a job of its own, a
      // wake-up of another worker while this one goes idle.
      for (int run = 1;; ++run) {
        RunAs(self.get(), item.task);
        item.task = nullptr;
        if (!item.exclusive || run == kBlocksPerWorkerTurn || !self->TakeNextExclusive(&item)) {
          break;
        }
      }
      self->Finish(item.exclusive);
    });
  }
}

void QueueImpl::PumpLocked(std::vector<Item>* ready) {
  while (!pending_.empty() && !exclusive_running_) {
    bool exclusive = pending_.front().exclusive;
    if (exclusive && running_ > 0) break;
    Item item = std::move(pending_.front());
    pending_.pop_front();
    if (exclusive) {
      exclusive_running_ = true;
    } else {
      ++running_;
    }
    if (item.waiter) {
      item.waiter->Grant();
    } else {
      ready->push_back(std::move(item));
    }
    if (exclusive) break;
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

std::deque<Item> QueueImpl::DropPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<Item> dropped;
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
  Push(Item{nullptr, exclusive, 0, waiter});
  waiter->Wait();
  RunAs(this, task);
  Finish(exclusive);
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
  for (size_t i = 0; i < earlier; ++i) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty() || pending_.front().waiter) break;
      item = std::move(pending_.front());
      pending_.pop_front();
    }
    RunAs(this, item.task);
  }
  RunAs(this, task);
  Finish(true);
}

void QueueImpl::PostAndWait(const Task& task, bool exclusive) {
  auto signal = std::make_shared<DoneSignal>();
  auto notifier = std::make_shared<DoneNotifier>(signal);
  Push(Item{[&task, notifier] { task(); }, exclusive, 0, nullptr});
  notifier.reset();
  std::unique_lock<std::mutex> lock(signal->mutex);
  signal->cv.wait(lock, [&] { return signal->done; });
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

}  // namespace platform::dispatch
