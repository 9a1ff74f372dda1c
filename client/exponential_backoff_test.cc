/*
 * Checks the exponential back-off runner against a manual clock. A fixture builds runners whose
 * run function stamps each run with the clock and reports a scripted outcome, and whose completion
 * handler records each completion and its time. Each test starts a runner, then advances the
 * manual environment until idle, by a set time, or until no tasks remain. It then compares the
 * recorded waits, run counts and completions with the expected delays, retry bounds, abort results
 * and the separation of run series.
 */
#include "client/exponential_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/manual_time.h"

namespace {

using std::chrono::milliseconds;
using BackoffError = ExponentialBackoffFunction::Error;
using Result = ExponentialBackoffFunction::Result;

// One call of the completion handler: its error, its result, and the elapsed manual time at which
// it came.
struct Completion {
  BackoffError error;
  Result result;
  milliseconds at;
};

// A runner whose run function reports, for run k (from 1), the outcome `outcome(k)`, and whose
// completions land in `completions`. Runs and completions are stamped with the manual clock.
class ExponentialBackoffTest : public ::testing::Test {
 protected:
  using Outcome = std::function<std::pair<BackoffError, Result>(int run)>;

  // The run number handed to `outcome` is the count of runs recorded so far, this one included, so
  // tests that build several runners clear run_times_ before each.
  std::shared_ptr<ExponentialBackoffFunction> MakeRunner(int64_t allowable_retries,
                                                         Outcome outcome) {
    auto runner = ExponentialBackoffFunction::Create();
    runner->setAllowableRetries(allowable_retries);
    // The pass is reported inside the run itself, so each run's outcome arrives while the run
    // function is still on the stack.
    runner->setRunFunction([this, outcome](ExponentialBackoffFunction::PassCallback pass) {
      run_times_.push_back(Elapsed());
      auto [error, result] = outcome(static_cast<int>(run_times_.size()));
      pass(error, result);
    });
    runner->setCompletionHandler(
        [this](ExponentialBackoffFunction& self, const BackoffError& error, const Result& result) {
          // The runner must have cleared its running flag before it calls the handler.
          EXPECT_FALSE(self.isRunning());
          completions_.push_back({error, result, Elapsed()});
        });
    return runner;
  }

  // The error names the run, so a completion's error shows which run came last: after five failing
  // runs it reads "E5".
  static std::pair<BackoffError, Result> Fail(int run) {
    return {"E" + std::to_string(run), Result()};
  }

  milliseconds Elapsed() const {
    // Time since the fixture was built, cut down to whole milliseconds.
    return std::chrono::duration_cast<milliseconds>(env_.Now() - start_);
  }

  // The waits before each run: 0 for the first, then the gaps between runs.
  std::vector<int64_t> Waits() const {
    // Runs stamped at 0, 100 and 300 ms give waits 0, 100 and 200. The first entry is 0 only when
    // the first run came at the base time, so callers rebase the stamps first.
    std::vector<int64_t> waits;
    milliseconds previous{0};
    for (milliseconds at : run_times_) {
      waits.push_back((at - previous).count());
      previous = at;
    }
    return waits;
  }

