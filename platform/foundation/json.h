#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

using Json = nlohmann::json;

// Parses `text`; nullopt (never an exception) when it is not JSON.
std::optional<Json> ParseJson(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown.
std::string ToJsonText(const Json& value);

}  // namespace platform::foundation
