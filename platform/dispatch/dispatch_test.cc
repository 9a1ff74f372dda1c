#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/completion.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_testing.h"
#include "platform/dispatch/manual_time.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/scheduler.h"
#include "platform/dispatch/timer.h"

namespace platform::dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Kind = DispatchQueue::Kind;

// Records block labels; safe from any thread.
class Trace {
 public:
  void Add(std::string label) {
    std::lock_guard<std::mutex> lock(mutex_);
    labels_.push_back(std::move(label));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(labels_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> labels_;
};

// Counts blocks running at once and remembers the most seen.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() { --now; }
};

// ---------------------------------------------------------------- real threads

TEST(DispatchRealTest, SerialBlocksRunInOrderOneAtATime) {
  struct Case {
    const char* name;
    // Returns the queue producer 0 and producer 1 post to.
    std::function<std::pair<std::shared_ptr<DispatchQueue>, std::shared_ptr<DispatchQueue>>()> make;
  };
  const Case cases[] = {
      {"one serial queue",
       [] {
         auto q = DispatchQueue::Create("serial");
         return std::make_pair(q, q);
       }},
      {"two queues sharing a serial target",
       [] {
         auto target = DispatchQueue::Create("target");
         return std::make_pair(DispatchQueue::Create("a", Kind::kSerial, target),
                               DispatchQueue::Create("b", Kind::kSerial, target));
       }},
      {"one serial queue on a concurrent target",
       [] {
         auto q = DispatchQueue::Create("serial", Kind::kSerial,
                                        DispatchQueue::Create("wide", Kind::kConcurrent));
         return std::make_pair(q, q);
       }},
  };
  constexpr int kPerProducer = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [q0, q1] = c.make();
    const std::shared_ptr<DispatchQueue> queues[] = {q0, q1};
    Overlap overlap;
    std::vector<int> seen[2];  // guarded by the queues themselves
    std::latch done(2 * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          queues[p]->Async([&, p, i] {
            overlap.Enter();
            seen[p].push_back(i);
            overlap.Leave();
            done.count_down();
          });
        }
      });
    }
    for (auto& t : producers) t.join();
    done.wait();
    EXPECT_EQ(overlap.most.load(), 1);
    for (int p = 0; p < 2; ++p) {
      ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
  }
}

TEST(DispatchRealTest, BarrierRunsAloneBetweenEarlierAndLaterBlocks) {
  for (bool sync_barrier : {false, true}) {
    SCOPED_TRACE(sync_barrier ? "SyncBarrier" : "AsyncBarrier");
    auto queue = DispatchQueue::Create("wide", Kind::kConcurrent);
    constexpr int kEach = 40;
    Overlap overlap;
    std::atomic<int> before_done{0};
    std::atomic<int> after_started{0};
    std::atomic<bool> barrier_ok{false};
    std::latch done(2 * kEach + 1);
    for (int i = 0; i < kEach; ++i) {
      queue->Async([&] {
        overlap.Enter();
        ++before_done;
        overlap.Leave();
        done.count_down();
      });
    }
    auto barrier = [&] {
      barrier_ok =
          overlap.now.load() == 0 && before_done.load() == kEach && after_started.load() == 0;
      done.count_down();
    };
    if (sync_barrier) {
      queue->SyncBarrier(barrier);
    } else {
      queue->AsyncBarrier(barrier);
    }
    for (int i = 0; i < kEach; ++i) {
      queue->Async([&] {
        ++after_started;
        done.count_down();
      });
    }
    done.wait();
    EXPECT_TRUE(barrier_ok);
  }
}

