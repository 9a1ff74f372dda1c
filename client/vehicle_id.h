#pragma once

#include <cstdint>
#include <optional>

#include "platform/foundation/json_fwd.h"

// How the native layer reads which vehicle a selected product or a notification names. The owner
// service names a vehicle by a whole number from 1 to 9223372036854775807 (a positive signed
// 64-bit number, written in decimal in its paths); no other value names one.
struct VehicleID {
  // The vehicle `value` names: a JSON integer from 1 to the signed 64-bit maximum, or that number
  // as decimal text written as the number prints ("42": the script stores a number, a
  // notification's payload carries it as text). Anything else names no vehicle: 0, negative
  // numbers, fractions and numbers written with a fraction or an exponent (42.0, 4.2e1), larger
  // numbers, text in another form ("042", "+42", " 42", "42.0", "-3"), and values of other kinds.
  static std::optional<uint64_t> FromValue(const platform::foundation::Json& value);

  // The selected product's vehicle: SELECTED_PRODUCT with "type" "VEHICLE" and an "id" that
  // FromValue reads; nullopt for any other product or none.
  static std::optional<uint64_t> Selected();
};
