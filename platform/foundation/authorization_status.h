#pragma once

#include <cstdint>

namespace platform::foundation {

// A permission's status as the platform reports it: a whole number of the platform's native
// integer width. Each stand-in names its own values (0 is "not determined" everywhere); they cross
// to the script only as the texts the modules make of them.
using AuthorizationStatus = int64_t;

}  // namespace platform::foundation
