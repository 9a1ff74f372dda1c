#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/dispatch_queue.h"

namespace platform::dispatch {

// A one-shot or repeating timer on the clock. It fires on the given queue (the main queue, that
// is the main run loop, by default). A repeating timer's deadlines are start + k * interval; a
// fire that comes late does not shift the later deadlines, and missed ones are coalesced into one.
// Invalidate() is thread-safe; once it returns from the timer's own queue the timer never fires
// again.
class Timer {
 public:
  using FireHandler = std::function<void(Timer&)>;

  static std::shared_ptr<Timer> Schedule(Duration interval, bool repeats, FireHandler on_fire,
                                         std::shared_ptr<DispatchQueue> queue = nullptr);

  virtual ~Timer() = default;
  virtual void Invalidate() = 0;
  virtual bool IsValid() const = 0;
  virtual Duration interval() const = 0;
  virtual bool repeats() const = 0;
};

}  // namespace platform::dispatch
