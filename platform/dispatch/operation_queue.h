#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"

namespace platform::dispatch {

class OperationQueue;

// A unit of work with dependencies, run by an OperationQueue. An operation is ready when every
// dependency has finished (whether cancelled or not). A synchronous operation does its work in
// Main(); an asynchronous one overrides Start(), reports IsAsynchronous() and moves itself to
// executing and later to finished with SetExecuting / SetFinished.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  void AddDependency(std::shared_ptr<Operation> dependency);
  std::vector<std::shared_ptr<Operation>> Dependencies() const;

  bool IsReady() const;
  bool IsExecuting() const;
  bool IsFinished() const;
  bool IsCancelled() const;
  virtual bool IsAsynchronous() const { return false; }

  // Marks the operation cancelled. An operation that has not started finishes without doing its
  // work when its queue starts it; a running one decides for itself. Subclasses that override it
  // call the base first.
  virtual void Cancel();

  // Runs once, on the operation queue's underlying queue, after the operation has finished.
  void SetCompletionBlock(Task block);

  // Called by the queue once the operation is ready. The default: a cancelled operation only
  // finishes; otherwise it executes Main() and then finishes.
  virtual void Start();

 protected:
  virtual void Main() {}
  // State changes are observed by the owning queue: finishing starts the operations that wait
  // on this one, and runs the completion block. Finishing twice is harmless.
  void SetExecuting(bool executing);
  void SetFinished(bool finished);

 private:
  friend class OperationQueue;
  struct State;
  std::shared_ptr<State> state_;
};

// An operation made of one block.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> Create(Task block);
  explicit BlockOperation(Task block);

 protected:
  void Main() override;

 private:
  Task block_;
};

// Runs operations on a dispatch queue once they are ready, at most `max_concurrent` at a time
// (-1: no limit). Operations keep their queue alive until they finish.
class OperationQueue {
 public:
  explicit OperationQueue(std::string name, int max_concurrent = -1,
                          std::shared_ptr<DispatchQueue> underlying = nullptr);
  ~OperationQueue();

  void AddOperation(std::shared_ptr<Operation> operation);
  void AddOperation(Task block);
  void CancelAllOperations();
  // Operations added and not yet finished.
  size_t OperationCount() const;
  void SetMaxConcurrentOperationCount(int max_concurrent);
  const std::string& name() const;

 private:
  friend class Operation;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::dispatch
