#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/completion.h"
#include "platform/dispatch/dispatch_queue.h"

// Delay bounds of a back-off runner, in milliseconds.
struct ExponentialBackoffStrategy {
  int64_t initialDelayMS = 100;   // before the first repeat
  int64_t maximumDelayMS = 1000;  // bound of every later delay
};

// A retrying runner: runs `runFunction`, asks `retryIfFunction` (or, without one, whether the run
// reported an error) whether to run it again, waits between runs with a delay that starts at the
// strategy's minimum and doubles up to its maximum, and reports the last run's outcome once to
// `completionHandler`. Runs start on the runner's own serial "exponential_backoff_queue" after
// their delay on the dispatch clock. Thread-safe; make it with Create().
//
// Each start() is one run series: its completion runs at most once, never after abort(), and a
// pass of an earlier series (scheduled before an abort or a restart) is ignored. The callbacks
// are handed the runner; one that captures the runner instead keeps it alive for good.
class ExponentialBackoffFunction : public std::enable_shared_from_this<ExponentialBackoffFunction> {
 public:
  using Error = std::optional<std::string>;  // an error code text, or none
  using Result = std::any;                   // a result object, or none (empty)
  // Given to the run function; call it exactly once with the run's outcome, from any thread.
  using PassCallback = platform::dispatch::Completion<void(Error error, Result result)>;
  using RunFunction = std::function<void(PassCallback pass)>;
  using RetryIfFunction = std::function<bool(ExponentialBackoffFunction& runner, const Error& error,
                                             const Result& result)>;
  using CompletionHandler = std::function<void(ExponentialBackoffFunction& runner,
                                               const Error& error, const Result& result)>;

  static constexpr char kAborted[] = "ABORTED";

  static std::shared_ptr<ExponentialBackoffFunction> Create();
  ExponentialBackoffFunction(const ExponentialBackoffFunction&) = delete;
  ExponentialBackoffFunction& operator=(const ExponentialBackoffFunction&) = delete;

  // Does nothing while running. The runner keeps itself alive while a pass is scheduled or a run
  // is under way, so the caller need not keep it.
  void start();
  // Ends the current series at once: the completion handler, when set, gets "ABORTED" on the
  // calling thread. A pass already scheduled still calls the run function; its outcome is
  // dropped. Does nothing when the runner is not running.
  void abort();
  // Counts a run and schedules it after `currentDelay` milliseconds. Used by the runner itself.
  void executeBackoffPass();
  // The process ends: every series that runs ends at once, as abort() ends it, so that each
  // completion handler gets "ABORTED" (on the calling thread) instead of waiting for a pass.
  static void abortAll();

  std::shared_ptr<ExponentialBackoffStrategy> strategy() const;
  void setStrategy(std::shared_ptr<ExponentialBackoffStrategy> strategy);
  // Repeats allowed after the first run; -1: no limit.
  int64_t allowableRetries() const;
  void setAllowableRetries(int64_t allowable_retries);
  void setRunFunction(RunFunction run_function);
  void setRetryIfFunction(RetryIfFunction retry_if_function);
  void setCompletionHandler(CompletionHandler completion_handler);

  const std::shared_ptr<platform::dispatch::DispatchQueue>& backoffQueue() const {
    return backoff_queue_;
  }
  int64_t currentRunNumber() const;
  int64_t currentDelay() const;
  bool isRunning() const;
  bool isCompleted() const;
  bool isAborted() const;

 private:
  // One run to come: its series, its number, and its delay in milliseconds.
  struct ScheduledPass {
    uint64_t series = 0;
    int64_t run_number = 0;
    int64_t delay = 0;
  };

  ExponentialBackoffFunction();

  ScheduledPass NextPassLocked();
  void Schedule(const ScheduledPass& pass);
  // The pass of run `run_number` of series `series` reports (error, result).
  void OnPass(uint64_t series, int64_t run_number, const Error& error, const Result& result);
  // True when run `run_number` of series `series` is the one the runner waits for.
  bool IsAwaitedLocked(uint64_t series, int64_t run_number) const;
  // Ends the series; unlocks `lock` and then calls the completion handler.
  void Finish(const Error& error, const Result& result, std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<platform::dispatch::DispatchQueue> backoff_queue_;

  mutable std::mutex mutex_;
  std::shared_ptr<ExponentialBackoffStrategy> strategy_;
  int64_t allowable_retries_ = -1;
  RunFunction run_function_;
  RetryIfFunction retry_if_function_;
  CompletionHandler completion_handler_;
  int64_t current_run_number_ = 0;
  int64_t current_delay_ = 0;
  bool is_running_ = false;
  bool is_completed_ = false;
  bool is_aborted_ = false;
  uint64_t series_ = 0;  // one more at every start
};
