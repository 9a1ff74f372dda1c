/*
 * Runs a caller-supplied function again and again on a serial queue, waiting longer between
 * attempts, until a retry predicate declines, the retry limit is reached, or the series is
 * aborted. start resets the state and schedules the first pass with no delay. Each pass reports
 * back through OnPass, which either finishes the series or doubles the delay, up to the strategy's
 * maximum, and schedules the next pass. Every scheduled pass carries a series number and a run
 * number, so reports from an older series, or a repeated report, are ignored. A shared registry of
 * weak pointers lets abortAll stop every running series.
 */
#include "client/exponential_backoff.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// The runners that may have a series running, for abortAll: a runner is added as it starts one
// and let go once it is gone.
struct RunningRunners {
  std::mutex mutex;
  std::vector<std::weak_ptr<ExponentialBackoffFunction>> runners;
};

RunningRunners& Running() {
  static RunningRunners* const running = new RunningRunners();  // never destroyed: threads use it
  return *running;
}

}  // namespace

// Collects strong references and clears the list under the registry lock, but aborts only after
// releasing it. Completion handlers run inside abort, and a handler that calls start would need
// this same non-recursive mutex.
void ExponentialBackoffFunction::abortAll() {
  std::vector<std::shared_ptr<ExponentialBackoffFunction>> running;
  {
    RunningRunners& registry = Running();
    std::lock_guard lock(registry.mutex);
    for (const auto& weak : registry.runners) {
      if (std::shared_ptr<ExponentialBackoffFunction> runner = weak.lock()) {
        running.push_back(std::move(runner));
      }
    }
    registry.runners.clear();
  }
  for (const auto& runner : running) runner->abort();
}

// The runner must be owned by a shared_ptr, because start and Schedule call weak_from_this and
// shared_from_this.
std::shared_ptr<ExponentialBackoffFunction> ExponentialBackoffFunction::Create() {
  return std::shared_ptr<ExponentialBackoffFunction>(new ExponentialBackoffFunction());
}

ExponentialBackoffFunction::ExponentialBackoffFunction()
    : backoff_queue_(platform::dispatch::DispatchQueue::Create("exponential_backoff_queue")) {}

void ExponentialBackoffFunction::start() {
  ScheduledPass pass;
  {
    std::lock_guard lock(mutex_);
    // Calling start while a series is running does nothing; its settings and counters are left as
    // they are.
    if (is_running_) return;
    is_aborted_ = false;
    is_completed_ = false;
    if (strategy_ == nullptr) strategy_ = std::make_shared<ExponentialBackoffStrategy>();
    // Any negative limit is normalised to -1, which OnPass treats as unlimited retries.
    if (allowable_retries_ < 0) allowable_retries_ = -1;
    current_run_number_ = 0;
    current_delay_ = 0;
    is_running_ = true;
    // A new series number makes passes still queued from an aborted earlier series fail
    // IsAwaitedLocked.
    ++series_;
    pass = NextPassLocked();
  }
  {
    RunningRunners& registry = Running();
    std::lock_guard lock(registry.mutex);
    auto& runners = registry.runners;
    // A runner lives while a series runs; one that has ended and is still held is aborted as a
    // no-op. This one is listed once, however often it starts.
    const std::weak_ptr<ExponentialBackoffFunction> self = weak_from_this();
    // Drops entries whose runner is gone, along with any entry for this runner; two weak pointers
    // that are not owner_before each other share one owner.
    runners.erase(std::remove_if(runners.begin(), runners.end(),
                                 [&self](const auto& weak) {
                                   return weak.expired() ||
                                          (!weak.owner_before(self) && !self.owner_before(weak));
                                 }),
                  runners.end());
    runners.push_back(self);
  }
  Schedule(pass);
}

void ExponentialBackoffFunction::abort() {
  CompletionHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!is_running_) return;
    is_aborted_ = true;
    is_running_ = false;
    is_completed_ = false;
    handler = completion_handler_;
  }
  // The handler runs outside the lock, with the aborted marker as the error and an empty result;
  // is_aborted_ then makes any pass still in flight be ignored.
  if (handler) handler(*this, std::string(kAborted), Result());
}

void ExponentialBackoffFunction::executeBackoffPass() {
  ScheduledPass pass;
  {
    std::lock_guard lock(mutex_);
    // Does nothing unless a series is running. Otherwise it schedules the next pass at once with
    // the current delay, without consulting the retry predicate.
    if (!is_running_) return;
    pass = NextPassLocked();
  }
  Schedule(pass);
}

// Called with mutex_ held. The first pass of a series gets run number 1 and delay 0.
ExponentialBackoffFunction::ScheduledPass ExponentialBackoffFunction::NextPassLocked() {
  ++current_run_number_;
  return {series_, current_run_number_, current_delay_};
}

