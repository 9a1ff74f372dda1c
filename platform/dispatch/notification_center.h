#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dispatch/dispatch_queue.h"

namespace platform::dispatch {

struct Notification {
  std::string name;
  nlohmann::json user_info;  // null when none
};

// In-process notifications by name. Observers run on the queue they gave, or synchronously on the
// posting thread when they gave none. Thread-safe.
class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;

  static NotificationCenter& Default();

  Token AddObserver(std::string name, std::shared_ptr<DispatchQueue> queue, Observer observer);
  // After it returns, the observer is not called for posts made later.
  void RemoveObserver(Token token);
  void Post(std::string name, nlohmann::json user_info = nullptr);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = MakeImpl();
  static std::shared_ptr<Impl> MakeImpl();
};

}  // namespace platform::dispatch
