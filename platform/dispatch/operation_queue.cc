/*
 * Runs dependency-ordered operations through a dispatch queue. Each Operation keeps its flags,
 * dependencies, weak dependent links and owning queue in a shared State guarded by its own mutex.
 * The queue's Impl keeps the unfinished operations and a count of started ones. Adding or
 * finishing an operation calls StartReady, and SetFinished is the one path that removes an
 * operation, frees its slot, schedules its completion and restarts waiting dependents.
 */
#include "platform/dispatch/operation_queue.h"

#include <algorithm>

namespace platform::dispatch {

struct Operation::State {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Operation>> dependencies;
  std::vector<std::weak_ptr<Operation>> dependents;
  bool executing = false;
  bool finished = false;
  bool cancelled = false;
  // Set once the queue has posted Start, so StartReady never posts the same operation twice.
  bool started_by_queue = false;
  Task completion;
  // The queue the operation was added to; kept until the operation finishes.
  std::shared_ptr<OperationQueue::Impl> queue;
};

struct OperationQueue::Impl {
  std::string name;
  std::shared_ptr<DispatchQueue> underlying;

  std::mutex mutex;
  int max_concurrent = -1;
  int executing = 0;
  std::vector<std::shared_ptr<Operation>> operations;  // added, not finished

  // Starts every waiting operation that is ready, within the concurrency limit.
  void StartReady() {
    std::vector<std::shared_ptr<Operation>> to_start;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& operation : operations) {
        // Any negative limit means no limit. Example: with a limit of 2 and three ready
        // operations, two are marked, executing becomes 2 and the loop stops before the third.
        // When one finishes, Remove drops executing to 1 and the next StartReady starts the third.
        if (max_concurrent >= 0 && executing >= max_concurrent) break;
        // Operations are checked in adding order, so a later ready one may start ahead of an
        // earlier one still waiting. IsReady locks each dependency while the queue mutex is held.
        if (!operation->IsReady()) continue;
        std::lock_guard<std::mutex> op_lock(operation->state_->mutex);
        if (operation->state_->started_by_queue || operation->state_->finished) continue;
        operation->state_->started_by_queue = true;
        ++executing;
        to_start.push_back(operation);
      }
    }
    // Posting happens outside the queue mutex, since Start may run before Async returns (after
    // ShutDown a block runs on the submitting thread), and finishing re-enters StartReady.
    for (auto& operation : to_start) {
      underlying->Async([operation = std::move(operation)] { operation->Start(); });
    }
  }

  void Remove(const Operation* operation, bool was_started) {
    std::lock_guard<std::mutex> lock(mutex);
    if (was_started) --executing;
    operations.erase(std::remove_if(operations.begin(), operations.end(),
                                    [&](const auto& op) { return op.get() == operation; }),
                     operations.end());
  }
};

Operation::Operation() : state_(std::make_shared<State>()) {}
Operation::~Operation() = default;

void Operation::AddDependency(std::shared_ptr<Operation> dependency) {
  // A null dependency or the operation itself is ignored, since an operation waiting on itself
  // would never become ready.
  if (!dependency || dependency.get() == this) return;
  {
    std::lock_guard<std::mutex> lock(dependency->state_->mutex);
    // The dependency holds only a weak link back, so the pair forms no ownership cycle. If this
    // operation is not owned by a shared_ptr, the link is empty and never followed.
    dependency->state_->dependents.push_back(weak_from_this());
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->dependencies.push_back(std::move(dependency));
}

std::vector<std::shared_ptr<Operation>> Operation::Dependencies() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->dependencies;
}

bool Operation::IsReady() const {
  // The list is copied first so that no dependency's mutex is taken while this one's is held. An
  // operation with no dependencies is ready at once.
  for (const auto& dependency : Dependencies()) {
    if (!dependency->IsFinished()) return false;
  }
  return true;
}

bool Operation::IsExecuting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->executing;
}

