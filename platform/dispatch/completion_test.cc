/*
 * Tests the Completion contract: one call runs the handler with its arguments and frees its
 * captures, while moved-from and empty completions stay inert. A completion can be carried into a
 * queue's block, and a receiver can name an unnamed one. Faults abort debug builds through death
 * tests and are only logged in release builds. A final test checks how empty and repeated Tasks
 * behave.
 */
#include "platform/dispatch/completion.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/log.h"

namespace platform::dispatch {
namespace {

TEST(CompletionTest, CalledOnceRunsWithItsArgumentsAndReleasesWhatItCaptured) {
  // The count is process-wide, so each check is made relative to its value when the test starts.
  const size_t before = OutstandingCompletions();
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  std::string got;
  Completion<void(int, const std::string&)> done(
      "Test.done", [&got, captured = std::move(captured)](int n, const std::string& s) {
        // With n = 1 and *captured = 7, got becomes "eight=" followed by "8".
        got = s + std::to_string(n + *captured);
      });
  EXPECT_TRUE(done);
  EXPECT_EQ(OutstandingCompletions(), before + 1);
  done(1, "eight=");
  EXPECT_EQ(got, "eight=8");
  EXPECT_FALSE(done);
  // The int is freed right after the call, because operator() moved the callable into a local that
  // died on return.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(OutstandingCompletions(), before);
}

TEST(CompletionTest, MovedFromAndEmptyCompletionsMayBeDestroyedUncalled) {
  const size_t before = OutstandingCompletions();
  int calls = 0;
  Completion<void()> first("Test.first", [&calls] { ++calls; });
  // Move construction and then move assignment each carry the armed state and the name along and
  // leave the source unarmed. Assigning into the empty third drops nothing.
  Completion<void()> second(std::move(first));
  Completion<void()> third;
  third = std::move(second);
  EXPECT_FALSE(first);   // NOLINT(bugprone-use-after-move): moved-from is inert
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(third.name(), "Test.first");
  third();
  EXPECT_EQ(calls, 1);

  Completion<void()> from_null = nullptr;
  // An empty std::function leaves the callable empty, so the constructor never arms it and the
  // count never rises.
  Completion<void()> from_empty_function = std::function<void()>();
  EXPECT_FALSE(from_null);
  EXPECT_FALSE(from_empty_function);
  EXPECT_EQ(OutstandingCompletions(), before);
}

TEST(CompletionTest, CrossesAQueueInsideABlock) {
  ManualTimeEnvironment env;
  auto queue = DispatchQueue::Create("completion_test");
  int answer = 0;
  Completion<void(int)> done("Test.answer", [&answer](int n) { answer = n; });
  // The local done is left empty by the move into the capture, so it may go out of scope uncalled.
  queue->Async([done = std::move(done)]() mutable { done(42); });
  env.RunUntilIdle();
  EXPECT_EQ(answer, 42);
}

TEST(CompletionTest, AnUnnamedCompletionTakesTheNameItsReceiverGivesIt) {
  Completion<void()> done = [] {};
  // An unnamed completion that faults is logged as "(unnamed)".
  EXPECT_EQ(done.name(), "");
  done.set_name("Receiver.operation");
  EXPECT_EQ(done.name(), "Receiver.operation");
  done();
}

#ifndef NDEBUG

// Each fault is logged with the completion's name, and aborts debug and sanitizer builds.
TEST(CompletionDeathTest, FaultsAreLoggedWithTheNameAndAbort) {
  // Each death statement runs in a freshly re-executed child rather than a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* fault;
    std::function<void()> commit;
    const char* log;
  };
  const Case cases[] = {
      {"called twice",
       [] {
         Completion<void()> done("Keychain.store", [] {});
         done();
         done();
       },
       "\\[dispatch\\] defect: completion \"Keychain.store\" called twice"},
      {"dropped uncalled", [] { Completion<void(int)> done("Session.task", [](int) {}); },
       "\\[dispatch\\] defect: completion \"Session.task\" dropped uncalled"},
      {"overwritten uncalled",
       [] {
         Completion<void()> done("Contacts.access", [] {});
         // Assigning over an armed completion drops it first, so the log names Contacts.access,
         // not Contacts.other.
         done = Completion<void()>("Contacts.other", [] {});
         done();
       },
       "\\[dispatch\\] defect: completion \"Contacts.access\" dropped uncalled"},
      {"called after being moved from",
       [] {
         Completion<void()> done("Calendar.access", [] {});
         // The move takes name_ and called_ along, so the later call on done names "(unnamed)" and
         // reports "called while empty", not "called twice".
         Completion<void()> moved = std::move(done);
         moved();
         done();  // NOLINT(bugprone-use-after-move)
       },
       "\\[dispatch\\] defect: completion \"\\(unnamed\\)\" called while empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The expected log lines are regexes, which is why brackets and parentheses are escaped.
    EXPECT_DEATH(c.commit(), c.log);
  }
}

#else  // NDEBUG

TEST(CompletionTest, ReleaseBuildsIgnoreASecondCallAndLogBothFaults) {
  foundation::LogCapture log;
  int calls = 0;
  {
    Completion<void()> done("Keychain.store", [&calls] { ++calls; });
    done();
    // The second call logs and returns without running the callable, so calls stays 1.
    done();
    // Left uncalled on purpose: its destructor at the closing brace logs "dropped uncalled"
    // without aborting.
    Completion<void()> dropped("Session.task", [] {});
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.Contains("[dispatch] defect: completion \"Keychain.store\" called twice"));
  EXPECT_TRUE(log.Contains("[dispatch] defect: completion \"Session.task\" dropped uncalled"));
}

#endif  // NDEBUG

TEST(MoveOnlyFunctionTest, EmptyFunctionsAndNullPointersMakeAnEmptyOne) {
  void (*null_pointer)() = nullptr;
  EXPECT_FALSE(Task(std::function<void()>()));
  EXPECT_FALSE(Task(null_pointer));
  EXPECT_FALSE(Task(nullptr));
  auto owned = std::make_unique<int>(3);
  int seen = 0;
  Task task = [&seen, owned = std::move(owned)] { seen += *owned; };
  ASSERT_TRUE(task);
  task();
  // Unlike a Completion, a Task may be called again: two runs add 3 each, so seen is 6.
  task();
  EXPECT_EQ(seen, 6);
}

}  // namespace
}  // namespace platform::dispatch