  platform::dispatch::ManualTimeEnvironment env_;
  const platform::dispatch::TimePoint start_ = env_.Now();
  std::vector<milliseconds> run_times_;
  std::vector<Completion> completions_;
};

// Without a retry-if function, every failing run asks for a repeat, so only the retry limit ends
// each series. The limit is set so that the series ends after exactly waits.size() runs.
TEST_F(ExponentialBackoffTest, DelaysDoubleFromTheMinimumUpToTheMaximum) {
  const struct {
    const char* name;
    // Test 213 then checks that strategy() still returns a strategy.
    std::shared_ptr<ExponentialBackoffStrategy> strategy;  // null: the default one
    std::vector<int64_t> waits;
  } kCases[] = {
      {"vehicle data 1000/2000",
       std::make_shared<ExponentialBackoffStrategy>(ExponentialBackoffStrategy{1000, 2000}),
       {0, 1000, 2000, 2000, 2000}},
      {"calendar 500/2000",
       std::make_shared<ExponentialBackoffStrategy>(ExponentialBackoffStrategy{500, 2000}),
       {0, 500, 1000, 2000, 2000}},
      {"default 100/1000", nullptr, {0, 100, 200, 400, 800, 1000, 1000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    run_times_.clear();
    completions_.clear();
    // All cases share one fixture clock, so each case's run times are rebased to its own start.
    const auto started_at = Elapsed();
    // The default case lists 7 waits, so it allows 6 retries: 7 runs, and the last error is "E7".
    auto runner = MakeRunner(static_cast<int64_t>(c.waits.size()) - 1, &Fail);
    runner->setStrategy(c.strategy);
    runner->start();
    env_.FastForwardUntilNoTasksRemain();
    for (auto& at : run_times_) at -= started_at;
    EXPECT_EQ(Waits(), c.waits);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].error, "E" + std::to_string(c.waits.size()));
    EXPECT_TRUE(runner->isCompleted());
    EXPECT_NE(runner->strategy(), nullptr);
  }
}

// The predicate always says yes, so the limit alone stops the runs: 3 retries give 4 runs, a last
// error of "E4" and a run number of 4.
TEST_F(ExponentialBackoffTest, AllowableRetriesBoundTheRuns) {
  for (int64_t retries : {0, 1, 3}) {
    SCOPED_TRACE(retries);
    run_times_.clear();
    completions_.clear();
    auto runner = MakeRunner(retries, &Fail);
    runner->setRetryIfFunction([](auto&, const BackoffError&, const Result&) { return true; });
    runner->start();
    env_.FastForwardUntilNoTasksRemain();
    EXPECT_EQ(run_times_.size(), static_cast<size_t>(retries + 1));
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].error, "E" + std::to_string(retries + 1));  // the last run's
    EXPECT_EQ(runner->currentRunNumber(), retries + 1);
  }
}

// -7 is given, and allowableRetries() then reads -1, so any negative limit means no limit. Runs 1
// to 3 fail; run 4 reports no error and a result of 42. With no predicate set, that error-free run
// ends the series.
TEST_F(ExponentialBackoffTest, WithoutLimitOrPredicateRepeatsUntilNoError) {
  auto runner = MakeRunner(-7, [](int run) -> std::pair<BackoffError, Result> {
    if (run < 4) return Fail(run);
    return {std::nullopt, Result(42)};
  });
  runner->start();
  EXPECT_EQ(runner->allowableRetries(), -1);
  env_.FastForwardUntilNoTasksRemain();
  EXPECT_EQ(run_times_.size(), 4u);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_FALSE(completions_[0].error.has_value());
  EXPECT_EQ(std::any_cast<int>(completions_[0].result), 42);
}

// The predicate refuses the very first run. The completion must therefore come at 0 ms, with no
// repeat left pending.
TEST_F(ExponentialBackoffTest, PredicateSayingNoReportsTheFirstRunAtOnce) {
  auto runner = MakeRunner(5, &Fail);
  runner->setRetryIfFunction(
      [](ExponentialBackoffFunction& r, const BackoffError& error, const Result&) {
        EXPECT_EQ(r.currentRunNumber(), 1);  // the predicate may read the runner
        EXPECT_EQ(error, "E1");
        return false;
      });
  runner->start();
  env_.RunUntilIdle();
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].error, "E1");
  EXPECT_EQ(completions_[0].at, milliseconds(0));
  EXPECT_EQ(env_.PendingTaskCount(), 0u);
}

// After run 1 fails, run 2 is waiting on the 100 ms delay of the back-off.
TEST_F(ExponentialBackoffTest, AbortWhileAPassIsScheduledReportsAbortedOnce) {
  auto runner = MakeRunner(-1, &Fail);
  runner->start();
  env_.RunUntilIdle();  // run 1 failed; run 2 is due in 100 ms
  ASSERT_EQ(run_times_.size(), 1u);
  runner->abort();
  ASSERT_EQ(completions_.size(), 1u);  // at once, on this thread
  EXPECT_EQ(completions_[0].error, "ABORTED");
  EXPECT_FALSE(completions_[0].result.has_value());
  EXPECT_FALSE(runner->isRunning());
  EXPECT_FALSE(runner->isCompleted());
  EXPECT_TRUE(runner->isAborted());

  // 5000 ms is well past the 100 ms due time, so the pass scheduled before the abort fires. It
  // also shows that nothing further gets scheduled.
  env_.FastForwardBy(milliseconds(5000));
  EXPECT_EQ(run_times_.size(), 2u);    // the scheduled run still happens...
  EXPECT_EQ(completions_.size(), 1u);  // ...and its outcome is dropped
  runner->abort();                     // not running: nothing to report
  EXPECT_EQ(completions_.size(), 1u);
}

