#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

// Runs `task` on `queue` and returns its result: at once when the caller is already on the queue
// (or on a queue that shares its target), otherwise when the queue gets to it. The transport's
// parts hop onto their owner queue this way from whatever queue calls them.
template <typename Task>
auto RunOnQueue(platform::dispatch::DispatchQueue& queue, Task task) {
  using Result = decltype(task());
  if constexpr (std::is_void_v<Result>) {
    queue.Sync(task);
  } else {
    std::optional<Result> result;
    queue.Sync([&] { result.emplace(task()); });
    return std::move(*result);
  }
}
