/*
 * Runs a handler on a dispatch queue after an interval, once or repeatedly. Start posts the first
 * firing as delayed work. Each firing runs Fire on the queue, which records its index, calls the
 * handler outside the lock and, when repeating, posts the next deadline. Deadlines are start + k *
 * interval from creation, so lateness does not shift later ones. Invalidate cancels the pending
 * post.
 */
#include "platform/dispatch/timer.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/dispatch/scheduler.h"

namespace platform::dispatch {
namespace {

// A repeating timer never spins: shorter intervals are raised to this.
constexpr Duration kMinRepeatInterval = std::chrono::milliseconds(1);

class TimerImpl final : public Timer, public std::enable_shared_from_this<TimerImpl> {
 public:
  // A repeating interval is raised to at least 1 ms; a negative one-shot interval becomes zero.
  TimerImpl(Duration interval, bool repeats, FireHandler on_fire,
            std::shared_ptr<internal::QueueImpl> queue)
      : interval_(repeats ? std::max(interval, kMinRepeatInterval)
                          : std::max(interval, Duration::zero())),
        repeats_(repeats),
        on_fire_(std::move(on_fire)),
        queue_(std::move(queue)),
        start_(foundation::MonotonicNow()) {}

  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    ScheduleLocked(start_);
  }

  void Invalidate() override {
    // Declared outside the locked block so that the cancelled task, and the timer reference it
    // holds, is destroyed after mutex_ is released.
    Task dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      valid_ = false;
      if (pending_) dropped = internal::Scheduler::Get().CancelDelayed(*pending_);
      pending_.reset();
    }
  }
  bool IsValid() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_;
  }
  Duration interval() const override { return interval_; }
  bool repeats() const override { return repeats_; }

 private:
  // Next deadline start + k * interval after `now`; deadlines missed while late are skipped.
  void ScheduleLocked(TimePoint now) {
    int64_t next_k = fired_k_ + 1;
    // Skips missed deadlines: with a 10 ms interval, fired_k_ 1 and now 35 ms after start, next_k
    // is max(2, 3 + 1) = 4, a deadline at 40 ms.
    if (repeats_ && now > start_) next_k = std::max(next_k, (now - start_) / interval_ + 1);
    const TimePoint deadline = DeadlineOf(next_k);
    // A repeating timer that fired at the clock's last instant has no later deadline: it ends.
    if (fired_k_ > 0 && deadline <= DeadlineOf(fired_k_)) {
      valid_ = false;
      return;
    }
    pending_ = internal::Scheduler::Get().PostAt(
        queue_, deadline, [self = shared_from_this(), next_k] { self->Fire(next_k); });
  }

  // start + k * interval, or the clock's last instant where that lies beyond it.
  TimePoint DeadlineOf(int64_t k) const {
    Duration::rep offset = 0;
    // An overflowing product saturates to the clock's last instant, which the end check in
    // ScheduleLocked treats as having no later deadline.
    if (__builtin_mul_overflow(k, interval_.count(), &offset)) return TimePoint::max();
    return internal::DeadlineAfter(start_, Duration(offset));
  }

  void Fire(int64_t k) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!valid_) return;
      pending_.reset();
      fired_k_ = k;
    }
    // The handler runs without mutex_ held, so it may call Invalidate on this timer; valid_ is
    // checked again afterwards.
    on_fire_(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return;
    if (!repeats_) {
      valid_ = false;
      return;
    }
    ScheduleLocked(foundation::MonotonicNow());
  }

  const Duration interval_;
  const bool repeats_;
  const FireHandler on_fire_;
  const std::shared_ptr<internal::QueueImpl> queue_;
  const TimePoint start_;

  mutable std::mutex mutex_;
  bool valid_ = true;
  int64_t fired_k_ = 0;
  std::optional<internal::Scheduler::DelayedKey> pending_;
};

}  // namespace

std::shared_ptr<Timer> Timer::Schedule(Duration interval, bool repeats, FireHandler on_fire,
                                       std::shared_ptr<DispatchQueue> queue) {
  auto impl = std::dynamic_pointer_cast<internal::QueueImpl>(queue ? queue : DispatchQueue::Main());
  auto timer = std::make_shared<TimerImpl>(interval, repeats, std::move(on_fire), std::move(impl));
  // Start runs after construction because shared_from_this needs an owning shared_ptr.
  timer->Start();
  return timer;
}

}  // namespace platform::dispatch
