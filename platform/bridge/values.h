#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/json.h"

namespace platform::bridge {

using Json = foundation::Json;
// A dictionary and an array from the script, as method argument and prop types.
using Dictionary = Json::object_t;
using Array = Json::array_t;

// The kinds of value that cross from the script, named by the C++ type that receives them:
//
//   std::string        "text"        a JSON string
//   double             "number"      any JSON number
//   bool               "boolean"     a JSON boolean, or a number read as a boolean (0 is false)
//   int64_t            "integer"     a JSON number within int64 range; a fraction is cut off
//   Dictionary         "dictionary"  a JSON object
//   Array              "array"       a JSON array
//   Json               "any"         the raw value, null included
//   std::optional<T>   "T or null"   null (or an absent argument) gives std::nullopt, else as T
//
// Anything else is refused: null for a kind that is not nullable, a text for a number, ...
template <typename T>
struct ScriptValue;

template <>
struct ScriptValue<std::string> {
  static std::string Kind() { return "text"; }
  static bool Read(const Json& value, std::string* out);
};
template <>
struct ScriptValue<double> {
  static std::string Kind() { return "number"; }
  static bool Read(const Json& value, double* out);
};
template <>
struct ScriptValue<bool> {
  static std::string Kind() { return "boolean"; }
  static bool Read(const Json& value, bool* out);
};
template <>
struct ScriptValue<int64_t> {
  static std::string Kind() { return "integer"; }
  static bool Read(const Json& value, int64_t* out);
};
template <>
struct ScriptValue<Dictionary> {
  static std::string Kind() { return "dictionary"; }
  static bool Read(const Json& value, Dictionary* out);
};
template <>
struct ScriptValue<Array> {
  static std::string Kind() { return "array"; }
  static bool Read(const Json& value, Array* out);
};
template <>
struct ScriptValue<Json> {
  static std::string Kind() { return "any"; }
  static bool Read(const Json& value, Json* out) {
    *out = value;
    return true;
  }
};
template <typename T>
struct ScriptValue<std::optional<T>> {
  static std::string Kind() { return ScriptValue<T>::Kind() + " or null"; }
  static bool Read(const Json& value, std::optional<T>* out) {
    if (value.is_null()) {
      out->reset();
      return true;
    }
    T inner{};
    if (!ScriptValue<T>::Read(value, &inner)) return false;
    *out = std::move(inner);
    return true;
  }
};

template <typename T, typename = void>
inline constexpr bool kIsScriptValue = false;
template <typename T>
inline constexpr bool kIsScriptValue<T, std::void_t<decltype(ScriptValue<T>::Kind())>> = true;

template <typename T>
inline constexpr bool kIsNullable = false;
template <typename T>
inline constexpr bool kIsNullable<std::optional<T>> = true;
template <>
inline constexpr bool kIsNullable<Json> = true;

// The value converter: reads a script value (an argument, or a member of a dictionary argument)
// as T; nullopt when it is of another kind. `FromScript<bool>(dict["alert"])`.
template <typename T>
std::optional<T> FromScript(const Json& value) {
  T out{};
  if (!ScriptValue<T>::Read(value, &out)) return std::nullopt;
  return out;
}

// The kind of a JSON value as the error lines name it: "null", "boolean", "number", "text",
// "dictionary", "array".
std::string KindOf(const Json& value);

}  // namespace platform::bridge