TEST(DispatchRealTest, SyncRunsInlineWhereWaitingWouldDeadlock) {
  auto target = DispatchQueue::Create("target");
  auto a = DispatchQueue::Create("a", Kind::kSerial, target);
  auto b = DispatchQueue::Create("b");
  struct Case {
    const char* name;
    std::function<void(Trace&)> inside_a;  // runs inside a block of `a`
  };
  const Case cases[] = {
      {"sync on the current queue", [&](Trace& t) { a->Sync([&] { t.Add("inner"); }); }},
      {"sync on the current queue's target",
       [&](Trace& t) {
         target->Sync([&] {
           EXPECT_EQ(CurrentQueue(), target.get());
           t.Add("inner");
         });
       }},
      {"sync back onto the caller's queue from another queue",
       [&](Trace& t) {
         b->Sync([&] {
           EXPECT_TRUE(b->IsCurrent());
           a->Sync([&] { t.Add("inner"); });
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    std::latch done(1);
    a->Async([&] {
      EXPECT_TRUE(a->IsCurrent());
      EXPECT_TRUE(target->IsCurrent());
      EXPECT_FALSE(b->IsCurrent());
      EXPECT_EQ(CurrentQueue(), a.get());
      trace.Add("before");
      c.inside_a(trace);
      trace.Add("after");
      done.count_down();
    });
    done.wait();
    EXPECT_EQ(trace.Take(), (std::vector<std::string>{"before", "inner", "after"}));
  }
  // From outside, Sync waits for the blocks submitted before it.
  Trace trace;
  std::latch release(1);
  a->Async([&] {
    release.wait();
    trace.Add("earlier");
  });
  std::thread opener([&] { release.count_down(); });
  a->Sync([&] { trace.Add("sync"); });
  opener.join();
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"earlier", "sync"}));
  EXPECT_EQ(CurrentQueue(), nullptr);
}

// Blocks posted under HeldWakeups wait, queued in order, until the holder lets them go; a Sync
// from the holding thread lets them go first, so that what it waits for can come from them.
TEST(DispatchRealTest, HeldWakeupsHandABurstOverWhenReleased) {
  auto burst = DispatchQueue::Create("burst");
  auto other = DispatchQueue::Create("other");
  std::vector<int> seen;  // guarded by `burst`
  std::mutex mutex;
  std::condition_variable cv;
  int ran = 0;
  {
    HeldWakeups held;
    for (int i = 0; i < 3; ++i) {
      burst->Async([&, i] {
        seen.push_back(i);
        std::lock_guard<std::mutex> lock(mutex);
        ++ran;
        cv.notify_all();
      });
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(ran, 0) << "handed over before the release";
    }
    bool all_ran = false;
    other->Sync([&] {
      std::unique_lock<std::mutex> lock(mutex);
      all_ran = cv.wait_for(lock, seconds(20), [&] { return ran == 3; });
    });
    EXPECT_TRUE(all_ran);
  }
  burst->Sync([&] { EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})); });
}

TEST(DispatchRealTest, MainRunLoopRunsMainQueueBlocksFromOtherThreads) {
  auto main_queue = DispatchQueue::Main();
  std::atomic<int> ran{0};
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      main_queue->Async([&] {
        EXPECT_TRUE(main_queue->IsCurrent());
        ++ran;
      });
  });
  EXPECT_TRUE(RunLoop::Main().RunUntil([&] { return ran.load() == 3; }));
  poster.join();

  main_queue->Async([] { RunLoop::Main().Stop(); });
  main_queue->Async([&] { ++ran; });  // still queued when Run returns
  RunLoop::Main().Run();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(RunLoop::Main().RunUntil([&] { return ran.load() == 4; }));

  // A condition that work on the pool makes true; one that nothing makes true gives up at the
  // limit.
  auto queue = DispatchQueue::Create("worker");
  std::atomic<bool> set_on_pool{false};
  queue->Async([&] { set_on_pool = true; });
  EXPECT_TRUE(RunLoop::Main().RunUntil([&] { return set_on_pool.load(); }));
  EXPECT_FALSE(RunLoop::Main().RunUntil([] { return false; }, milliseconds(1)));
}