// Without a handler, abort must still clear the running state, or the second start() would do
// nothing.
TEST_F(ExponentialBackoffTest, AbortWithoutCompletionHandlerLeavesTheRunnerStartable) {
  auto runner = MakeRunner(-1, &Fail);
  runner->setCompletionHandler(nullptr);
  runner->start();
  env_.RunUntilIdle();
  runner->abort();
  EXPECT_FALSE(runner->isRunning());
  runner->start();
  EXPECT_TRUE(runner->isRunning());
  EXPECT_FALSE(runner->isAborted());
  // 10 ms is shorter than the 100 ms delay of the aborted series' pending pass. The second
  // recorded run can only be the new series' first run.
  env_.FastForwardBy(milliseconds(10));  // the new series' first run comes at once
  EXPECT_EQ(run_times_.size(), 2u);
}

// The run function keeps each pass instead of reporting it, so both series' passes can be reported
// in any order afterwards.
TEST_F(ExponentialBackoffTest, PassOfAnEarlierStartIsIgnored) {
  std::vector<ExponentialBackoffFunction::PassCallback> passes;
  auto runner = ExponentialBackoffFunction::Create();
  runner->setAllowableRetries(3);
  runner->setRunFunction([&](ExponentialBackoffFunction::PassCallback pass) {
    passes.push_back(std::move(pass));  // reported later, as an HTTP answer would be
  });
  std::vector<BackoffError> reported;
  runner->setCompletionHandler([&](ExponentialBackoffFunction&, const BackoffError& error,
                                   const Result&) { reported.push_back(error); });

  runner->start();
  env_.RunUntilIdle();
  runner->abort();
  runner->start();
  env_.RunUntilIdle();
  ASSERT_EQ(passes.size(), 2u);
  // A late report from the first series must neither complete nor stop the second; the runner
  // stays running.
  passes[0](std::nullopt, Result(1));  // the aborted series' answer comes late
  EXPECT_TRUE(runner->isRunning());
  passes[1](std::nullopt, Result(2));
  EXPECT_EQ(reported, (std::vector<BackoffError>{"ABORTED", std::nullopt}));
  EXPECT_TRUE(runner->isCompleted());
}

// A pass is a completion: reporting it twice is a defect that debug builds stop at; release
// builds ignore the second report and schedule one repeat.
TEST_F(ExponentialBackoffTest, PassReportedTwiceSchedulesOneRepeat) {
  // Run 1 reports the error "E" twice and run 2 reports success twice. Release builds must
  // therefore show exactly 2 runs, not a third caused by the duplicate of run 1, and a single
  // completion.
  const auto run_twice_reporting = [this](int* runs, int* completions) {
    auto runner = ExponentialBackoffFunction::Create();
    runner->setAllowableRetries(5);
    runner->setRunFunction([runs](ExponentialBackoffFunction::PassCallback pass) {
      ++*runs;
      pass(*runs == 1 ? BackoffError("E") : std::nullopt, Result());
      pass(*runs == 1 ? BackoffError("E") : std::nullopt, Result());
    });
    runner->setCompletionHandler(
        [completions](auto&, const BackoffError&, const Result&) { ++*completions; });
    runner->start();
    env_.FastForwardUntilNoTasksRemain();
  };
  int runs = 0;
  int completions = 0;
#ifndef NDEBUG
  // The threadsafe style runs the dying code in a freshly started copy of the test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_twice_reporting(&runs, &completions),
               "completion \"ExponentialBackoffFunction.pass\" called twice");
#else
  run_twice_reporting(&runs, &completions);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(completions, 1);
#endif
}

// Also checks the defaults of a fresh runner: its queue's name and an unlimited retry count. A
// single error-free run then completes it.
TEST_F(ExponentialBackoffTest, RunsStartOnTheBackoffQueue) {
  auto runner = ExponentialBackoffFunction::Create();
  EXPECT_EQ(runner->backoffQueue()->name(), "exponential_backoff_queue");
  EXPECT_EQ(runner->allowableRetries(), -1);
  bool on_queue = false;
  runner->setRunFunction(
      [&, queue = runner->backoffQueue()](ExponentialBackoffFunction::PassCallback pass) {
        on_queue = queue->IsCurrent();
        pass(std::nullopt, Result());
      });
  runner->start();
  env_.RunUntilIdle();
  EXPECT_TRUE(on_queue);
  EXPECT_TRUE(runner->isCompleted());
}

}  // namespace
