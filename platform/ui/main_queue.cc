/*
 * Debug builds log the defect and abort when a view call runs off the main queue; release builds
 * skip the check.
 */
#include "platform/ui/main_queue.h"

#include <cstdlib>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"

namespace platform::ui {

void CheckMainQueue([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (!dispatch::DispatchQueue::Main()->IsCurrent()) {
    foundation::SystemLogf("[ui] defect: %s off the main queue", what);
    std::abort();
  }
#endif
}

}  // namespace platform::ui
