/*
 * Reads a vehicle number from a JSON value, which may be a native integer or its decimal text
 * written exactly as the number prints, and rejects zero and anything above the signed 64-bit
 * maximum. Selected applies that reading to the native layer's selected product, but only when its
 * type is VEHICLE.
 */
#include "client/vehicle_id.h"

#include <limits>
#include <string>

#include "client/ov_client_native.h"
#include "platform/foundation/json.h"

namespace {

constexpr uint64_t kLargestVehicleID = std::numeric_limits<int64_t>::max();

// The number that decimal `text` writes, when it writes it the way the number prints: digits
// only, no leading zero, no sign and nothing around them.
std::optional<uint64_t> CanonicalDecimal(const std::string& text) {
  // For uint64_t, digits10 is 19, so accepted text holds at most 19 digits. The most that can be
  // is 9999999999999999999, which fits in uint64_t, so the loop below cannot overflow. Longer
  // text, such as "99999999999999999999999", stops here.
  if (text.empty() || text.size() > std::numeric_limits<uint64_t>::digits10 || text[0] == '0') {
    return std::nullopt;
  }
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return number;
}

}  // namespace

std::optional<uint64_t> VehicleID::FromValue(const platform::foundation::Json& value) {
  std::optional<uint64_t> number;
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.get<int64_t>();
    if (signed_number > 0) number = static_cast<uint64_t>(signed_number);
  } else if (value.is_string()) {
    number = CanonicalDecimal(value.get_ref<const std::string&>());
  }
  if (!number || *number == 0 || *number > kLargestVehicleID) return std::nullopt;
  return number;
}

std::optional<uint64_t> VehicleID::Selected() {
  std::optional<platform::foundation::Json> product = OVClientNative::selectedProductIdentity();
  if (!product || product->value("type", platform::foundation::Json()) != "VEHICLE") {
    return std::nullopt;
  }
  auto id = product->find("id");
  if (id == product->end()) return std::nullopt;
  return FromValue(*id);
}
