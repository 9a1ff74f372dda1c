#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/dispatch_queue.h"

namespace platform::dispatch {

// Debug builds (and the sanitizer builds, which are debug builds): stops the process when the
// caller is not running on `queue` (a block of it, or of a queue that targets it). `owner` names
// the state that the queue guards, for the message. Release builds check nothing.
inline void CheckOnQueue([[maybe_unused]] const DispatchQueue& queue,
                         [[maybe_unused]] const char* owner) {
#ifndef NDEBUG
  if (!queue.IsCurrent()) {
    std::fprintf(stderr, "%s: touched off its queue \"%s\"\n", owner, queue.name().c_str());
    std::abort();
  }
#endif
}

}  // namespace platform::dispatch
