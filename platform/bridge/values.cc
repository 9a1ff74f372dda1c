#include "platform/bridge/values.h"

#include <cmath>
#include <limits>

namespace platform::bridge {

bool ScriptValue<std::string>::Read(const Json& value, std::string* out) {
  if (!value.is_string()) return false;
  *out = value.get_ref<const std::string&>();
  return true;
}

bool ScriptValue<double>::Read(const Json& value, double* out) {
  if (!value.is_number()) return false;
  *out = value.get<double>();
  return true;
}

bool ScriptValue<bool>::Read(const Json& value, bool* out) {
  if (value.is_boolean()) {
    *out = value.get<bool>();
    return true;
  }
  if (!value.is_number()) return false;
  *out = value.get<double>() != 0.0;
  return true;
}

bool ScriptValue<int64_t>::Read(const Json& value, int64_t* out) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    *out = value.get<int64_t>();
    return true;
  }
  if (!value.is_number_float()) return false;
  // Every integer written within the range was read as an integer above. A double is one that
  // was written with a fraction or exponent, or an integer beyond the range; those beyond
  // -2^63 round to -2^63 itself, so only doubles strictly between -2^63 and 2^63 are taken.
  double number = std::trunc(value.get<double>());
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
  if (!std::isfinite(number) || number >= kLimit || number <= -kLimit) return false;
  *out = static_cast<int64_t>(number);
  return true;
}

bool ScriptValue<Dictionary>::Read(const Json& value, Dictionary* out) {
  if (!value.is_object()) return false;
  *out = value.get_ref<const Dictionary&>();
  return true;
}

bool ScriptValue<Array>::Read(const Json& value, Array* out) {
  if (!value.is_array()) return false;
  *out = value.get_ref<const Array&>();
  return true;
}

std::string KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::object:
      return "dictionary";
    case Json::value_t::array:
      return "array";
    case Json::value_t::binary:
      return "binary";
  }
  return "null";
}

}  // namespace platform::bridge