// A wait whose deadline has passed returns false, also when the kernel refuses the deadline (a
// time before the steady clock's epoch is no time to it) instead of being asked again at once.
TEST(WakeWordTest, AWaitPastItsDeadlineReturnsAlsoWhenTheKernelRefusesTheDeadline) {
  using SteadyTime = std::chrono::steady_clock::time_point;
  const struct {
    const char* trace;
    SteadyTime deadline;
  } cases[] = {
      {"the epoch: timed out", SteadyTime()},
      {"a second before the epoch: refused", SteadyTime(-seconds(1))},
      {"1.5 s before the epoch: refused", SteadyTime(-milliseconds(1500))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    internal::WakeWord word;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> woken;
    std::thread waiter([&] {
      const bool result = word.Wait(word.Prepare(), &c.deadline);
      std::lock_guard<std::mutex> lock(mutex);
      woken = result;
      cv.notify_all();
    });
    bool returned = false;
    {
      // The limit only ends a wait that never returns: the notification below releases it.
      std::unique_lock<std::mutex> lock(mutex);
      returned = cv.wait_for(lock, seconds(10), [&] { return woken.has_value(); });
    }
    if (!returned) word.NotifyAll();
    waiter.join();
    EXPECT_TRUE(returned) << "the wait went on past its deadline";
    EXPECT_EQ(woken, std::optional<bool>(false));
  }
}

// ShutDown ends the process's dispatch for good, so it runs in a process of its own: queued work
// (and the work it queues, on the main queue too) runs out, delayed work and timers never start,
// and afterwards a block runs on the thread that submits it.
TEST(DispatchRealDeathTest, ShutDownRunsQueuedWorkDropsDelayedWorkAndJoinsThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto queue = DispatchQueue::Create("work");
        auto other = DispatchQueue::Create("other", Kind::kConcurrent);
        std::atomic<int> ran{0};
        std::atomic<bool> late{false};
        for (int i = 0; i < 50; ++i) {
          queue->Async([&] {
            other->Sync([&] { ++ran; });
            DispatchQueue::Main()->Async([&] { ++ran; });
          });
        }
        queue->AsyncAfter(std::chrono::hours(1), [&] { late = true; });
        auto timer = Timer::Schedule(std::chrono::hours(1), true, [&](Timer&) { late = true; });
        RunLoop::Main().ShutDown();
        const bool all_ran = ran.load() == 100 && !late.load();
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id ran_on;
        queue->Async([&] { ran_on = std::this_thread::get_id(); });
        queue->AsyncAfter(milliseconds(0), [&] { late = true; });
        std::exit(all_ran && ran_on == self && !late.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A block for the clock's last instant leaves the timer thread waiting, in steps it can express,
// while earlier blocks still run in time. In a process of its own: the block stays pending.
TEST(DispatchRealDeathTest, ADeadlineAtTheEndOfTimeLeavesTheTimerThreadWorking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto queue = DispatchQueue::Create("late");
        std::atomic<int> ran{0};
        queue->AsyncAfter(Duration::max(), [&] { ran += 100; });
        for (int i = 1; i <= 2; ++i) {
          queue->AsyncAfter(milliseconds(1), [&] { ++ran; });
          if (!RunLoop::Main().RunUntil([&] { return ran.load() == i; })) std::exit(1);
        }
        std::exit(ran.load() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A Sync caller never needs a worker that the pool cannot have: where the system refuses more
// threads (here the pool is limited to one), a caller whose queue's earlier blocks wait in the
// pool runs them itself, as a worker would (outside the caller's own queue), nested Syncs too;
// and the delayed block that a time-out posts while the only worker waits still runs.
bool SyncCallersRunTheBlocksTheyWaitFor() {
  testing::LimitWorkers(1);
  auto a = DispatchQueue::Create("a");
  auto b = DispatchQueue::Create("b");
  auto c = DispatchQueue::Create("c", Kind::kConcurrent);
  Trace trace;
  std::atomic<bool> timed_out{false};
  std::atomic<bool> outside_a{true};
  std::atomic<bool> done{false};
  a->Async([&] {
    DispatchQueue::Global()->AsyncAfter(milliseconds(0), [&] { timed_out = true; });
    b->Async([&] {
      outside_a = outside_a && b->IsCurrent() && !a->IsCurrent();
      c->Async([&] { trace.Add("c earlier"); });
      c->SyncBarrier([&] { trace.Add("c barrier"); });
      trace.Add("b earlier");
    });
    b->Sync([&] { trace.Add("b sync"); });
    done = true;
  });
  const bool ran =
      RunLoop::Main().RunUntil([&] { return done.load() && timed_out.load(); }, seconds(20));
  const std::vector<std::string> expected = {"c earlier", "c barrier", "b earlier", "b sync"};
  return ran && trace.Take() == expected && outside_a.load();
}

// In a process of its own, whose pool is made with the limit; a hang ends it by the alarm.
TEST(DispatchRealDeathTest, ASyncCallerRunsTheBlocksItWaitsForWhenThePoolCannotGrow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        std::exit(SyncCallersRunTheBlocksTheyWaitFor() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::atomic<int> out_of_memory_reports{0};

// Memory that runs out in a block is reported where the block started, and its queue goes on; a
// completion that the unwinding drops, or one dropped once memory has run out, is no defect. A
// Sync caller's own task is no block: it throws to the caller, on the main queue too, and the
// queue is free again. Memory noted short elsewhere is reported as the next block ends.
bool MemoryThatRunsOutInABlockIsReportedAndItsQueueGoesOn() {
  SetOutOfMemoryHandler([] { ++out_of_memory_reports; });
  auto queue = DispatchQueue::Create("short");
  auto kept = std::make_shared<Completion<void()>>("short.kept", [] {});
  queue->Async([] {
    Completion<void()> answer("short.answer", [] {});
    throw std::bad_alloc();
  });
  std::atomic<bool> next_ran{false};
  queue->Async([&] { next_ran = true; });
  if (!RunLoop::Main().RunUntil([&] { return next_ran.load(); })) return false;
  if (out_of_memory_reports.load() != 1) return false;
  kept.reset();  // its caller was cut short by the shortage

  bool threw = false;
  try {
    queue->Sync([] { throw std::bad_alloc(); });
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  bool free_again = false;
  queue->Sync([&] { free_again = true; });

  std::atomic<bool> main_threw{false};
  std::thread caller([&] {
    try {
      DispatchQueue::Main()->Sync([] { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
      DispatchQueue::Main()->Async([&] { main_threw = true; });  // wakes the run loop
    }
  });
  const bool main_ran = RunLoop::Main().RunUntil([&] { return main_threw.load(); });
  caller.join();
  // A Sync caller's task is not reported as a block.
  if (!threw || !free_again || !main_ran || out_of_memory_reports.load() != 1) return false;

  // Memory noted as short where it could not be reported is reported once, as a block ends.
  NoteMemoryShort();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) queue->Async([&] { ++ran; });
  return RunLoop::Main().RunUntil([&] { return ran.load() == 2; }) &&
         out_of_memory_reports.load() == 2;
}

// In a process of its own: memory running out is the process's for good.
TEST(DispatchRealDeathTest, MemoryThatRunsOutInABlockIsReportedAndItsQueueGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(MemoryThatRunsOutInABlockIsReportedAndItsQueueGoesOn() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- manual time

class ManualDispatchTest : public ::testing::Test {
 protected:
  std::optional<ManualTimeEnvironment> env_{std::in_place};
  ManualTimeEnvironment& env() { return *env_; }
  TimePoint start_ = env_->Now();
  Trace trace_;
  Task Record(std::string label) {
    return [this, label] { trace_.Add(label); };
  }
};

TEST_F(ManualDispatchTest, BlocksRunOnTheTestThreadInPostingOrder) {
  // A queue made before the environment (a lazily made singleton) runs under it too.
  env_.reset();
  auto early = DispatchQueue::Create("early");
  env_.emplace();
  auto a = DispatchQueue::Create("a");
  auto main_queue = DispatchQueue::Main();
  const auto test_thread = std::this_thread::get_id();

  a->Async([&] {
    trace_.Add("a1");
    EXPECT_EQ(std::this_thread::get_id(), test_thread);
    a->Async(Record("a2"));  // posted from a block: after it, and after b1
    early->Async(Record("early2"));
  });
  main_queue->Async(Record("main1"));
  early->Async(Record("early1"));
  EXPECT_EQ(env().PendingTaskCount(), 3u);
  EXPECT_TRUE(trace_.Take().empty());  // nothing runs until told

  env().RunUntilIdle();
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"a1", "main1", "early1", "a2", "early2"}));
  EXPECT_EQ(env().PendingTaskCount(), 0u);
  EXPECT_EQ(env().Now(), start_);
}

TEST_F(ManualDispatchTest, SyncRunsTheQueuesEarlierBlocksFirst) {
  auto target = DispatchQueue::Create("target");
  auto x = DispatchQueue::Create("x", Kind::kSerial, target);
  auto y = DispatchQueue::Create("y", Kind::kSerial, target);
  auto other = DispatchQueue::Create("other");
  x->Async(Record("x1"));
  other->Async(Record("other1"));
  y->Async(Record("y1"));  // on the same target: earlier in x's order
  x->Sync([&] {
    EXPECT_TRUE(x->IsCurrent());
    EXPECT_TRUE(target->IsCurrent());
    trace_.Add("sync");
  });
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"x1", "y1", "sync"}));
  env().RunUntilIdle();
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"other1"}));
}

TEST_F(ManualDispatchTest, DelayedBlocksRunAtTheirDeadlineInDeadlineThenPostingOrder) {
  auto a = DispatchQueue::Create("a");
  auto b = DispatchQueue::Create("b", Kind::kConcurrent);
  struct Post {
    std::shared_ptr<DispatchQueue> queue;
    milliseconds delay;
    std::string label;
  };
  const Post posts[] = {
      {a, milliseconds(3000), "a@3s"},
      {b, milliseconds(1000), "b@1s"},
      {DispatchQueue::Main(), milliseconds(1000), "main@1s"},
      {a, milliseconds(1000), "a@1s"},
      {b, milliseconds(2500), "b@2.5s"},
  };
  std::vector<std::pair<std::string, Duration>> fired;
  for (const Post& p : posts) {
    p.queue->AsyncAfter(p.delay,
                        [&, label = p.label] { fired.emplace_back(label, env().Now() - start_); });
  }
  env().FastForwardBy(milliseconds(1000) - nanoseconds(1));
  EXPECT_TRUE(fired.empty()) << "fired early";

  env().FastForwardBy(seconds(3));
  const std::vector<std::pair<std::string, Duration>> expected = {{"b@1s", seconds(1)},
                                                                  {"main@1s", seconds(1)},
                                                                  {"a@1s", seconds(1)},
                                                                  {"b@2.5s", milliseconds(2500)},
                                                                  {"a@3s", seconds(3)}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(env().Now() - start_, seconds(4) - nanoseconds(1));
}

TEST_F(ManualDispatchTest, RepeatingTimerKeepsItsDeadlinesAndCoalescesMissedOnes) {
  std::vector<Duration> fires;
  auto timer = Timer::Schedule(seconds(2), /*repeats=*/true,
                               [&](Timer&) { fires.push_back(env().Now() - start_); });
  env().FastForwardBy(seconds(7));
  EXPECT_EQ(fires, (std::vector<Duration>{seconds(2), seconds(4), seconds(6)}));

  // The run loop was held up past 8 s and 10 s: one late fire, and the grid is kept.
  fires.clear();
  env().clock().Advance(seconds(5));
  env().RunUntilIdle();
  env().FastForwardBy(seconds(2));
  EXPECT_EQ(fires, (std::vector<Duration>{seconds(12), seconds(14)}));

  timer->Invalidate();
  EXPECT_FALSE(timer->IsValid());
  EXPECT_EQ(env().PendingTaskCount(), 0u);
  env().FastForwardBy(seconds(10));
  EXPECT_EQ(fires.size(), 2u);
}

TEST_F(ManualDispatchTest, InvalidatedTimersNeverFire) {
  int fired = 0;
  auto on_fire = [&](Timer&) { ++fired; };
  // Invalidated from outside before its deadline.
  auto early = Timer::Schedule(seconds(1), false, on_fire);
  early->Invalidate();
  // Invalidated by a block that runs at the same deadline just before it.
  std::shared_ptr<Timer> same_time;
  DispatchQueue::Main()->AsyncAfter(seconds(2), [&] { same_time->Invalidate(); });
  same_time = Timer::Schedule(seconds(2), true, on_fire);
  // Invalidates itself from its own handler.
  auto self = Timer::Schedule(seconds(1), true, [&](Timer& t) {
    ++fired;
    t.Invalidate();
  });
  // A one-shot timer fires once and is then no longer valid.
  auto once = Timer::Schedule(seconds(3), false, on_fire);

  env().FastForwardUntilNoTasksRemain();
  EXPECT_EQ(fired, 2);  // `self` once, `once` once
  EXPECT_FALSE(once->IsValid());
  EXPECT_FALSE(same_time->IsValid());
  EXPECT_EQ(env().Now() - start_, seconds(3));
}

TEST_F(ManualDispatchTest, FastForwardUntilNoTasksRemainFollowsChainsAndStopsAtLimit) {
  auto q = DispatchQueue::Create("q");
  q->AsyncAfter(seconds(1), [&] { q->AsyncAfter(seconds(2), Record("chained")); });
  env().FastForwardUntilNoTasksRemain();
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"chained"}));
  EXPECT_EQ(env().Now() - start_, seconds(3));

  int ticks = 0;
  auto timer = Timer::Schedule(
      seconds(60), true, [&](Timer&) { ++ticks; }, q);
  env().FastForwardUntilNoTasksRemain(seconds(600));
  EXPECT_EQ(ticks, 10);
  EXPECT_EQ(env().Now() - start_, seconds(603));
  timer->Invalidate();
}

