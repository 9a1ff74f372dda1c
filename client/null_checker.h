#pragma once

#include "platform/foundation/json.h"

// The nil-or-null test of every snapshot read.
struct NSObjectNullChecker {
  // True for no value (nullptr) and for JSON null.
  static bool isNull(const platform::foundation::Json* value) {
    return value == nullptr || value->is_null();
  }
};
