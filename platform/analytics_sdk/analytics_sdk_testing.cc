/*
 * Records each container open that code under test starts and keeps its notifier until the test
 * answers it, oldest first. OpenContainer and AnswerNext share opens_ and pending_ under one
 * mutex. The notifier is called after that lock is released, so a notifier that opens again does
 * not deadlock on the mutex.
 */
#include "platform/analytics_sdk/analytics_sdk_testing.h"

#include <utility>

namespace platform::analytics_sdk {

std::vector<FakeContainerOpener::Open> FakeContainerOpener::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

size_t FakeContainerOpener::pending_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool FakeContainerOpener::AnswerNext(std::shared_ptr<const Container> container) {
  std::shared_ptr<ContainerOpenerNotifier> notifier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return false;
    notifier = std::move(pending_.front());
    pending_.pop_front();
  }
  // A null notifier still counts as an answered open: it is popped and true is returned.
  if (notifier) notifier->containerAvailable(std::move(container));
  return true;
}

void FakeContainerOpener::OpenContainer(const std::string& container_id,
                                        std::shared_ptr<TagManager> /*manager*/, int open_type,
                                        std::optional<double> timeout_seconds,
                                        std::shared_ptr<ContainerOpenerNotifier> notifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  opens_.push_back({container_id, open_type, timeout_seconds});
  pending_.push_back(std::move(notifier));
}

}  // namespace platform::analytics_sdk