// Delays and intervals too long for the clock end at its last instant rather than wrapping round
// into the past; a repeating timer that fired there ends.
TEST_F(ManualDispatchTest, OverlongDelaysWaitForTheClocksLastInstant) {
  env().FastForwardBy(seconds(1));  // a wrapped deadline would now lie in the past
  auto q = DispatchQueue::Create("q");
  q->AsyncAfter(Duration::max(), Record("after"));
  auto once = Timer::Schedule(Duration::max(), false, [&](Timer&) { trace_.Add("once"); });
  int repeats = 0;
  auto repeating = Timer::Schedule(Duration::max() / 2, true, [&](Timer&) { ++repeats; });
  env().FastForwardBy(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(trace_.Take().empty());
  EXPECT_EQ(repeats, 0);

  env().FastForwardBy(Duration::max());
  EXPECT_EQ(env().Now(), TimePoint::max());
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"after", "once"}));
  EXPECT_EQ(repeats, 2);  // at start + interval, and at the last instant
  EXPECT_FALSE(repeating->IsValid());
  EXPECT_EQ(env().PendingTaskCount(), 0u);
}

TEST(DurationFromSecondsTest, SaturatesAndRefusesWhatIsNotADuration) {
  struct Case {
    double seconds;
    Duration expected;
  };
  const Case cases[] = {
      {0.25, milliseconds(250)},
      {9223372036.0, seconds(9223372036)},
      {0, Duration::zero()},
      {-1, Duration::zero()},
      {std::numeric_limits<double>::quiet_NaN(), Duration::zero()},
      {9223372037.0, Duration::max()},
      {9.3e15, Duration::max()},
      {1e300, Duration::max()},
      {std::numeric_limits<double>::infinity(), Duration::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationFromSeconds(c.seconds), c.expected) << c.seconds;
  }
}

