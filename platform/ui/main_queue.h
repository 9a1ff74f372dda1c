#pragma once

namespace platform::ui {

// Views are touched on the main queue only. In debug builds a call from elsewhere is a defect:
// it is logged, naming `what`, and the process aborts.
void CheckMainQueue(const char* what);

}  // namespace platform::ui
