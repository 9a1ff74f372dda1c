#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/analytics_sdk/tag_manager.h"
#include "platform/foundation/service_slot.h"

namespace platform::analytics_sdk {

// An opener for tests: each open waits until the test answers it.
class FakeContainerOpener : public ContainerOpener {
 public:
  struct Open {
    std::string container_id;
    int open_type = 0;
    std::optional<double> timeout_seconds;
  };

  std::vector<Open> opens() const;
  size_t pending_count() const;
  // Answers the oldest waiting open with `container` (nullptr: none opened), on the calling
  // thread. False when no open waits.
  bool AnswerNext(std::shared_ptr<const Container> container);

  void OpenContainer(const std::string& container_id, std::shared_ptr<TagManager> manager,
                     int open_type, std::optional<double> timeout_seconds,
                     std::shared_ptr<ContainerOpenerNotifier> notifier) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Open> opens_;
  std::deque<std::shared_ptr<ContainerOpenerNotifier>> pending_;
};

// Installs a FakeContainerOpener while alive and restores the previous opener after.
using ScopedFakeContainerOpener = foundation::ScopedFake<FakeContainerOpener, ContainerOpener>;

}  // namespace platform::analytics_sdk