TEST_F(ManualDispatchTest, RunUntilTakesBlocksPostedFromOtherThreads) {
  auto q = DispatchQueue::Create("q");
  const auto test_thread = std::this_thread::get_id();
  std::thread::id sync_ran_on;
  bool done = false;
  std::thread worker([&] {
    // A Sync from another thread waits for the test thread to run it.
    q->Sync([&] { sync_ran_on = std::this_thread::get_id(); });
    q->Async([&] { done = true; });
  });
  EXPECT_TRUE(env().RunUntil([&] { return done; }));
  worker.join();
  EXPECT_EQ(sync_ran_on, test_thread);
  EXPECT_FALSE(env().RunUntil([] { return false; }, milliseconds(1)));
}

TEST_F(ManualDispatchTest, EndingTheEnvironmentDropsPendingWork) {
  auto q = DispatchQueue::Create("q");
  bool ran = false;
  q->Async([&] { ran = true; });
  q->AsyncAfter(seconds(1), [&] { ran = true; });
  auto timer = Timer::Schedule(seconds(1), true, [&](Timer&) { ran = true; });
  env_.reset();
  env_.emplace();
  EXPECT_EQ(env().PendingTaskCount(), 0u);
  env().FastForwardBy(seconds(5));
  EXPECT_FALSE(ran);
}