bool Operation::IsFinished() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->finished;
}

bool Operation::IsCancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

void Operation::Cancel() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->cancelled = true;
}

void Operation::SetCompletionBlock(Task block) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->completion = std::move(block);
}

void Operation::Start() {
  // A cancelled operation skips Main but still finishes, so its dependents and its queue slot are
  // released.
  if (IsCancelled()) {
    SetFinished(true);
    return;
  }
  SetExecuting(true);
  Main();
  SetFinished(true);
}

void Operation::SetExecuting(bool executing) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->finished) state_->executing = executing;
}

void Operation::SetFinished(bool finished) {
  if (!finished) return;  // finishing is final
  // The queue may hold the last reference to this operation.
  std::shared_ptr<Operation> keep_alive = weak_from_this().lock();
  std::shared_ptr<OperationQueue::Impl> queue;
  std::vector<std::weak_ptr<Operation>> dependents;
  Task completion;
  bool was_started;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    state_->executing = false;
    // Moving the queue out drops the operation's hold on the Impl once it has finished.
    queue = std::move(state_->queue);
    dependents = state_->dependents;
    completion = std::move(state_->completion);
    was_started = state_->started_by_queue;
  }
  if (queue) queue->Remove(this, was_started);
  if (completion) {
    (queue ? queue->underlying : DispatchQueue::Global())->Async(std::move(completion));
  }
  // This comes after Remove, so the slot this operation held is free for the next ready one.
  if (queue) queue->StartReady();
  for (const auto& weak : dependents) {
    std::shared_ptr<Operation> dependent = weak.lock();
    if (!dependent) continue;
    std::shared_ptr<OperationQueue::Impl> dependent_queue;
    {
      std::lock_guard<std::mutex> lock(dependent->state_->mutex);
      dependent_queue = dependent->state_->queue;
    }
    // Dependents on this same queue were already started by the call above.
    if (dependent_queue && dependent_queue != queue) dependent_queue->StartReady();
  }
}

std::shared_ptr<BlockOperation> BlockOperation::Create(Task block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

BlockOperation::BlockOperation(Task block) : block_(std::move(block)) {}

void BlockOperation::Main() {
  if (block_) block_();
}

OperationQueue::OperationQueue(std::string name, int max_concurrent,
                               std::shared_ptr<DispatchQueue> underlying)
    : impl_(std::make_shared<Impl>()) {
  // Without a given queue, a concurrent one named after this queue is made. The name is read here
  // before it is moved below.
  impl_->underlying = underlying ? std::move(underlying)
                                 : DispatchQueue::Create(name, DispatchQueue::Kind::kConcurrent);
  impl_->name = std::move(name);
  impl_->max_concurrent = max_concurrent;
}

// Operations hold the Impl, so they keep running after this object is gone.
OperationQueue::~OperationQueue() = default;

void OperationQueue::AddOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return;
  {
    std::lock_guard<std::mutex> lock(operation->state_->mutex);
    // An operation runs once, on one queue.
    if (operation->state_->queue || operation->state_->finished) return;
    operation->state_->queue = impl_;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->operations.push_back(std::move(operation));
  }
  impl_->StartReady();
}

void OperationQueue::AddOperation(Task block) {
  AddOperation(BlockOperation::Create(std::move(block)));
}

void OperationQueue::CancelAllOperations() {
  std::vector<std::shared_ptr<Operation>> operations;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    operations = impl_->operations;
  }
  for (const auto& operation : operations) operation->Cancel();
}

size_t OperationQueue::OperationCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->operations.size();
}

void OperationQueue::SetMaxConcurrentOperationCount(int max_concurrent) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->max_concurrent = max_concurrent;
  }
  // Raising the limit starts waiting operations at once; lowering it stops none that are already
  // running.
  impl_->StartReady();
}

const std::string& OperationQueue::name() const { return impl_->name; }

}  // namespace platform::dispatch