void ExponentialBackoffFunction::Schedule(const ScheduledPass& pass) {
  backoff_queue_->AsyncAfter(
      std::chrono::milliseconds(std::max<int64_t>(pass.delay, 0)),
      [self = shared_from_this(), series = pass.series, run_number = pass.run_number] {
        RunFunction run;
        {
          std::lock_guard lock(self->mutex_);
          // The run function is read when the pass starts, so a setRunFunction call between passes
          // applies to the next pass.
          run = self->run_function_;
        }
        PassCallback callback("ExponentialBackoffFunction.pass",
                              [self, series, run_number](Error error, Result result) {
                                self->OnPass(series, run_number, error, result);
                              });
        if (run) {
          run(std::move(callback));
        } else {
          callback(std::nullopt, Result());  // nothing to run: a run without error or result
        }
      });
}

bool ExponentialBackoffFunction::IsAwaitedLocked(uint64_t series, int64_t run_number) const {
  return is_running_ && !is_aborted_ && series == series_ && run_number == current_run_number_;
}

void ExponentialBackoffFunction::OnPass(uint64_t series, int64_t run_number, const Error& error,
                                        const Result& result) {
  RetryIfFunction retry_if;
  {
    std::unique_lock lock(mutex_);
    if (!IsAwaitedLocked(series, run_number)) return;  // aborted, stale, or reported twice
    // With a limit of 2, runs 1 and 2 consult the predicate and run 3 finishes whatever happens,
    // so there are at most three runs; a limit of 0 finishes after the first run.
    if (allowable_retries_ != -1 && current_run_number_ > allowable_retries_) {
      Finish(error, result, lock);
      return;
    }
    retry_if = retry_if_function_;
  }
  // The predicate may read the runner, so it runs outside the lock.
  const bool again = retry_if ? retry_if(*this, error, result) : error.has_value();
  ScheduledPass pass;
  {
    std::unique_lock lock(mutex_);
    if (!IsAwaitedLocked(series, run_number)) return;  // aborted while the predicate ran
    if (!again) {
      Finish(error, result, lock);
      return;
    }
    const ExponentialBackoffStrategy bounds =
        strategy_ != nullptr ? *strategy_ : ExponentialBackoffStrategy();
    const int64_t maximum = bounds.maximumDelayMS;
    // Worked example, taking initialDelayMS 100 and maximumDelayMS 1000: the delays go 100, 200,
    // 400, 800, then 1000, because 800 > 500. Comparing against half the maximum keeps the
    // doubling from overflowing.
    if (current_delay_ == 0) {
      current_delay_ = bounds.initialDelayMS;
    } else {
      current_delay_ = current_delay_ > maximum / 2 ? maximum : current_delay_ * 2;
    }
    pass = NextPassLocked();
  }
  Schedule(pass);
}

// Expects `lock` to be held on entry and releases it before calling the handler, so the handler
// can call start or the getters without deadlocking on mutex_.
void ExponentialBackoffFunction::Finish(const Error& error, const Result& result,
                                        std::unique_lock<std::mutex>& lock) {
  is_running_ = false;
  is_completed_ = true;
  CompletionHandler handler = completion_handler_;
  lock.unlock();
  if (handler) handler(*this, error, result);
}

// nullptr until a strategy is set or start supplies the default; OnPass falls back to default
// bounds if it is cleared during a series.
std::shared_ptr<ExponentialBackoffStrategy> ExponentialBackoffFunction::strategy() const {
  std::lock_guard lock(mutex_);
  return strategy_;
}

void ExponentialBackoffFunction::setStrategy(std::shared_ptr<ExponentialBackoffStrategy> strategy) {
  std::lock_guard lock(mutex_);
  strategy_ = std::move(strategy);
}

int64_t ExponentialBackoffFunction::allowableRetries() const {
  std::lock_guard lock(mutex_);
  return allowable_retries_;
}

void ExponentialBackoffFunction::setAllowableRetries(int64_t allowable_retries) {
  std::lock_guard lock(mutex_);
  allowable_retries_ = allowable_retries;
}

void ExponentialBackoffFunction::setRunFunction(RunFunction run_function) {
  std::lock_guard lock(mutex_);
  run_function_ = std::move(run_function);
}

void ExponentialBackoffFunction::setRetryIfFunction(RetryIfFunction retry_if_function) {
  std::lock_guard lock(mutex_);
  retry_if_function_ = std::move(retry_if_function);
}

void ExponentialBackoffFunction::setCompletionHandler(CompletionHandler completion_handler) {
  std::lock_guard lock(mutex_);
  completion_handler_ = std::move(completion_handler);
}

int64_t ExponentialBackoffFunction::currentRunNumber() const {
  std::lock_guard lock(mutex_);
  return current_run_number_;
}

int64_t ExponentialBackoffFunction::currentDelay() const {
  std::lock_guard lock(mutex_);
  return current_delay_;
}

bool ExponentialBackoffFunction::isRunning() const {
  std::lock_guard lock(mutex_);
  return is_running_;
}

bool ExponentialBackoffFunction::isCompleted() const {
  std::lock_guard lock(mutex_);
  return is_completed_;
}

bool ExponentialBackoffFunction::isAborted() const {
  std::lock_guard lock(mutex_);
  return is_aborted_;
}