using ManualDispatchDeathTest = ManualDispatchTest;

TEST_F(ManualDispatchDeathTest, NestedEnvironmentAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ ManualTimeEnvironment nested; }, "only one may exist at a time");
}

// ---------------------------------------------------------------- operations

// Finishes one second after it starts; cancelling finishes it at once.
class LaterOperation : public Operation {
 public:
  bool IsAsynchronous() const override { return true; }
  void Start() override {
    if (IsCancelled()) {
      SetFinished(true);
      return;
    }
    SetExecuting(true);
    auto self = std::static_pointer_cast<LaterOperation>(shared_from_this());
    DispatchQueue::Global()->AsyncAfter(seconds(1), [self] {
      self->SetFinished(true);  // harmless when cancelled first
    });
  }
  void Cancel() override {
    Operation::Cancel();
    if (IsExecuting()) SetFinished(true);
  }
};

TEST_F(ManualDispatchTest, OperationsWaitForDependenciesAndCancelledOnesSkipTheirWork) {
  OperationQueue first("first");
  OperationQueue second("second");
  std::map<std::string, int> completions;
  auto op = [&](const std::string& label) {
    auto operation = BlockOperation::Create(Record(label));
    operation->SetCompletionBlock([&completions, label] { ++completions[label]; });
    return operation;
  };
  auto a = op("a");
  auto b = op("b");
  auto c = op("c");
  b->AddDependency(a);
  c->AddDependency(b);  // on another queue
  second.AddOperation(c);
  first.AddOperation(b);
  first.AddOperation(a);
  b->Cancel();
  EXPECT_FALSE(c->IsReady());

  env().RunUntilIdle();
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(b->IsFinished() && b->IsCancelled());
  EXPECT_EQ(completions, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(first.OperationCount() + second.OperationCount(), 0u);
}

TEST_F(ManualDispatchTest, AsynchronousOperationsHoldTheirSlotUntilTheyFinish) {
  auto queue = std::make_unique<OperationQueue>("ops", /*max_concurrent=*/1);
  auto slow = std::make_shared<LaterOperation>();
  auto next = BlockOperation::Create(Record("next"));
  int slow_completions = 0;
  slow->SetCompletionBlock([&] { ++slow_completions; });
  queue->AddOperation(slow);
  queue->AddOperation(next);

  env().RunUntilIdle();
  EXPECT_TRUE(slow->IsExecuting());
  EXPECT_FALSE(next->IsFinished());  // the one slot is taken
  EXPECT_EQ(queue->OperationCount(), 2u);

  queue.reset();  // operations outlive their queue object
  env().FastForwardBy(seconds(1));
  EXPECT_TRUE(slow->IsFinished());
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"next"}));
  EXPECT_EQ(slow_completions, 1);
}

