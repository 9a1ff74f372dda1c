/*
 * Tests the asynchronous operation's flags and block runs, both directly and inside an operation
 * queue. Time is under manual control, so queued work runs only at RunUntilIdle.
 */
#include "client/async_operation.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/manual_time.h"
#include "platform/dispatch/operation_queue.h"

namespace {

using platform::dispatch::BlockOperation;
using platform::dispatch::OperationQueue;

// An operation that keeps its finish callback and counts its blocks' runs.
class AsyncOperationTest : public ::testing::Test {
 protected:
  AsyncOperationTest() {
    operation_ = AsyncOperation::asyncOperationWithBlock([this](AsyncOperation::FinishCallback f) {
      ++executions_;
      finish_ = std::move(f);
    });
    // Runs while Cancel is in progress and checks that cancelled is already set and finished is
    // not yet set, the order that dependents rely on.
    operation_->setCancellationBlock([this] {
      ++cancellations_;
      EXPECT_TRUE(operation_->IsCancelled());
      EXPECT_FALSE(operation_->IsFinished());
    });
    // Counts completion blocks; the first two tests expect exactly one despite repeated finish or
    // Cancel calls.
    operation_->SetCompletionBlock([this] { ++completions_; });
  }

  void ExpectFlags(bool executing, bool finished, bool cancelled) const {
    EXPECT_EQ(operation_->IsExecuting(), executing);
    EXPECT_EQ(operation_->IsFinished(), finished);
    EXPECT_EQ(operation_->IsCancelled(), cancelled);
  }

  platform::dispatch::ManualTimeEnvironment env_;
  std::shared_ptr<AsyncOperation> operation_;
  AsyncOperation::FinishCallback finish_;
  int executions_ = 0;
  int cancellations_ = 0;
  int completions_ = 0;
};

TEST_F(AsyncOperationTest, FinishesOnlyWhenItsWorkSaysSo) {
  EXPECT_TRUE(operation_->IsAsynchronous());
  ExpectFlags(false, false, false);
  operation_->Start();
  ExpectFlags(true, false, false);
  operation_->Start();  // executing: nothing
  EXPECT_EQ(executions_, 1);
  finish_();
  ExpectFlags(false, true, false);
  // The second finish finds the phase done and changes nothing.
  finish_();  // twice: harmless
  operation_->Start();
  env_.RunUntilIdle();
  ExpectFlags(false, true, false);
  EXPECT_EQ(executions_, 1);
  EXPECT_EQ(completions_, 1);
}

TEST_F(AsyncOperationTest, CancelWhileExecutingRunsTheCancellationBlockOnce) {
  operation_->Start();
  operation_->Cancel();
  ExpectFlags(false, true, true);
  operation_->Cancel();
  // The finish callback kept from Start is now a no-op, since Cancel moved the phase to done.
  finish_();  // after cancel: nothing
  env_.RunUntilIdle();
  ExpectFlags(false, true, true);
  EXPECT_EQ(cancellations_, 1);
  EXPECT_EQ(completions_, 1);
}

TEST_F(AsyncOperationTest, CancelBeforeStartRunsNoBlock) {
  operation_->Cancel();
  ExpectFlags(false, true, true);
  // Start returns at once on a cancelled operation, so the execution block never runs.
  operation_->Start();
  env_.RunUntilIdle();
  EXPECT_EQ(executions_, 0);
  EXPECT_EQ(cancellations_, 0);
  ExpectFlags(false, true, true);
}

TEST_F(AsyncOperationTest, WithoutExecutionBlockStartFinishes) {
  // A bare operation with no execution block, made outside the fixture.
  auto empty = std::make_shared<AsyncOperation>();
  empty->Start();
  EXPECT_TRUE(empty->IsFinished());
  EXPECT_FALSE(empty->IsCancelled());
}

TEST_F(AsyncOperationTest, DependentWaitsForTheFinishCallbackInAQueue) {
  OperationQueue queue("background_work");
  bool dependent_ran = false;
  auto dependent = BlockOperation::Create([&] { dependent_ran = true; });
  dependent->AddDependency(operation_);
  queue.AddOperation(operation_);
  queue.AddOperation(dependent);
  env_.RunUntilIdle();
  EXPECT_EQ(executions_, 1);
  // The queue has started the operation, but the dependent stays blocked until the kept finish
  // callback is called.
  EXPECT_FALSE(dependent_ran);  // the work has not called back yet
  finish_();
  env_.RunUntilIdle();
  EXPECT_TRUE(dependent_ran);
  // Both operations have left the queue once the dependent has run.
  EXPECT_EQ(queue.OperationCount(), 0u);
}

TEST_F(AsyncOperationTest, DependentOfACancelledOperationSeesItCancelled) {
  OperationQueue queue("background_work");
  bool dependent_ran = false;
  bool saw_cancelled = false;
  auto dependent = BlockOperation::Create([&] {
    dependent_ran = true;
    saw_cancelled = operation_->IsCancelled();
  });
  dependent->AddDependency(operation_);
  // Checked at the moment the operation finishes, before anything else can run.
  operation_->SetCompletionBlock([&] { EXPECT_TRUE(operation_->IsCancelled()); });
  queue.AddOperation(operation_);
  queue.AddOperation(dependent);
  env_.RunUntilIdle();
  // Cancelling the executing operation finishes it, which releases the dependent; by then
  // cancelled must already be set.
  operation_->Cancel();
  env_.RunUntilIdle();
  EXPECT_EQ(cancellations_, 1);
  EXPECT_TRUE(dependent_ran);
  EXPECT_TRUE(saw_cancelled);
}

}  // namespace
