/*
 * Drives an asynchronous operation through ready, executing and done phases held under one mutex;
 * the phase decides whether Start, Finish or Cancel act at all.
 */
#include "client/async_operation.h"

#include <utility>

std::shared_ptr<AsyncOperation> AsyncOperation::asyncOperationWithBlock(ExecutionBlock block) {
  auto operation = std::make_shared<AsyncOperation>();
  operation->setExecutionBlock(std::move(block));
  return operation;
}

AsyncOperation::ExecutionBlock AsyncOperation::executionBlock() const {
  std::lock_guard lock(mutex_);
  return execution_block_;
}

void AsyncOperation::setExecutionBlock(ExecutionBlock block) {
  std::lock_guard lock(mutex_);
  execution_block_ = std::move(block);
}

AsyncOperation::CancellationBlock AsyncOperation::cancellationBlock() const {
  std::lock_guard lock(mutex_);
  return cancellation_block_;
}

void AsyncOperation::setCancellationBlock(CancellationBlock block) {
  std::lock_guard lock(mutex_);
  cancellation_block_ = std::move(block);
}

void AsyncOperation::Start() {
  ExecutionBlock block;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kReady || IsCancelled()) return;
    if (execution_block_) {
      phase_ = Phase::kExecuting;
      block = execution_block_;
      SetExecuting(true);
    } else {
      phase_ = Phase::kDone;
    }
  }
  // Without an execution block the phase is already done, and finished is set outside the lock.
  if (!block) {
    SetFinished(true);
    return;
  }
  std::weak_ptr<Operation> weak = weak_from_this();
  // The block runs outside the lock, so it may call finish at once. The callback holds only a weak
  // reference, so it does nothing once the operation is gone.
  block([weak] {
    if (auto self = weak.lock()) static_cast<AsyncOperation&>(*self).Finish();
  });
}

void AsyncOperation::Finish() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kExecuting) return;  // finished or cancelled already
    phase_ = Phase::kDone;
    SetExecuting(false);
  }
  SetFinished(true);
}

void AsyncOperation::Cancel() {
  Operation::Cancel();  // cancelled before finished
  CancellationBlock block;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::kExecuting) {
      SetExecuting(false);
      block = cancellation_block_;
    }
    phase_ = Phase::kDone;
  }
  // Runs outside the lock and only if the operation was executing; a ready operation ends without
  // running either block.
  if (block) block();
  SetFinished(true);
}