TEST_F(ManualDispatchTest, CancellingARunningAsynchronousOperationFinishesItCancelled) {
  OperationQueue queue("ops");
  auto slow = std::make_shared<LaterOperation>();
  int completions = 0;
  slow->SetCompletionBlock([&] { ++completions; });
  std::optional<bool> dependent_saw_cancelled;
  auto dependent = BlockOperation::Create([&] { dependent_saw_cancelled = slow->IsCancelled(); });
  dependent->AddDependency(slow);
  queue.AddOperation(slow);
  queue.AddOperation(dependent);
  env().RunUntilIdle();

  queue.CancelAllOperations();  // also cancels `dependent`, which then skips its work
  env().FastForwardUntilNoTasksRemain();
  EXPECT_TRUE(slow->IsFinished() && slow->IsCancelled());
  EXPECT_FALSE(dependent_saw_cancelled.has_value());
  EXPECT_EQ(completions, 1);  // the later SetFinished(true) changed nothing

  // A dependent added afterwards runs and sees "finished and cancelled".
  auto late = BlockOperation::Create([&] { dependent_saw_cancelled = slow->IsCancelled(); });
  late->AddDependency(slow);
  queue.AddOperation(late);
  env().RunUntilIdle();
  EXPECT_EQ(dependent_saw_cancelled, std::optional<bool>(true));
}

// ---------------------------------------------------------------- notifications

TEST_F(ManualDispatchTest, NotificationsReachObserversSynchronouslyOrOnTheirQueue) {
  NotificationCenter center;
  auto q = DispatchQueue::Create("observer");
  std::vector<std::string> seen;
  auto sync_token = center.AddObserver("changed", nullptr, [&](const Notification& n) {
    EXPECT_EQ(CurrentQueue(), nullptr);
    seen.push_back("sync:" + n.user_info.value("v", std::string()));
  });
  auto queued_token = center.AddObserver("changed", q, [&](const Notification& n) {
    EXPECT_TRUE(q->IsCurrent());
    seen.push_back("queued:" + n.user_info.value("v", std::string()));
  });
  center.AddObserver("other", nullptr, [&](const Notification&) { seen.push_back("other"); });

  center.Post("changed", {{"v", "1"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"sync:1"}));
  env().RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"sync:1", "queued:1"}));

  // A delivery still queued when its observer is removed is dropped too.
  seen.clear();
  center.Post("changed", {{"v", "2"}});
  center.RemoveObserver(queued_token);
  center.RemoveObserver(sync_token);
  center.Post("changed", {{"v", "3"}});
  env().RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"sync:2"}));
}

}  // namespace
}  // namespace platform::dispatch
