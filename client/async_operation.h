#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/operation_queue.h"

// An operation whose work is asynchronous: it is finished only when its work calls the finish
// callback it was given, or when it is cancelled. Its flags are the base operation's
// IsExecuting / IsFinished / IsCancelled; a cancelled operation is marked cancelled before it is
// marked finished, so that an operation that depends on it never sees it finished and not
// cancelled.
class AsyncOperation : public platform::dispatch::Operation {
 public:
  // Ends the operation; may be called from any thread, and more than once.
  using FinishCallback = std::function<void()>;
  using ExecutionBlock = std::function<void(FinishCallback finish)>;
  using CancellationBlock = std::function<void()>;

  static std::shared_ptr<AsyncOperation> asyncOperationWithBlock(ExecutionBlock block);

  AsyncOperation() = default;

  ExecutionBlock executionBlock() const;
  void setExecutionBlock(ExecutionBlock block);
  CancellationBlock cancellationBlock() const;
  void setCancellationBlock(CancellationBlock block);

  bool IsAsynchronous() const override { return true; }
  // Runs the execution block on the calling thread; does nothing when the operation has started,
  // finished or been cancelled. Without an execution block the operation just finishes.
  void Start() override;
  // Runs the cancellation block (once) when the operation is executing; in every case the
  // operation ends finished and cancelled.
  void Cancel() override;

 private:
  enum class Phase { kReady, kExecuting, kDone };

  void Finish();

  mutable std::mutex mutex_;
  Phase phase_ = Phase::kReady;
  ExecutionBlock execution_block_;
  CancellationBlock cancellation_block_;
};
