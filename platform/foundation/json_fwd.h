#pragma once

// The JSON value type, declared only: enough for headers that name it in declarations, references
// and pointers. Code that builds, reads or copies values includes platform/foundation/json.h.
#include <nlohmann/json_fwd.hpp>

namespace platform::foundation {

using Json = nlohmann::json;

}  // namespace platform::foundation
